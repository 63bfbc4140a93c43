#!/usr/bin/env bash
# The whole installation, as root, in mount and process namespaces of its own: the product's
# fixed paths (/opt/ostrel, /var/lib/ostrel, /run/ostrel) private to the test, a private
# system bus at the default path, the real polkitd with test rules (nobody allowed, daemon
# denied, bin needing an administrator that no agent provides), a loopback feed, and test
# keys made by minisign. The user side runs as those users through setpriv.
#
#   install_end_to_end.sh BUILD_DIR SOURCE_DIR
# Exit status 77: skipped (not root, or namespaces cannot be made here).
set -uo pipefail
build=$1 source=$2

skip() { echo "SKIP: $*"; exit 77; }

if [[ ${OSTREL_E2E_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root (namespaces, polkitd, switching users)"
  for tool in unshare setpriv minisign pkexec pkcheck dbus-daemon dbus-send zstd python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [[ -x /usr/lib/polkit-1/polkitd ]] || skip "polkitd is not installed"
  unshare -m -p -f --mount-proc --propagation private true 2>/dev/null || skip "cannot make mount and process namespaces here"
  started=$(date +%s%N)
  OSTREL_E2E_INSIDE=1 unshare -m -p -f --mount-proc --propagation private "$0" "$@"
  status=$?
  echo "end-to-end: $(( ($(date +%s%N) - started) / 1000000 )) ms, status $status"
  exit $status
fi


failures=0
check() {  # description, then a command that must succeed; a failure shows the last output read
  local what=$1; shift
  if "$@"; then echo "ok: $what"; return; fi
  echo "FAILED: $what"
  [[ -n ${out:-} ]] && sed 's/^/    output: /' <<<"$out"
  failures=$((failures + 1))
}
# Waits up to 20 s for a command to succeed.
wait_for() {
  for _ in $(seq 400); do "$@" 2>/dev/null && return 0; sleep 0.05; done
  echo "gave up waiting for: $*"; return 1
}

s=$(mktemp -d /tmp/ostrel-e2e-XXXXXX)
chmod 755 "$s"
cleanup() { umount -l /var/lib 2>/dev/null || true; rm -rf "$s"; }
trap cleanup EXIT

# The product's fixed paths, private to this namespace.
mkdir "$s/varlib-upper" "$s/varlib-work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$s/varlib-upper,workdir=$s/varlib-work" /var/lib
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /run

# A tree laid out as an installed one, with the test key pinned.
tree=$s/tree
mkdir -p "$tree/lib/ostrel/services" "$tree/share/ostrel/update-keys" "$s/keys"
cp "$build"/lib/ostrel/{ostrel-assess,ostrel-install,ostrel-self-test,vesk.ostrel.installer} "$tree/lib/ostrel/"
for service in download parse verify install; do
  cp -r "$build/lib/ostrel/services/vesk.ostrel.update.$service" "$tree/lib/ostrel/services/"
done
minisign -G -W -f -p "$s/keys/test.pub" -s "$s/keys/test.key" >/dev/null
minisign -G -W -f -p "$s/keys/stranger.pub" -s "$s/keys/stranger.key" >/dev/null
cp "$s/keys/test.pub" "$tree/share/ostrel/update-keys/Ostrel Test.pub"
chmod -R a+rX "$s/keys"

# polkit: our actions (pkexec's path pointing into the test tree) and the test rules.
mkdir -p "$s/polkit/actions" "$s/polkit/rules"
sed "s|/opt/ostrel/current/lib/ostrel/vesk.ostrel.installer|$tree/lib/ostrel/vesk.ostrel.installer|" \
  "$build/share/ostrel/polkit/vesk.ostrel.update.policy" > "$s/polkit/actions/vesk.ostrel.update.policy"
cat > "$s/polkit/rules/50-ostrel-test.rules" <<'RULES'
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("vesk.ostrel.update.") != 0) return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody") return polkit.Result.YES;
  if (subject.user == "daemon") return polkit.Result.NO;
  if (subject.user == "bin") return polkit.Result.AUTH_ADMIN;
  return polkit.Result.NO;
});
RULES
chmod -R a+rX "$s/polkit/actions"
mount --bind "$s/polkit/actions" /usr/share/polkit-1/actions
source "$source/tests/private_polkit.sh"
start_private_polkit "$s/polkit/rules" "$s/polkit" || { echo "FAILED: polkitd did not start"; exit 1; }

