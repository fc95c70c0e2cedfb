#!/bin/sh
# Writes PERFORMANCE.md to standard output from one run of make bench: the
# tables the C++ benchmark wrote (CPP_TABLES) and the Octave benchmark's
# output (OCTAVE_TABLES), the training benchmark's tables (TRAIN_TABLE) and
# the Python benchmark's (PYTHON_TABLES) and the partitions' (PARTITION_TABLES),
# under a header that names this machine and says how the figures are taken.
# Usage: performance.sh CPP_TABLES OCTAVE_TABLES TRAIN_TABLE PYTHON_TABLES PARTITION_TABLES
cpp=$1 octave=$2 train=$3 python=$4 partitions=$5
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
family=$(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
model=$(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | grep -o -w -E 'avx2|avx512f' | sort -u | paste -s -d ' ' -)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- compute mex bench tests 2>/dev/null || commit="$commit with local changes"
cat <<HEAD
# Performance

Written by \`make bench\` from one run; every ratio compares two figures of
that same run.

- Machine: ${cpu:-unknown processor} (family ${family:-?}, model ${model:-?}), $(nproc) CPUs (vector units: ${flags:-none found}),
  $(free -g | awk '/^Mem:/ {print $2}') GiB; $(uname -sr).
- Run: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit;
  all threads unless \`BLOCKFIT_THREADS\` says otherwise.

How the figures are taken:

- The standard workload: weight length 20,000; 20,000 columns of 8 blocks
  x 100 values (M = 817); every column once, in random order. The short
  workload, the shape that packing an ordinary sparse matrix gives: weight
  length 50,000; 200,000 columns of 10 one-value blocks at distinct random
  indices (M = 31); for \`dualfit\` also 50,000 columns of 100 such blocks.
- C++ figures are medians of five repetitions, the repetitions of all
  benchmarks interleaved in random order, so that a busy spell of the
  machine falls on a figure and its floor alike. Octave figures are medians
  of runs of calls, each form in a run of its own, every call written inline
  as a user writes it (not inside an anonymous function, where Octave would
  build \`S'\` first).
- Floors: the read floor reads every selected stored value once, in list
  order, with no order kept in the sums; the exact-chain floor forms one
  chain of double adds per column in stored order (the faster of two ways
  of asking for the next column); the textbook transform runs
  column-then-strided-row passes, each split into equal ranges of columns
  or rows on as many threads as the row beside it uses. Against a floor, ratio =
  blockfit / floor (lower is better); against another form or library,
  ratio = its figure / blockfit (higher is better).
- The peer library for \`dualfit\` is a dual coordinate-descent SVM library
  (\`liblinear-dev\`, which \`make bench\` installs): its average epoch over a
  training run (later epochs skip the examples it has set aside) and its
  first epoch alone (every example, as in a pass).
- Shared machines are noisy: figures of two runs can differ by a third, the
  ratios much less. A fresh large array costs page faults, so a whole
  call's figure depends on what the process did before it.

## C++ (Google Benchmark, bench/bench_main.cpp)
HEAD
cat "$cpp"
echo
echo "## Octave (bench/blockfit_bench.m)"
cat "$octave"
echo
echo "## Training (bench/train_bench.cpp)"
cat <<'TRAIN'

Time to a model within 0.1% of the optimum (found by a long run of the
solver, gap below 1e-7), data already in memory. blockfit: `dualsolve`'s
solver in one partition with `blockfit_train`'s other defaults
(shrinking; stop at a gap of 1e-3 of the primal), gap checks on every
core; what the data's choice of partitions makes of the cores is in the
Partitions section's Cores table. The peer: its L1-loss SVM
dual without bias, its stopping tolerance tightened from 0.1 by factors of
10 until three runs in a row all give a model within 0.1% (its visit
order differs from run to run); the median of those three. "above": how far
each model's primal is above the optimum. blockfit runs on the compact
form (and, for comparison, on the padded one); the bytes of each form
follow.
TRAIN
cat "$train"
echo
echo "## Python (bench/python_bench.py)"
cat <<'PYTHON'

The package as installed by `make python`, against SciPy as a Python user
writes it, on the workloads above (the short one: 200,000 columns of 10
one-value blocks), training against the peer library's own Python
binding on the long-block data, and `LinearSVM.fit` against
scikit-learn's solver of the same problem (`LinearSVC(dual=True)` for the
hinge and the squared hinge, `LogisticRegression(solver='liblinear',
dual=True)` for `blockfit.LogisticRegression`) with its defaults
(one core for the passes; the gap checks use every core), each class brought to
the same objective (within 0.1% of the optimum), with the held-out
accuracy of both: this machine's manual pages by section (tf-idf,
multi-class) and the long blocks (two classes).
PYTHON
# The Python tables, and under the first the short featsum against the
# one-thread exact-order floor of the C++ run: each element's terms must be
# added in list order by one thread, so that floor, not SciPy, is what
# bounds the call (the short workload: 2,000,000 values).
awk -F'|' '
    FNR == NR { if ($2 ~ /^ featsum, storage order $/ && $4 ~ /exact-order scatter floor/) floor = $5 + 0; next }
    { print }
    $2 ~ /^ short: featsum, every column $/ { scipy = $5 + 0 }
    /^$/ && scipy > 0 && floor > 0 && !told {
        want = scipy / 1.5; at = floor * 2000000 / 1e6; told = 1
        printf "1.5x SciPy'\''s `S @ a` on the short workload (%.2f ms) would be %.2f ms; one thread adding the same 2,000,000 values in list order, the list already turned into columns and nothing checked (the C++ table'\''s exact-order scatter floor, %.3f ns a value), takes %.2f ms: the target lies %s that floor.\n\n", scipy, want, floor, at, want < at ? "below" : "above"
    }' "$cpp" "$python"
echo
echo "## Partitions (bench/partitions_bench.py)"
cat <<'PARTITIONS'

`blockfit.train(..., partitions=K)` on this machine's threads, and
`blockfit.dask.train` on a `LocalCluster` of two worker processes of one
thread each (the data loaded on the workers, the same two partitions, the
same bits), on the manual pages (tf-idf, section 1 against the rest, C = 1)
and the long blocks (C = 0.01); the peer as in the training table. Each
round's summed step is taken at the scale of a line search along it;
where the partitions share many features (the text) the scale is small
and rounds take more passes over the data than the solver alone, where
they share few (the long blocks) nearly as many; the last table says how
many as K grows.
PARTITIONS
cat "$partitions"
cat "$(dirname "$0")/design_measurements.md"
