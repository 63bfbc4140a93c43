# The domain client with the router daemon and the domain service on the internet side: the
# service verifies through the mapped port on the gateway's WAN address.
scenario_main() {
  lab_start_miniupnpd || return 1
  # The LAN may open connections to the WAN side, and the WAN host knows the way back.
  lab_in "$LAB_GW" nft add rule inet filter forward iifname lan0 oifname wan0 accept || return 1
  ip -n "$LAB_WAN" route add 192.168.77.0/24 via "$LAB_GW_WAN_IP" || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=miniupnpd OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" \
    OSTREL_LAB_OUTBOUND_HOST="$LAB_WAN_IP" OSTREL_LAB_GW_NS="$LAB_GW" \
    OSTREL_DOMAIN_NS="$LAB_WAN" OSTREL_DOMAIN_IP="$LAB_WAN_IP" \
    "$BUILD/tests/client_program_test" --gtest_filter='Miniupnpd*'
}
