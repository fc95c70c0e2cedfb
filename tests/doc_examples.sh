#!/bin/sh
# Runs every Octave/MATLAB code block (```octave or ```matlab) of the given
# Markdown files, each in a fresh octave-cli from the project root with
# toolbox/ on the path, and every ```python block in a fresh PYTHON (one
# that has the package), and fails when one errors, naming its file, line
# and first line. A block that needs data it does not define says so in
# an HTML comment on the line before it, which the test runs first:
#   <!-- example data: F = sprandn (50, 40, 0.2); -->
# and a block that is not meant to run says why:
#   <!-- not run: needs MATLAB -->
# A block after the comment <!-- continues --> runs in the same process as
# the block before it, after it (a walk-through in several steps).
# Usage: doc_examples.sh OCTAVE PYTHON FILE...
octave=$1
python=$2
shift 2
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0 skipped=0
for doc in "$@"; do
  [ -f "$doc" ] || continue
  # one file per block: NNN.m (setup, then the block), NNN.where, NNN.skip
  rm -f "$work"/*.m "$work"/*.py "$work"/*.where "$work"/*.skip
  awk -v dir="$work" -v doc="$doc" '
    function flush_comment() { pending = comment; comment = "" }
    /^<!-- example data:/ { c = $0; sub(/^<!-- example data:/, "", c);
                            while (c !~ /-->/ && (getline line) > 0) c = c "\n" line;
                            sub(/-->.*/, "", c); comment = c; skip = 0; next }
    /^<!-- not run:/      { skip = 1; comment = ""; next }
    /^<!-- continues -->/ { cont = 1; next }
    !inside && cont && /^```(octave|matlab|python)[[:space:]]*$/ { inside = 1; cont = 0; next }
    !inside && /^```(octave|matlab|python)[[:space:]]*$/ {
        inside = 1; n++; f = sprintf("%s/%03d", dir, n);
        ext = ($0 ~ /python/) ? ".py" : ".m";
        if (ext == ".m") print "addpath (fullfile (pwd, \"toolbox\"));" > (f ext);
        else printf "" > (f ext);
        if (comment != "") print comment > (f ext);
        print doc ":" NR > (f ".where");
        if (skip) print "" > (f ".skip");
        first = ""; comment = ""; skip = 0; next }
    inside && /^```/ { inside = 0; next }
    inside { if (first == "" && $0 !~ /^[[:space:]]*$/) { first = $0; print first >> (f ".where") }
             print >> (f ext); next }
    !/^[[:space:]]*$/ { comment = ""; skip = 0 }
  ' "$doc"
  for block in "$work"/*.m "$work"/*.py; do
    [ -f "$block" ] || continue
    id=${block%.*}
    run=$octave
    case $block in *.py) run=$python ;; esac
    where=$(head -n 1 "$id.where")
    first=$(sed -n 2p "$id.where")
    if [ -f "$id.skip" ]; then
      skipped=$((skipped + 1)); echo "skipped $where: $first"; continue
    fi
    if (cd "$root" && BLOCKFIT_DEMO_SHORT=1 $run "$block") > "$id.log" 2>&1; then
      passed=$((passed + 1)); echo "ran $where: $first"
    else
      failed=$((failed + 1)); echo "FAILED $where: $first"; sed 's/^/    /' "$id.log" | tail -n 15
    fi
  done
done
echo "doc examples: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