# Installed: version 1.0.
mkdir -p /opt/ostrel/versions/1.0/share/ostrel
echo 1.0 > /opt/ostrel/versions/1.0/share/ostrel/VERSION
ln -s versions/1.0 /opt/ostrel/current
state() { echo "$(readlink /opt/ostrel/current)|$(readlink /opt/ostrel/previous || true)|$(ls /opt/ostrel/versions | tr '\n' ' ')"; }

# The feed offers 2.0: a tree with the real helpers and self-test.
mkdir -p "$s/www" "$s/v2/lib/ostrel" "$s/v2/share/ostrel/update-keys"
cp "$build"/lib/ostrel/{ostrel-assess,ostrel-install,ostrel-self-test,vesk.ostrel.installer} "$s/v2/lib/ostrel/"
cp "$s/keys/test.pub" "$s/v2/share/ostrel/update-keys/Ostrel Test.pub"
echo 2.0 > "$s/v2/share/ostrel/VERSION"
"$source/scripts/make-update-package" --tree "$s/v2" --version 2.0 --minimum-system 1 --key "$s/keys/test.key" \
  --output "$s/www/Ostrel-2.0.pkg" >/dev/null
python3 "$source/tests/update/download_server.py" --root "$s/www" > "$s/port" &
wait_for test -s "$s/port"
port=$(head -1 "$s/port")
feed_offering() {  # version URL [length]: a feed of one entry
  local declared=""
  [[ -n ${3:-} ]] && declared="length=\"$3\" "
  cat <<FEED
<?xml version="1.0"?>
<rss version="2.0" xmlns:r="urn:renova"><channel><title>Ostrel</title>
<item><r:minimumSystemVersion>1</r:minimumSystemVersion><enclosure url="$2" r:version="$1" ${declared}type="application/octet-stream"/></item>
</channel></rss>
FEED
}
feed_offering 2.0 "http://127.0.0.1:$port/files/Ostrel-2.0.pkg" > "$s/www/feed.xml"
chmod -R a+rX "$s/www"
feed="http://127.0.0.1:$port/files/feed.xml"

