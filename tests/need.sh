#!/bin/sh
# need.sh REASON PACKAGE...: installs with apt-get those of the Debian
# packages that are not installed yet (through sudo when not root), saying
# why; does nothing when all are there.
reason=$1; shift
missing=""
for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
[ -z "$missing" ] && exit 0
sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
echo "installing with apt-get, $reason:$missing"
$sudo apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
