# The devices against the scriptable fake router in the gateway namespace.
FAKE_HTTP_PORT=5000

scenario_main() {
  lab_start "$LAB_GW" fake_router python3 "$here/fake_router.py" --lan-ip "$LAB_GW_LAN_IP" \
    --external-ip "$LAB_GW_WAN_IP" --http-port "$FAKE_HTTP_PORT"
  lab_wait_tcp "$LAB_GW" "$FAKE_HTTP_PORT" || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=fake OSTREL_LAB_EXTERNAL_IP="$LAB_GW_WAN_IP" \
    OSTREL_LAB_LOCAL_IP="$LAB_LAN_IP" OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" OSTREL_LAB_WAN_NS="$LAB_WAN" \
    OSTREL_LAB_CONTROL="http://$LAB_GW_LAN_IP:$FAKE_HTTP_PORT" \
    "$BUILD/tests/lab_devices_test" --gtest_filter='FakeRouter*'
}
