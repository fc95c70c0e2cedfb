#!/bin/sh
# Fails unless FUNCTION in the compiled LIBRARY holds at least MIN
# prefetch instructions: a compiler may delete the calls of a function that
# only gives cache hints, which changes no result and so no other test
# sees. Usage: hints_kept.sh LIBRARY FUNCTION MIN
lib=$1 fn=$2 min=$3
n=$(objdump -d --no-show-raw-insn -C "$lib" | awk -v fn="$fn" '
  /^[0-9a-f]+ <.*>:$/ { inside = index($0, "<" fn "(") > 0 }
  inside && /prefetch/ { n++ }
  END { print n + 0 }')
echo "$fn: $n prefetch instructions (at least $min wanted)"
[ "$n" -ge "$min" ]
