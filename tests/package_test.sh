#!/bin/sh
# package_test.sh OCTAVE TARBALL: installs the Octave package into a
# scratch prefix under build-dist, offline, and runs its tests. Both package
# lists point into the scratch folder too (as root, pkg install would
# otherwise write the machine's global list); the machine's lists must be
# byte for byte as they were afterwards.
#
# Octave 7.3 ends a session that ran pkg with a spurious "error: ignoring
# const execution_exception" line on stderr: each call's stderr is kept
# apart and shown without that line.
set -u
octave=$1
tarball=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
rm -rf build-dist/prefix && mkdir -p build-dist/prefix
lists=$($octave --eval 'disp (pkg ("global_list")); disp (pkg ("local_list"))' 2>build-dist/lists.err)
grep -v 'ignoring const execution_exception' build-dist/lists.err >&2
if [ -z "$lists" ]; then echo "no package lists"; exit 1; fi
digest() { for f in $lists; do [ -f "$f" ] && md5sum "$f"; done; }
before=$(digest)
cd build-dist
$octave --eval "pkg prefix $PWD/prefix $PWD/prefix; pkg local_list $PWD/prefix/list;
  pkg global_list $PWD/prefix/global_list;
  pkg install $tarball; pkg load blockfit; pkg describe blockfit; news blockfit;
  out = evalc ('pkg test blockfit'); disp (out);
  if isempty (regexp (out, 'FAIL\s+0', 'once')) || isempty (regexp (out, 'PASS\s+[1-9]', 'once')), exit (1); end" \
  2>install.err
status=$?
grep -v 'ignoring const execution_exception' install.err >&2
[ $status -eq 0 ] || exit 1
cd ..
if [ "$before" != "$(digest)" ]; then echo "the machine's package lists changed"; exit 1; fi
echo "package lists of the machine untouched"
