# The whole web-server service at reach 2 against the scriptable fake router.
scenario_main() {
  lab_start_fake_router || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=fake OSTREL_LAB_LAN_NS="$LAB_LAN" OSTREL_LAB_EXTERNAL_IP="$LAB_GW_WAN_IP" \
    OSTREL_LAB_LOCAL_IP="$LAB_LAN_IP" OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" \
    OSTREL_LAB_CONTROL="http://$LAB_GW_LAN_IP:$LAB_ROUTER_HTTP_PORT" OSTREL_BUILD_DIR="$BUILD" \
    python3 -W ignore::ResourceWarning "$LAB_HERE/webserver_lab.py" -v FakeRouter
}
