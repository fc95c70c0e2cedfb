#!/bin/sh
# run.sh BUILD SECONDS TARGET...: each fuzz target for SECONDS from the seed
# corpus in tests/fuzz/corpus; what it finds stays in BUILD/findings.
build=$1; seconds=$2; shift 2
for t in "$@"; do
  mkdir -p "$build/corpus/$t" "$build/findings"
  if "$build/tests/fuzz/fuzz_$t" "$build/corpus/$t" "tests/fuzz/corpus/$t" \
       -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
       > "$build/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$t.log") runs, no finding"
  else
    tail -40 "$build/fuzz_$t.log"; echo "fuzz_$t: FINDING (input in $build/findings)"; exit 1
  fi
done
