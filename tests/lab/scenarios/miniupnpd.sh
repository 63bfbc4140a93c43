# The devices against the router daemon from Debian, for UPnP and NAT-PMP.
scenario_main() {
  lab_start_miniupnpd || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=miniupnpd OSTREL_LAB_EXTERNAL_IP="$LAB_GW_WAN_IP" \
    OSTREL_LAB_LOCAL_IP="$LAB_LAN_IP" OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" OSTREL_LAB_WAN_NS="$LAB_WAN" \
    "$BUILD/tests/lab_devices_test" --gtest_filter='Miniupnpd*'
}