# The user side, as `user`, with a home of its own; WINDOWED=1 gives it a display (Xvfb).
as_user() {
  local user=$1; shift
  mkdir -p "$s/home/$user"
  chown "$user" "$s/home/$user"
  local platform=offscreen launcher=()
  if [[ ${WINDOWED:-} == 1 ]]; then
    platform=xcb
    launcher=(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")
  fi
  setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups -- env -i PATH=/usr/bin:/bin \
    HOME="$s/home/$user" XDG_CACHE_HOME="$s/home/$user/cache" QT_QPA_PLATFORM=$platform \
    "${launcher[@]}" "$build/tests/install_driver" "$@"
}
services=$tree/lib/ostrel/services

# A feed server that sends just above the download's speed floor (1,024 bytes a second) for
# ever: the check still ends, at its deadline, and says so. It runs beside the rest.
started_slow=$(date +%s)
( as_user nobody check "http://127.0.0.1:$port/trickle?rate=1500" 1.0 "$services" > "$s/slow.out" 2>&1; echo $? > "$s/slow.status" ) &
slow_check=$!

# Denied, and needing an administrator with nobody to answer: the tool is never set up.
before=$(state)
for user in daemon bin; do
  out=$(as_user "$user" check "$feed" 1.0 "$services") && status=0 || status=$?
  check "$user: the check fails" test "$status" -eq 1
  check "$user: the error says the authorization was denied" grep -q "^error posix 1 Authorization denied." <<<"$out"
  check "$user: the tree is unchanged" test "$(state)" = "$before"
  check "$user: no tool was set up" test ! -e /run/ostrel/installer.sock
done

# Allowed: discovery, download, verification, the tool set up through pkexec, installation.
out=$(as_user nobody check "$feed" 1.0 "$services") && status=0 || status=$?
echo "$out" | sed 's/^/  nobody: /'
check "nobody: installed" test "$status" -eq 0
check "current names 2.0, previous 1.0" test "$(readlink /opt/ostrel/current)|$(readlink /opt/ostrel/previous)" = "versions/2.0|versions/1.0"
check "the new tree is complete" grep -qx 2.0 /opt/ostrel/current/share/ostrel/VERSION
check "the steps come in order" test "$(grep '^step ' <<<"$out" | tr '\n' ' ')" = "step kChecking step kDownloading step kInstalling step kInstalled "
phases=$(grep -oE 'progress (Copying the package|Verifying the package|Extracting files|Checking the new version|Switching to the new version)$' <<<"$out" | tr '\n' '|')
check "the installer's phases arrive in order" test "$phases" = "progress Copying the package|progress Verifying the package|progress Extracting files|progress Checking the new version|progress Switching to the new version|"
check "the tool runs as root from its own tree" test "$(stat -c %U /opt/ostrel/tool/lib/ostrel/vesk.ostrel.installer)" = root
check "state is root's alone" test "$(stat -c %a /var/lib/ostrel)" = 700

# Up to date: a clear outcome, nothing installed.
out=$(as_user nobody check "$feed" 2.0 "$services") && status=0 || status=$?
check "nobody: up to date" test "$status" -eq 3

# The tool itself refuses hostile packages, whatever the user side let through.
mkdir -p "$s/packages"
sign() {  # payload version key output
  minisign -S -s "$3" -m "$1" -x "$1.sig" -c test \
    -t "version=$2 msv=1 os=linux arch=$(uname -m) size=$(stat -c %s "$1") depends=" >/dev/null
  { printf 'ostrel-update-package 1\n%s\n' "$(stat -c %s "$1.sig")"; cat "$1.sig" "$1"; } > "$4"
  chmod 644 "$4"
}
table='traversal traversal 3.0 test 3
symlink symlink 3.0 test 3
device device 3.0 test 3
setuid setuid 3.0 test 3
downgrade good 1.5 test 4
wrong-key good 3.0 stranger 3
good good 3.0 test 0'
payloads=()
while read -r name kind version key expected; do payloads+=("$s/packages/$name.payload" "$kind" "v$version"); done <<<"$table"
python3 "$source/tests/update/make_payload.py" "${payloads[@]}"
while read -r name kind version key expected; do
  sign "$s/packages/$name.payload" "$version" "$s/keys/$key.key" "$s/packages/$name"
done <<<"$table"
before=$(state)
while read -r name kind version key expected; do
  [[ $name == good ]] && continue
  out=$(as_user nobody install "$s/packages/$name" "$services") && status=0 || status=$?
  check "$name: refused" grep -q "^error RVIsolatedInstall $expected Installation failed: 1/$expected" <<<"$out"
  check "$name: the installer's reason comes with the codes" grep -qE "^error RVIsolatedInstall $expected Installation failed: 1/$expected: .+" <<<"$out"
  check "$name: the tree is unchanged" test "$(state)" = "$before"
done <<<"$table"

# What the installer refuses reaches the person in words, the codes folded under the details:
# a feed that offers 1.5 to a running 1.0 while 2.0 is installed.
cp "$s/packages/downgrade" "$s/www/downgrade.pkg"
feed_offering 1.5 "http://127.0.0.1:$port/files/downgrade.pkg" > "$s/www/refused.xml"
chmod -R a+rX "$s/www"
out=$(as_user nobody check "http://127.0.0.1:$port/files/refused.xml" 1.0 "$services") && status=0 || status=$?
check "refused in the window: the check fails" test "$status" -eq 1
check "refused in the window: a plain sentence, no codes" grep -qx "progress The update is not newer than the installed version." <<<"$out"
check "refused in the window: the codes and the reason in the details" grep -qx "details Installation failed: 1/4: version 1.5 is not newer than the installed 2.0 (RVIsolatedInstall 4)" <<<"$out"
check "refused in the window: the tree is unchanged" test "$(state)" = "$before"

# A feed that announces 3.0 with a package signed as 2.5 (newer than what is installed):
# refused before anything is installed, in a sentence that names both versions.
python3 "$source/tests/update/make_payload.py" "$s/packages/v2.5.payload" good v2.5
sign "$s/packages/v2.5.payload" 2.5 "$s/keys/test.key" "$s/www/mismatch.pkg"
feed_offering 3.0 "http://127.0.0.1:$port/files/mismatch.pkg" > "$s/www/mismatch.xml"
chmod -R a+rX "$s/www"
out=$(as_user nobody check "http://127.0.0.1:$port/files/mismatch.xml" 2.0 "$services") && status=0 || status=$?
echo "$out" | sed 's/^/  announced 3.0, signed 2.5: /'
check "announced 3.0, signed 2.5: refused" test "$status" -eq 1
check "announced 3.0, signed 2.5: a sentence naming both" grep -qx "progress The update was refused: the package is signed as version 2.5, not the announced 3.0. Nothing was installed." <<<"$out"
check "announced 3.0, signed 2.5: nothing installed" test "$(state)" = "$before"
if command -v xvfb-run >/dev/null; then
  shot=$s/home/nobody/update-refused-announced.png
  WINDOWED=1 as_user nobody window "http://127.0.0.1:$port/files/mismatch.xml" 2.0 "$services" "$shot" >/dev/null
  mkdir -p "$build/tests/screenshots"
  check "announced 3.0, signed 2.5: screenshot saved" cp "$shot" "$build/tests/screenshots/update-refused-announced.png"
fi

# A package known to be larger than root takes (5 GiB, sparse) is refused before a byte of it
# is copied.
truncate -s 5G "$s/packages/huge"
chmod 644 "$s/packages/huge"
out=$(as_user nobody install "$s/packages/huge" "$services") && status=0 || status=$?
check "5 GiB: refused as too large" grep -q "^error RVIsolatedInstall 3 Installation failed: 1/3: the package is too large" <<<"$out"
check "5 GiB: the tree is unchanged" test "$(state)" = "$before"

# A full disk is reported as one, and changes nothing.
python3 "$source/tests/update/make_payload.py" "$s/packages/big.payload" big v4.0
sign "$s/packages/big.payload" 4.0 "$s/keys/test.key" "$s/packages/big"
mount -o remount,size=$(( $(df -k --output=used /opt | tail -1) + 1024 ))k /opt
out=$(as_user nobody install "$s/packages/big" "$services") && status=0 || status=$?
mount -o remount,size=50% /opt
check "a full disk: said so" grep -q "^error RVIsolatedInstall 8 Installation failed: 1/8: not enough disk space" <<<"$out"
check "a full disk: the tree is unchanged" test "$(state)" = "$before"

# A package that is gone by the time it is installed fails before it reaches the tool.
out=$(as_user nobody install "$s/packages/gone" "$services") && status=0 || status=$?
check "a missing package: the file error" grep -q "^error posix 2 " <<<"$out"

# A caller polkit denies reaches the running tool and is refused there.
out=$(as_user daemon install "$s/packages/good" "$services") && status=0 || status=$?
check "daemon: the tool refuses to install" grep -q "^error posix 1 Not authorized to install updates." <<<"$out"
check "daemon: the tree is unchanged" test "$(state)" = "$before"

# Rollback swaps current and previous.
/opt/ostrel/tool/lib/ostrel/ostrel-install rollback >/dev/null
check "rollback: current names 1.0 again" test "$(readlink /opt/ostrel/current)|$(readlink /opt/ostrel/previous)" = "versions/1.0|versions/2.0"

# The application's "Check for Updates…" window on a display of its own, ending with the new
# version current and its restart offer; the screenshot goes to the build tree.
if command -v xvfb-run >/dev/null; then
  shot=$s/home/nobody/update-installed.png
  out=$(WINDOWED=1 as_user nobody window "$feed" 1.0 "$services" "$shot") && status=0 || status=$?
  echo "$out" | sed 's/^/  window: /'
  check "window: installed" test "$status" -eq 0
  check "window: the titles follow the steps" test "$(grep '^title ' <<<"$out" | tr '\n' '|')" = \
    "title Checking for updates…|title Downloading the update…|title Installing the update…|title The update is installed.|"
  check "window: current names 2.0 again" test "$(readlink /opt/ostrel/current)|$(readlink /opt/ostrel/previous)" = "versions/2.0|versions/1.0"
  mkdir -p "$build/tests/screenshots"
  check "window: screenshot saved" cp "$shot" "$build/tests/screenshots/update-installed.png"
else
  echo "skipped: the window (xvfb-run is not installed)"
fi

# A local user that polkit denies holds as many connections to the tool as it can, opening
# new ones as the tool closes them (and so following the socket should it be replaced):
# installations still go through, and one tool runs, however often it was set up.
tools() {  # the tool processes running as root (the setup's own run aside)
  local n=0 p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == */vesk.ostrel.installer* && $(stat -c %u "$p") == 0 ]] || continue
    grep -qz -- --setup "$p/cmdline" 2>/dev/null || n=$((n + 1))
  done
  echo "$n"
}
cat > "$s/hold.py" <<'HOLD'
import select, socket, sys, time
path, seconds, wanted, report = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
held, most, end = [], 0, time.monotonic() + seconds
while time.monotonic() < end:
    alive = []
    for s in held:
        if select.select([s], [], [], 0)[0] and not s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
            s.close()
        else:
            alive.append(s)
    held = alive
    while len(held) < wanted:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            s.close()
            break
        held.append(s)
    most = max(most, len(held))
    with open(report, "w") as f:
        f.write(str(most))
    time.sleep(0.05)
