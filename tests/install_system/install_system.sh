#!/usr/bin/env bash
# The installed application as a desktop meets it, as root in namespaces of its own: tmpfs over
# /opt, /run and the system folders the installation writes to, /var/lib behind an overlay, a
# private system bus with the real polkitd (rules: nobody may use the install tool), loopback
# only, and a certificate authority of its own standing in for the system's. It installs the
# built tree, starts the application from its desktop entry under Xvfb as nobody and asks the
# site with curl, checks the folder handlers, updates 1.0.0 to 1.1 through the application's
# "Check for Updates…" and its restart, then uninstalls and looks for anything left.
#
#   install_system.sh BUILD_DIR SOURCE_DIR
# Exit status 77: skipped (not root, a program missing, or namespaces cannot be made here).
set -uo pipefail
build=$(realpath "$1") source=$(realpath "$2")

skip() { echo "SKIP: $*"; exit 77; }

if [[ ${OSTREL_INSTALL_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root (namespaces, polkitd, installing into system folders)"
  for tool in unshare setpriv minisign pkcheck dbus-daemon dbus-send gdbus gio xdg-mime Xvfb xdotool curl openssl python3 ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [[ -x /usr/lib/polkit-1/polkitd ]] || skip "polkitd is not installed"
  [[ -x $build/bin/Ostrel ]] || skip "the application is not built"
  unshare -m -p -n -f --mount-proc --propagation private true 2>/dev/null || skip "cannot make mount, process and network namespaces here"
  started=$(date +%s%N)
  OSTREL_INSTALL_INSIDE=1 unshare -m -p -n -f --mount-proc --propagation private "$0" "$@"
  status=$?
  echo "install system: $(( ($(date +%s%N) - started) / 1000000 )) ms, status $status"
  exit $status
fi

ip link set lo up
failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# Waits up to 60 s for a command to succeed.
wait_for() {
  for _ in $(seq 600); do "$@" 2>/dev/null && return 0; sleep 0.1; done
  echo "gave up waiting for: $*"; return 1
}

s=$(mktemp -d /tmp/ostrel-install-XXXXXX)
chmod 755 "$s"
cleanup() { umount -l /var/lib 2>/dev/null || true; rm -rf "$s"; }
trap cleanup EXIT

# The system folders, private to this namespace; the icon theme keeps its index.
index=$(cat /usr/share/icons/hicolor/index.theme 2>/dev/null || true)
mkdir "$s/varlib-upper" "$s/varlib-work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$s/varlib-upper,workdir=$s/varlib-work" /var/lib
for folder in /opt /run /usr/share/applications /usr/share/icons/hicolor /usr/share/polkit-1/actions /etc/systemd/system; do
  mkdir -p "$folder" && mount -t tmpfs tmpfs "$folder" || { echo "FAILED: cannot mount over $folder"; exit 1; }
done
[[ -n $index ]] && printf '%s\n' "$index" > /usr/share/icons/hicolor/index.theme
# The theme's folders, as the system has them.
mkdir -p /usr/share/icons/hicolor/scalable/apps

# A certificate authority of the test's own as the system's, and the feed's server on loopback.
mkdir -p "$s/pki" "$s/www" "$s/keys"
(cd "$s/pki" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=ostrel-test-authority &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1\n' > san.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out server.pem -extfile san.ext) >/dev/null 2>&1 ||
  { echo "FAILED: cannot make the test certificates"; exit 1; }
chmod 644 "$s/pki/ca.pem"
mount --bind "$s/pki/ca.pem" /etc/ssl/certs/ca-certificates.crt
python3 "$source/tests/update/download_server.py" --tls "$s/pki/server.pem" "$s/pki/server.key" --root "$s/www" > "$s/port" &
wait_for test -s "$s/port"
port=$(head -1 "$s/port")
feed="https://127.0.0.1:$port/files/feed.xml"

# polkit: the real daemon on a private system bus; the actions are what the installation adds.
mkdir -p "$s/polkit/rules"
cat > "$s/polkit/rules/50-ostrel-test.rules" <<'RULES'
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("vesk.ostrel.update.") != 0) return polkit.Result.NOT_HANDLED;
  return subject.user == "nobody" ? polkit.Result.YES : polkit.Result.NO;
});
RULES
source "$source/tests/private_polkit.sh"
start_private_polkit "$s/polkit/rules" "$s/polkit" || { echo "FAILED: polkitd did not start"; exit 1; }

# The person: nobody, with a home, a display (Xvfb), a session bus, and a site folder.
home=$s/home
mkdir -p "$home/Garden"
echo "<h1>the garden site</h1>" > "$home/Garden/index.html"
chown -R nobody "$home"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$s/display" 2>/dev/null &
wait_for test -s "$s/display"
display=:$(head -1 "$s/display")
as_user() {
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$home" \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="${session_bus:-}" QT_QPA_PLATFORM=xcb QT_LOGGING_RULES='ostrel.*.info=true' \
    QTWEBENGINE_DISABLE_SANDBOX=1 "$@"
}
mkdir -p "$home/runtime" && chown nobody "$home/runtime" && chmod 700 "$home/runtime"
as_user dbus-daemon --session --nofork --print-address=1 --address="unix:path=$home/runtime/bus" > "$s/session" &
wait_for test -s "$s/session"
session_bus=$(head -1 "$s/session")

# A file manager, the default for folders before the installation.
cat > /usr/share/applications/files.desktop <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Files
Exec=true %U
MimeType=inode/directory;
ENTRY
update-desktop-database -q /usr/share/applications
default_before=$(as_user xdg-mime query default inode/directory)
check "a file manager is the default for folders before" test "$default_before" = files.desktop

# Installed 1.0.0: the built tree with the test feed and the test key pinned, as a release
# build would have them (the feed and keys are build settings).
minisign -G -W -f -p "$s/keys/test.pub" -s "$s/keys/test.key" >/dev/null
"$source/scripts/make-install-tree" "$build" "$s/tree" || { echo "FAILED: make-install-tree"; exit 1; }
python3 - "$s/tree/bin/Info.json" "$feed" <<'PY'
import json, sys
info = json.load(open(sys.argv[1])); info["VOUpdateFeedURL"] = sys.argv[2]
json.dump(info, open(sys.argv[1], "w"), indent=2)
PY
rm -f "$s/tree/share/ostrel/update-keys/"*
cp "$s/keys/test.pub" "$s/tree/share/ostrel/update-keys/Ostrel Test.pub"
system_files() { find /opt /usr/share/applications /usr/share/icons/hicolor /usr/share/polkit-1/actions /etc/systemd/system /var/lib/ostrel -mindepth 1 2>/dev/null | sort; }
before=$(system_files)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$("$source/scripts/install" install "$build" --tree "$s/tree" 2>&1) && status=0 || status=$?
echo "$out" | sed 's/^/  install: /'
check "make install succeeds" test "$status" -eq 0
check "current names $version" test "$(readlink /opt/ostrel/current)" = "versions/$version"
check "the installed tree is root's and readable" test "$(stat -c '%U %a' "/opt/ostrel/versions/$version/bin/Ostrel")" = "root 755"
check "the install tool answers" test -S /run/ostrel/installer.sock
check "the tool's polkit actions are in place" test -f /usr/share/polkit-1/actions/vesk.ostrel.update.policy
check "the entry runs the current version" grep -qx "Exec=/opt/ostrel/current/bin/Ostrel --serve %U" /usr/share/applications/vesk.ostrel.desktop
check "the icon is in the theme" test -f /usr/share/icons/hicolor/scalable/apps/vesk.ostrel.svg
# What the installation placed: what is there now and was not before.
placed=$(comm -13 <(echo "$before") <(system_files))

# The folder handlers list Ostrel; the default is the file manager still.
check "the folder handlers list Ostrel" grep -q "vesk.ostrel.desktop" <(as_user gio mime inode/directory)
check "the default for folders is unchanged" test "$(as_user xdg-mime query default inode/directory)" = "$default_before"

# Started from its entry, as a desktop does: the site serves the folder.
as_user gio launch /usr/share/applications/vesk.ostrel.desktop "$home/Garden" > "$s/app.log" 2>&1 &
window() { as_user xdotool search --onlyvisible --name "$1" | head -1; }
shown() { [[ -n $(window "$1") ]]; }
# The application says where its site is: the document's title carries the site's address.
site_url() { grep -oE 'title: Untitled — http://[^ ]+' "$s/app.log" | tail -1 | sed 's/^title: Untitled — //'; }
published() { [[ -n $(site_url) ]]; }
check "the application started from its entry publishes the site" wait_for published
site_port=$(site_url | grep -oE ':[0-9]+/?$' | tr -dc 0-9)
check "the site answers over HTTP" test "$(curl -sS --max-time 10 "http://127.0.0.1:$site_port/")" = "<h1>the garden site</h1>"
running() { pgrep -u nobody -x Ostrel; }
first=$(running | head -1)
check "the running program is the installed $version" test "$(readlink "/proc/$first/exe")" = "/opt/ostrel/versions/$version/bin/Ostrel"
mkdir -p "$build/tests/screenshots"
check "the site's window shows its address" wait_for shown "Untitled.*http"
check "screenshot of the installed application" as_user "$build/apptests/grab_window" "$(window "Untitled.*http")" "$home/installed.png"
cp "$home/installed.png" "$build/tests/screenshots/installed-from-entry.png"

# The feed offers a signed 1.1; "Check for Updates…" installs it and the restart runs it.
cp -r "$s/tree" "$s/v1.1"
"$source/scripts/make-update-package" --tree "$s/v1.1" --version 1.1 --minimum-system 1 --key "$s/keys/test.key" \
  --output "$s/www/Ostrel-1.1.pkg" >/dev/null
cat > "$s/www/feed.xml" <<FEED
<?xml version="1.0"?>
<rss version="2.0" xmlns:r="urn:renova"><channel><title>Ostrel</title>
<item><r:minimumSystemVersion>1</r:minimumSystemVersion><enclosure url="https://127.0.0.1:$port/files/Ostrel-1.1.pkg" r:version="1.1" type="application/octet-stream"/></item>
</channel></rss>
FEED
chmod -R a+rX "$s/www"
# gdbus types the arguments by asking the object first; a busy application slow to answer that
# gets them untyped and refuses the call (doing nothing), so it is asked again.
ask_for_updates() {
  as_user gdbus call --session --dest vesk.ostrel --object-path /vesk/ostrel \
    --method org.freedesktop.Application.ActivateAction checkForUpdates "[]" "{}" >/dev/null
}
check "the application takes \"Check for Updates…\" from the bus" wait_for ask_for_updates
updated() { test "$(readlink /opt/ostrel/current)" = versions/1.1; }
check "the update installs 1.1 as current" wait_for updated
check "the previous version is $version" test "$(readlink /opt/ostrel/previous)" = "versions/$version"
check "the update window is shown" wait_for shown "Software Update"
restarted() {
  local pid
  for pid in $(running); do [[ $pid != "$first" && $(readlink "/proc/$pid/exe") == /opt/ostrel/versions/1.1/bin/Ostrel ]] && return 0; done
  return 1
}
# Return on the update window (given the keyboard: no window manager here) presses the offered
# restart once the window offers it; before that no button there takes Return.
press_restart() {
  restarted && return 0
  as_user xdotool windowfocus --sync "$(window "Software Update")" key --clearmodifiers Return >/dev/null || true
  restarted
}
check "the restart runs 1.1 from /opt/ostrel/current" wait_for press_restart
check "the first process is gone" wait_for test ! -e "/proc/$first"
kill $(running) 2>/dev/null
not_running() { [[ -z $(running) ]]; }
check "the application ends when asked to" wait_for not_running

# Uninstalled: nothing placed is left; the person's site and settings stay.
settings_before=$(find "$home/config" -type f | sort)
out=$("$source/scripts/install" uninstall 2>&1) && status=0 || status=$?
echo "$out" | sed 's/^/  uninstall: /'
check "make uninstall succeeds" test "$status" -eq 0
left=$(while read -r path; do [[ -e $path || -L $path ]] && echo "$path"; done <<<"$placed")
check "nothing placed is left" test -z "$left"
[[ -z $left ]] || echo "$left" | head -20
check "the tool is gone" test ! -e /opt/ostrel/tool
check "the file manager's entry stays" test -f /usr/share/applications/files.desktop
check "the site stays" test -f "$home/Garden/index.html"
check "the settings stay" test "$(find "$home/config" -type f | sort)" = "$settings_before"
check "the default for folders is unchanged" test "$(as_user xdg-mime query default inode/directory)" = "$default_before"

echo "failures: $failures"
test "$failures" -eq 0
