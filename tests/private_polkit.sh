# Sourced by root tests that run in a mount namespace of their own: starts a private system bus
# at the default path and the real polkitd on it, reading only the rules in RULES_DIR (the
# system's own rules are hidden). Needs the caller's `wait_for COMMAND...`.
#
#   start_private_polkit RULES_DIR SCRATCH_DIR
start_private_polkit() {
  local rules=$1 scratch=$2
  mkdir -p "$scratch/no-rules"
  chmod -R a+rX "$rules" "$scratch/no-rules"
  mount --bind "$rules" /etc/polkit-1/rules.d
  mount --bind "$scratch/no-rules" /usr/share/polkit-1/rules.d
  mkdir -p /run/dbus
  dbus-daemon --system --nofork --nopidfile &
  wait_for test -S /run/dbus/system_bus_socket || return 1
  /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
  wait_for private_polkit_is_up
}

private_polkit_is_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 | grep -q "boolean true"
}
