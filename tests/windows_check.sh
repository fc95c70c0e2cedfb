#!/bin/sh
# windows_check.sh BUILD MINGW COMPUTE_SOURCES -- GATEWAY_SOURCES: the
# compute library and the gateways built for 64-bit Windows with Debian's
# MinGW-w64 cross compiler (posix threads, for std::thread), and the digest
# program linked against them: what the docs say of Windows rests on this
# build. The gateways compile against the project's own mex.h; the Makefile
# runs the digest under Wine.
set -e
build=$1; cxx="$2-g++-posix"; ar="$2-ar"; shift 2
flags="-std=c++17 -O2 -ffp-contract=off -Wall -Wextra -Werror -I."
rm -rf "$build" && mkdir -p "$build/mex"
while [ "$1" != "--" ]; do $cxx $flags -c "$1" -o "$build/$(basename "$1" .cpp).o"; shift; done
shift
$ar rcs "$build/libblockfit_compute.a" "$build"/*.o
for src in "$@"; do $cxx $flags -Imex/own -c "$src" -o "$build/mex/$(basename "$src" .cpp).o"; done
$cxx -std=c++17 -O2 -ffp-contract=off -I. tests/digest.cpp "$build/libblockfit_compute.a" -static \
  -o "$build/blockfit_digest.exe"
echo "windows-check: compute library, gateways and digest built with $cxx"
