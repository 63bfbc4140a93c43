#!/usr/bin/env bash
# systemd-analyze verify accepts the install tool's units, with the tool where the service
# unit runs it (in a mount namespace of its own, so /opt is the test's). Any warning fails.
#   units_verify.sh BUILD_DIR
# Exit status 77: skipped.
set -uo pipefail
build=$1
skip() { echo "SKIP: $*"; exit 77; }
if [[ ${OSTREL_UNITS_INSIDE:-} != 1 ]]; then
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  [[ $(id -u) -eq 0 ]] || skip "needs root for a mount namespace"
  unshare -m --propagation private true 2>/dev/null || skip "cannot make a mount namespace here"
  OSTREL_UNITS_INSIDE=1 exec unshare -m --propagation private "$0" "$@"
fi
mount -t tmpfs tmpfs /opt
mkdir -p /opt/ostrel/tool/lib/ostrel
cp "$build/lib/ostrel/vesk.ostrel.installer" /opt/ostrel/tool/lib/ostrel/
units=$build/share/ostrel/systemd
out=$(SYSTEMD_UNIT_PATH="$units:/lib/systemd/system" systemd-analyze verify --man=no \
  "$units/vesk.ostrel.installer.socket" "$units/vesk.ostrel.installer.service" 2>&1)
status=$?
echo "$out"
[[ $status -eq 0 && -z $out ]]
