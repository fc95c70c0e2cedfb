#!/bin/sh
# Fails when a compute source (compute/, the host-free library) includes a
# header of a host or of the tests, or names a compiler's extensions,
# builtins or predefined macros outside compute/compiler.h, the one header
# that holds them with their fallbacks. Usage: compute_layer.sh ROOT
root=$1
status=0
hosts=$(grep -nE '#include *[<"](mex\.h|matrix\.h|mex/|tests/|python/|pybind11)' "$root"/compute/*)
if [ -n "$hosts" ]; then
  echo "compute code includes a host or test header:"; echo "$hosts"; status=1
fi
compilers=$(grep -nE '__builtin_|__attribute__|__declspec|__forceinline|__restrict|__GNUC__|__clang__|_MSC_VER|#pragma|_Pragma' \
  $(ls "$root"/compute/* | grep -v '/compiler\.h$'))
if [ -n "$compilers" ]; then
  echo "compiler-specific code outside compute/compiler.h:"; echo "$compilers"; status=1
fi
[ $status -eq 0 ] && echo "compute/: no host header, compiler extensions only in compiler.h"
exit $status
