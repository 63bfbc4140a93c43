# The network controller running the real domain client through its real task service in
# the LAN namespace, with the fake router in the gateway and the scripted domain service on
# the LAN host's loopback. The task service starts the client with an empty environment and
# only "-customer": the client's own default service address has to reach the scripted
# service, so the namespace gets its own /etc/hosts (the service's host name on loopback,
# the outbound host on the WAN side) and its own trust roots (a CA made for this run).
scenario_main() {
  lab_start_fake_router || return 1
  local certs=$LAB_DIR/certs
  mkdir -p "$certs"
  local ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  # shellcheck disable=SC2086
  (cd "$certs" &&
    openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ostrel Lab CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&
    printf 'subjectAltName=DNS:ostrel.vesk.app\nextendedKeyUsage=serverAuth\n' >server.ext &&
    openssl req $ec -keyout server.key -out server.csr -subj '/CN=domain service' &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem) >"$LAB_DIR/openssl.log" 2>&1 || return 1
  lab_etc "$LAB_LAN" ssl/certs/ca-certificates.crt <"$certs/ca.pem"
  lab_etc "$LAB_LAN" ssl/openssl.cnf </etc/ssl/openssl.cnf
  lab_etc "$LAB_LAN" hosts <<HOSTS
127.0.0.1 localhost
127.0.0.1 ostrel.vesk.app
$LAB_WAN_IP www.vesk.app
HOSTS
  lab_etc "$LAB_LAN" resolv.conf </dev/null
  lab_start "$LAB_LAN" domain python3 "$LAB_HERE/../client/fake_domain.py" --mode grant \
    --cert "$certs/server.pem" --key "$certs/server.key" --bind 127.0.0.1 --port 443 \
    --allow 127.0.0.0/8,192.168.77.0/24,11.22.33.0/24 --record "$LAB_DIR/domain.record"
  lab_wait_tcp "$LAB_LAN" 443 || return 1
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=fake QT_QPA_PLATFORM=offscreen \
    "$BUILD/tests/ostrel_network_lab_test" --gtest_filter='NetworkControllerInLab*'
}
