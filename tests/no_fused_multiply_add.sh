#!/bin/sh
# Compiles each compute source given as an argument for a processor with
# fused multiply-add (-O3 -march=haswell) and WITHOUT -ffp-contract=off,
# with g++ and, where it is installed, clang++, and fails if the assembly
# holds a fused instruction: the sources' own pragmas must keep every
# multiply and add apart. Usage: no_fused_multiply_add.sh INCLUDE_DIRS -- SOURCES
includes=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do includes="$includes -I$1"; shift; done
shift
status=0
for cxx in g++ clang++; do
  if ! command -v "$cxx" >/dev/null; then echo "$cxx: not installed, not checked"; continue; fi
  for src in "$@"; do
    n=$("$cxx" -std=c++17 -O3 -march=haswell $includes -S -o - "$src" | grep -cE 'vf(n)?m(add|sub)')
    echo "$cxx $(basename "$src"): $n fused instructions"
    [ "$n" -eq 0 ] || status=1
  done
done
exit $status
