# The whole web-server service at reach 2 against the router daemon from Debian, with a
# client on the WAN side.
scenario_main() {
  lab_start_miniupnpd || return 1
  command -v upnpc >/dev/null || lab_skip "upnpc is not installed (scripts/bootstrap installs miniupnpc)"
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=miniupnpd OSTREL_LAB_LAN_NS="$LAB_LAN" OSTREL_LAB_EXTERNAL_IP="$LAB_GW_WAN_IP" \
    OSTREL_LAB_LOCAL_IP="$LAB_LAN_IP" OSTREL_LAB_GATEWAY="$LAB_GW_LAN_IP" OSTREL_LAB_WAN_NS="$LAB_WAN" \
    OSTREL_LAB_GATEWAY_NS="$LAB_GW" OSTREL_LAB_ROUTER_PID="$LAB_LAST_PID" OSTREL_BUILD_DIR="$BUILD" \
    python3 -W ignore::ResourceWarning "$LAB_HERE/webserver_lab.py" -v Miniupnpd
}