HOLD
chmod 644 "$s/hold.py"
mkdir -m 777 "$s/hold"
setpriv --reuid=daemon --regid="$(id -g daemon)" --clear-groups -- /usr/bin/python3 "$s/hold.py" /run/ostrel/installer.sock 180 20 "$s/hold/count" &
holder=$!
wait_for test -s "$s/hold/count"
before_hold=$(state)
out=$(as_user nobody install "$s/packages/good" "$services") && status=0 || status=$?
echo "$out" | sed 's/^/  beside the holder: /'
check "beside the holder: installed" test "$status" -eq 0
check "beside the holder: current names 3.0" test "$(readlink /opt/ostrel/current)" = versions/3.0
out=$(as_user nobody install "$s/packages/downgrade" "$services") && status=0 || status=$?
check "beside the holder: the next installation reaches the installer" grep -q "^error RVIsolatedInstall 4 " <<<"$out"
check "beside the holder: one tool runs" test "$(tools)" -eq 1
echo "  the holder held up to $(cat "$s/hold/count") connections at once"
# Set up again while the tool runs: the running one is stopped, never joined by a second.
check "a second setup succeeds" "$tree/lib/ostrel/vesk.ostrel.installer" --setup
check "after a second setup: one tool runs" test "$(tools)" -eq 1
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

