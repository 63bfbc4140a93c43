# The devices against the router daemon from Debian, running in the gateway namespace with
# its nftables chains, for UPnP and NAT-PMP.
DAEMON=/usr/sbin/miniupnpd
DAEMON_HTTP_PORT=5000

scenario_main() {
  [[ -x $DAEMON ]] || lab_skip "$DAEMON is not installed (scripts/bootstrap installs miniupnpd-nftables)"
  command -v nft >/dev/null || lab_skip "nft is not installed (scripts/bootstrap installs nftables)"
  lab_in "$LAB_GW" nft -f - <<NFT || return 1
table inet filter {
  chain miniupnpd {}
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
}
NFT
  : >"$LAB_DIR/miniupnpd.conf"
  lab_start "$LAB_GW" miniupnpd "$DAEMON" -d -4 -S -N -f "$LAB_DIR/miniupnpd.conf" -i wan0 -a lan0 \
    -p "$DAEMON_HTTP_PORT" -u "$(printf '0ddba110-0000-4000-8000-%012x' $$)" -P "$LAB_DIR/miniupnpd.pid" \
    -A "allow 1024-65535 192.168.77.0/24 1024-65535" -A "deny 0-65535 0.0.0.0/0 0-65535"
  lab_wait_tcp "$LAB_GW" "$DAEMON_HTTP_PORT" || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=miniupnpd OSTREL_LAB_EXTERNAL_IP="$LAB_GW_WAN_IP" \
    OSTREL_LAB_LOCAL_IP="$LAB_LAN_IP" OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" OSTREL_LAB_WAN_NS="$LAB_WAN" \
    "$BUILD/tests/lab_devices_test" --gtest_filter='Miniupnpd*'
}
