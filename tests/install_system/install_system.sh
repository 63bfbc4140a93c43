#!/usr/bin/env bash
# The installed application as a desktop meets it, as root in namespaces of its own: tmpfs over
# /opt, /run and the system folders the installation writes to, /var/lib behind an overlay, a
# private system bus with the real polkitd (rules: nobody may use the install tool), loopback
# only, and a certificate authority of its own standing in for the system's. It installs and
# uninstalls beside file managers of different names and an explicit default (the folder
# default never moves), installs the built tree again and over itself, starts the application
# from its desktop entry under Xvfb as nobody and asks the site with curl, updates 1.0.0 to 1.1
# through the application's "Check for Updates…" and its restart (nothing of the old instance
# left), opens the saved site from its document, then uninstalls with the application running
# and looks for anything left.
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
overlaid=(/var/lib /usr/share/mime /etc/xdg)
cleanup() { for folder in "${overlaid[@]}"; do umount -l "$folder" 2>/dev/null || true; done; rm -rf "$s"; }
trap cleanup EXIT

# The system folders, private to this namespace: what the system has there stays readable
# (an overlay) where the installation adds to it; the icon theme keeps its index.
index=$(cat /usr/share/icons/hicolor/index.theme 2>/dev/null || true)
for folder in "${overlaid[@]}"; do
  layer=$s/overlay${folder//\//-}
  mkdir -p "$folder" "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work" "$folder" ||
    { echo "FAILED: cannot overlay $folder"; exit 1; }
done
for folder in /opt /run /usr/share/applications /usr/share/icons/hicolor /usr/share/polkit-1/actions /etc/systemd/system /usr/local/bin; do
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

# Installed 1.0.0: the built tree with the test feed and the test key pinned, as a release
# build would have them (the feed and keys are build settings).
minisign -G -W -f -p "$s/keys/test.pub" -s "$s/keys/test.key" >/dev/null
"$source/scripts/make-install-tree" "$build" "$s/tree" --debug "$s/debug" || { echo "FAILED: make-install-tree"; exit 1; }
python3 - "$s/tree/bin/Info.json" "$feed" <<'PY'
import json, sys
info = json.load(open(sys.argv[1])); info["VOUpdateFeedURL"] = sys.argv[2]
json.dump(info, open(sys.argv[1], "w"), indent=2)
PY
rm -f "$s/tree/share/ostrel/update-keys/"*
cp "$s/keys/test.pub" "$s/tree/share/ostrel/update-keys/Ostrel Test.pub"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
install_tree() { "$source/scripts/install" install "$build" --tree "${tree:-$s/tree}" "$@" 2>&1; }

# Opening a folder never moves to Ostrel, whatever the file manager's name sorts as and
# whether its place is written down or not. A file manager here notes what it was asked to
# open; the installation goes in and out again for each arrangement.
cat > "$s/file-manager" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$*" > "$home/opened"
SCRIPT
chmod 755 "$s/file-manager"
file_manager() {  # desktop id
  printf '[Desktop Entry]\nType=Application\nName=Files %s\nExec=%s %%U\nMimeType=inode/directory;\n' "$1" "$s/file-manager" \
    > "/usr/share/applications/$1"
}
folder_default() { as_user xdg-mime query default inode/directory; }
opens_in_file_manager() { [[ $(cat "$home/opened" 2>/dev/null) == "file://$home/Garden" || $(cat "$home/opened" 2>/dev/null) == "$home/Garden" ]]; }
# name, then the file managers' ids, then (optionally) "explicit=ID" for a written default.
folder_arrangement() {
  local name=$1 id mimeapps_before out status
  shift
  rm -f /usr/share/applications/*.desktop "$home/opened"
  for id in "$@"; do
    if [[ $id == explicit=* ]]; then
      printf '[Default Applications]\ninode/directory=%s\n' "${id#explicit=}" > /etc/xdg/mimeapps.list
    else
      file_manager "$id"
    fi
  done
  update-desktop-database -q /usr/share/applications
  mimeapps_before=$(cat /etc/xdg/mimeapps.list 2>/dev/null || echo absent)
  local before
  before=$(folder_default)
  out=$(install_tree) && status=0 || status=$?
  check "$name: installed" test "$status" -eq 0
  [[ $status -eq 0 ]] || echo "$out" | sed 's/^/  install: /'
  check "$name: the folder handlers list Ostrel" grep -q "vesk.ostrel.desktop" <(as_user gio mime inode/directory)
  check "$name: the default for folders is still $before" test "$(folder_default)" = "$before"
  as_user gio open "$home/Garden" >/dev/null 2>&1
  check "$name: opening a folder starts the file manager" wait_for opens_in_file_manager
  check "$name: opening a folder starts no Ostrel" test -z "$(pgrep -x Ostrel)"
  out=$("$source/scripts/install" uninstall 2>&1) && status=0 || status=$?
  check "$name: uninstalled" test "$status" -eq 0
  check "$name: the system's folder settings are as before" test "$(cat /etc/xdg/mimeapps.list 2>/dev/null || echo absent)" = "$mimeapps_before"
  check "$name: the default for folders is still $before" test "$(folder_default)" = "$before"
  rm -f /etc/xdg/mimeapps.list
  local pid
  for pid in $(pgrep -x Ostrel); do kill "$pid"; done  # only where Ostrel took the folder
}
folder_arrangement "a file manager sorting first" aaa-files.desktop
folder_arrangement "a file manager sorting after Ostrel" zzz-files.desktop
folder_arrangement "a written default" aaa-files.desktop zzz-files.desktop explicit=zzz-files.desktop
# With nothing else that opens folders, Ostrel is the one program that can: the installation says so.
rm -f /usr/share/applications/*.desktop && update-desktop-database -q /usr/share/applications
out=$(install_tree)
check "with no file manager, installing says what opening a folder now does" grep -q "No other program here opens folders" <<<"$out"
"$source/scripts/install" uninstall >/dev/null 2>&1

# The arrangement of the rest: a file manager, the default for folders before the installation.
file_manager files.desktop
update-desktop-database -q /usr/share/applications
default_before=$(folder_default)
check "a file manager is the default for folders before" test "$default_before" = files.desktop

system_files() { find /opt /usr/share/applications /usr/share/icons/hicolor /usr/share/polkit-1/actions /etc/systemd/system /var/lib/ostrel /usr/share/mime /etc/xdg /usr/local/bin -mindepth 1 2>/dev/null | sort; }
before=$(system_files)
out=$(install_tree) && status=0 || status=$?
echo "$out" | sed 's/^/  install: /'
check "make install succeeds" test "$status" -eq 0
check "current names $version" test "$(readlink /opt/ostrel/current)" = "versions/$version"
check "the installed tree is root's and readable" test "$(stat -c '%U %a' "/opt/ostrel/versions/$version/bin/Ostrel")" = "root 755"
check "the install tool answers" test -S /run/ostrel/installer.sock
check "the tool's polkit actions are in place" test -f /usr/share/polkit-1/actions/vesk.ostrel.update.policy
check "the entry runs the current version" grep -qx "Exec=/opt/ostrel/current/bin/Ostrel %U" /usr/share/applications/vesk.ostrel.desktop
for size in 16x16 24x24 32x32 48x48 256x256 scalable; do
  [[ $size == scalable ]] && extension=svg || extension=png
  check "the icon is in the theme at $size" test -f "/usr/share/icons/hicolor/$size/apps/vesk.ostrel.$extension"
  check "the document icon is in the theme at $size" test -f "/usr/share/icons/hicolor/$size/mimetypes/vesk.ostrel.site.$extension"
done
check "the command is on a login shell's PATH" test "$(as_user bash -lc 'command -v Ostrel')" = /usr/local/bin/Ostrel
check "the command runs the installed version" test "$(as_user bash -lc 'Ostrel --version')" = "Ostrel $version"
echo '{}' > "$home/Some Site.ostrel" && chown nobody "$home/Some Site.ostrel"
check "a .ostrel file is a site document with its own icon" \
  grep -q 'standard::content-type: application/x-vesk-ostrel-site' <(as_user gio info -a standard::content-type "$home/Some Site.ostrel")
check "the site document's icon is the document icon" grep -q 'vesk.ostrel.site' <(as_user gio info -a standard::icon "$home/Some Site.ostrel")
check "site documents open with Ostrel" grep -q 'Default application for .*: vesk.ostrel.desktop' <(as_user gio mime application/x-vesk-ostrel-site)

# The same version again is not installed silently; asked, it is replaced; an older one is refused.
out=$(install_tree) && status=0 || status=$?
check "installing the installed version again fails" test "$status" -ne 0
check "installing the installed version again says nothing was installed" grep -q "is installed already; nothing was installed" <<<"$out"
cp -r "$s/tree" "$s/rebuilt" && echo rebuilt > "$s/rebuilt/share/ostrel/rebuilt"
out=$(tree=$s/rebuilt install_tree --replace) && status=0 || status=$?
check "installing the same version when asked to replace it succeeds" test "$status" -eq 0
check "the replaced version is the rebuilt tree" test -f "/opt/ostrel/versions/$version/share/ostrel/rebuilt"
check "the replaced version is current" test "$(readlink /opt/ostrel/current)" = "versions/$version"
out=$(install_tree --version 0.9) && status=0 || status=$?
check "installing an older version fails" test "$status" -ne 0
check "installing an older version says what is installed" grep -q "Ostrel $version is installed, newer than this build's 0.9; nothing was installed" <<<"$out"
check "an older version leaves current" test "$(readlink /opt/ostrel/current)" = "versions/$version"
check "an older version leaves no tree" test ! -e /opt/ostrel/versions/0.9
# What the installation placed: what is there now and was not before.
placed=$(comm -13 <(echo "$before") <(system_files))
echo "placed outside /opt:"; grep -v '^/opt' <<<"$placed" | sed 's/^/  /'
echo "the version's tree: $(du -sb "/opt/ostrel/versions/$version" | cut -f1) bytes"

check "the folder handlers list Ostrel" grep -q "vesk.ostrel.desktop" <(as_user gio mime inode/directory)
check "the default for folders is unchanged" test "$(folder_default)" = "$default_before"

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
# The command from a login shell hands a folder to the running application.
mkdir -p "$home/Second" && echo "<h1>the second site</h1>" > "$home/Second/index.html" && chown -R nobody "$home/Second"
as_user bash -lc "Ostrel --serve '$home/Second'" >> "$s/command.log" 2>&1 || cat "$s/command.log"
two_sites() { [[ $(grep -oE 'title: Untitled[^—]*— http://[^ ]+' "$s/app.log" | sort -u | wc -l) -ge 2 ]]; }
check "Ostrel --serve DIR from a login shell publishes the folder in the running application" wait_for two_sites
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
  for pid in $(running); do [[ $pid != "$first" && $(readlink "/proc/$pid/exe") == /opt/ostrel/versions/1.1/bin/Ostrel ]] && echo "$pid" && return 0; done
  return 1
}
# The old instance: its process, the processes it started (services, the web engine's), and
# the pipes and sockets they hold.
descendants() { local child; echo "$1"; for child in $(pgrep -P "$1"); do descendants "$child"; done; }
channels() { local pid; for pid in "$@"; do ls -l "/proc/$pid/fd" 2>/dev/null; done | grep -oE '(socket|pipe):\[[0-9]+\]' | sort -u; }
old_processes=$(descendants "$first")
old_channels=$(channels $old_processes)
old_gone() { local pid; for pid in $old_processes; do [[ -e /proc/$pid ]] && return 1; done; return 0; }
# Return on the update window (given the keyboard: no window manager here) presses the offered
# restart once the window offers it; before that no button there takes Return.
press_restart() {
  restarted >/dev/null && return 0
  as_user xdotool windowfocus --sync "$(window "Software Update")" key --clearmodifiers Return >/dev/null || true
  restarted >/dev/null
}
check "the restart runs 1.1 from /opt/ostrel/current" wait_for press_restart
check "the first process is gone" wait_for test ! -e "/proc/$first"
check "nothing of the old instance runs" wait_for old_gone
old_gone || ps -o pid,ppid,rss,args -p "$(echo $old_processes | tr ' ' ,)" | sed 's/^/  left: /'
second=$(restarted)
inherited=$(comm -12 <(echo "$old_channels") <(channels "$second"))
check "the new instance holds none of the old instance's pipes and sockets" test -z "$inherited"
[[ -z $inherited ]] || echo "  inherited: $(echo $inherited)"
kill $(running) 2>/dev/null
not_running() { [[ -z $(running) ]]; }
check "the application ends when asked to" wait_for not_running

# The site kept as a document opens from the file manager: gio open starts Ostrel with it.
autosaved=$(find "$home/data" -name '*.ostrel' -type f | head -1)
check "the site was kept as a document" test -n "$autosaved"
cp "$autosaved" "$home/Garden.ostrel" && chown nobody "$home/Garden.ostrel"
: > "$s/app.log"
as_user gio open "$home/Garden.ostrel" >> "$s/app.log" 2>&1 &
from_document() { [[ -n $(running) ]] && grep -q "file://$home/Garden.ostrel\|Garden.ostrel" <(tr '\0' ' ' < "/proc/$(running | head -1)/cmdline"); }
check "opening the site's document starts Ostrel with it" wait_for from_document
check "the site opened from its document is published" wait_for shown "Garden.*http"

settings_before=$(find "$home/config" -type f | sort)
# Uninstalled with the application running: it is asked to quit first; nothing placed is
# left; the person's site and settings stay.
out=$("$source/scripts/install" uninstall 2>&1) && status=0 || status=$?
echo "$out" | sed 's/^/  uninstall: /'
check "make uninstall succeeds" test "$status" -eq 0
check "make uninstall says it asked the running application to quit" grep -q "Asking the running Ostrel to quit" <<<"$out"
check "make uninstall leaves no application running" not_running
left=$(while read -r path; do [[ -e $path || -L $path ]] && echo "$path"; done <<<"$placed")
check "nothing placed is left" test -z "$left"
[[ -z $left ]] || echo "$left" | head -20
check "the tool is gone" test ! -e /opt/ostrel/tool
check "the file manager's entry stays" test -f /usr/share/applications/files.desktop
check "the site stays" test -f "$home/Garden/index.html"
kept() { local file; while read -r file; do [[ -z $file || -f $file ]] || return 1; done <<<"$settings_before"; }
check "the settings stay" kept
check "the default for folders is unchanged" test "$(as_user xdg-mime query default inode/directory)" = "$default_before"

echo "failures: $failures"
test "$failures" -eq 0
