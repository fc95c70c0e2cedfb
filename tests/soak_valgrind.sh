#!/bin/sh
# soak_valgrind.sh OCTAVE: a short soak under valgrind's memcheck: no
# invalid access anywhere, and no block definitely lost from blockfit's
# code (Octave's own leaks at exit are not ours).
#
# On some processors valgrind cannot start Octave at all: a system library
# (libhwy) runs an instruction valgrind does not know while it loads,
# before any plug-in is touched. Then there is nothing to check, and the
# script says so.
octave=$1
log=build-soak-valgrind.log
probe=build-soak-valgrind-probe.log
rm -f $log $probe
valgrind -q --log-file=$probe $octave --eval 'exit (0)' >/dev/null 2>&1
if grep -q "Illegal opcode" $probe; then
  grep -m1 -A2 "Illegal opcode" $probe
  echo "valgrind: SKIPPED, it cannot run Octave itself on this processor (above)"; exit 0
fi
echo "BLOCKFIT_SOAK_CALLS=2000 valgrind --tool=memcheck $octave tests/soak.m"
BLOCKFIT_SOAK_CALLS=2000 valgrind --tool=memcheck --leak-check=full --log-file=$log $octave tests/soak.m || exit 1
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:" $log
if grep -E "Invalid (read|write)|uninitialised|Mismatched free" $log; then exit 1; fi
if awk '/definitely lost in loss record/{p=1} p{print} /^==[0-9]+== $/{p=0}' $log |
   grep -E "[.]mex|mexFunction|block_|lower_envelope|group_examples|descent_pass|distance_transform"; then exit 1; fi
echo "valgrind: no invalid access, nothing definitely lost from blockfit"
