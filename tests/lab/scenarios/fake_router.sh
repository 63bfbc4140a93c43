# The devices against the scriptable fake router.
scenario_main() {
  lab_start_fake_router || return 1
  lab_hosts "$LAB_LAN" "$LAB_GW_LAN_IP" router.lab.test || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=fake OSTREL_LAB_EXTERNAL_IP="$LAB_GW_WAN_IP" \
    OSTREL_LAB_LOCAL_IP="$LAB_LAN_IP" OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" OSTREL_LAB_ROUTER_NAME=router.lab.test OSTREL_LAB_WAN_NS="$LAB_WAN" \
    OSTREL_LAB_CONTROL="http://$LAB_GW_LAN_IP:$LAB_ROUTER_HTTP_PORT" \
    "$BUILD/tests/lab_devices_test" --gtest_filter='FakeRouter*'
}