# A refused call does not keep a connection open: a user polkit denies, asking every second
# on one connection, is closed at the idle limit (5 s) all the same.
out=$(as_user daemon refuse "$s/packages/good" 20) && status=0 || status=$?
echo "  denied caller: $out"
check "a denied caller's connection is closed however often it asks" test "$status" -eq 0

# An installer stopped by a signal is told as stopped, with the signal's name, and what is
# installed afterwards is read from the tree: SIGBUS after the new version was made current,
# the others before anything was done.
helpers=/opt/ostrel/tool/lib/ostrel
mv "$helpers/ostrel-install" "$helpers/ostrel-install.real"
signalled() {  # signal, then "after" or "before" the real installer runs
  if [[ $2 == after ]]; then
    printf '#!/bin/sh\n"$(dirname "$0")/ostrel-install.real" "$@"\nkill -%s $$\n' "$1"
  else
    printf '#!/bin/sh\nkill -%s $$\n' "$1"
  fi > "$helpers/ostrel-install"
  chmod 755 "$helpers/ostrel-install"
}
python3 "$source/tests/update/make_payload.py" "$s/packages/v4.0.payload" good v4.0
sign "$s/packages/v4.0.payload" 4.0 "$s/keys/test.key" "$s/www/Ostrel-4.0.pkg"
feed_offering 4.0 "http://127.0.0.1:$port/files/Ostrel-4.0.pkg" "$(stat -c %s "$s/www/Ostrel-4.0.pkg")" > "$s/www/signal.xml"
chmod -R a+rX "$s/www"
for case in ILL:before FPE:before ABRT:before KILL:before BUS:after; do
  signal=${case%:*} when=${case#*:}
  signalled "$signal" "$when"
  installed=$(readlink /opt/ostrel/current); installed=${installed#versions/}
  [[ $when == after ]] && installed=4.0
  out=$(as_user nobody check "http://127.0.0.1:$port/files/signal.xml" 3.0 "$services") && status=0 || status=$?
  echo "$out" | grep -E '^(progress The installer|details)' | sed "s/^/  SIG$signal: /"
  check "SIG$signal: the installation failed" test "$status" -eq 1
  check "SIG$signal: named as a signal, what is installed read" grep -qx \
    "progress The installer stopped with the signal SIG$signal before it finished. Ostrel $installed is the version installed now." <<<"$out"
  check "SIG$signal: the details say so" grep -q "^details SIG$signal (signal " <<<"$out"
  check "SIG$signal: current names $installed" test "$(readlink /opt/ostrel/current)" = "versions/$installed"
done
if command -v xvfb-run >/dev/null; then
  signalled BUS before
  shot=$s/home/nobody/update-installer-signal.png
  WINDOWED=1 as_user nobody window "http://127.0.0.1:$port/files/signal.xml" 3.0 "$services" "$shot" >/dev/null
  check "signalled installer: screenshot saved" cp "$shot" "$build/tests/screenshots/update-installer-signal.png"
fi
mv "$helpers/ostrel-install.real" "$helpers/ostrel-install"

# A tool that was killed is started again from where its setup put it: nothing is copied and
# no administrator is asked. (The tree a setup would copy from is away meanwhile, so a setup
# could not succeed.)
for p in /proc/[0-9]*; do
  [[ $(readlink "$p/exe" 2>/dev/null) == /opt/ostrel/tool/lib/ostrel/vesk.ostrel.installer* ]] || continue
  grep -qz -- --setup "$p/cmdline" 2>/dev/null || kill -KILL "${p#/proc/}"
done
check "the killed tool is gone" wait_for test "$(tools)" -eq 0
tool_tree=$(stat -c %i /opt/ostrel/tool)
mv "$tree/lib/ostrel/vesk.ostrel.installer" "$s/tool-away"
python3 "$source/tests/update/make_payload.py" "$s/packages/v5.0.payload" good v5.0
sign "$s/packages/v5.0.payload" 5.0 "$s/keys/test.key" "$s/packages/v5.0"
out=$(as_user nobody install "$s/packages/v5.0" "$services") && status=0 || status=$?
echo "$out" | grep -v '^progress' | sed 's/^/  after the kill: /'
check "after the kill: installed" test "$status" -eq 0
check "after the kill: current names 5.0" test "$(readlink /opt/ostrel/current)" = versions/5.0
check "after the kill: the tool was started, not set up again" test "$(stat -c %i /opt/ostrel/tool)" = "$tool_tree"
check "after the kill: one tool runs" test "$(tools)" -eq 1
mv "$s/tool-away" "$tree/lib/ostrel/vesk.ostrel.installer"

# The slow feed's check has ended by itself, with an error that names its deadline.
slow_ended() {  # waits up to four minutes
  for _ in $(seq 2400); do [[ -s $s/slow.status ]] && return 0; sleep 0.1; done
  return 1
}
if slow_ended; then
  check "slow feed: the check fails" test "$(cat "$s/slow.status")" -eq 1
  check "slow feed: the error names the deadline" grep -q "^error NSURLErrorDomain -1001 the download did not finish within its time limit of 76 seconds" "$s/slow.out"
  echo "  slow feed: ended after $(( $(date +%s) - started_slow )) s"
else
  check "slow feed: the check ends" false
  kill "$slow_check" 2>/dev/null
fi

echo "failures: $failures"
test "$failures" -eq 0
