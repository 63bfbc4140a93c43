# The domain client against a scripted domain service on the LAN host's loopback, with the
# scriptable fake router in the gateway.
scenario_main() {
  lab_start_fake_router || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=fake OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" \
    OSTREL_LAB_OUTBOUND_HOST="$LAB_WAN_IP" \
    "$BUILD/tests/client_program_test" --gtest_filter='FakeRouter*'
}
