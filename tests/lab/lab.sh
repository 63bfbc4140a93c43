# The network lab: three network namespaces made for one run and removed after it.
#
#   LAN namespace  eth0 192.168.77.10/24, default route via the gateway (the host under test)
#   gateway        lan0 192.168.77.1/24  |  wan0 11.22.33.1/24, forwarding on
#   WAN namespace  eth0 11.22.33.44/24   (a client on the internet side)
#
# Both veth pairs are made inside the namespaces: nothing links them to the host's
# namespace, so no packet of the lab can leave it. The WAN side has ordinary-looking
# addresses because the real router daemon refuses to map while its WAN address is private.
#
# Source this file, then: lab_init; lab_up; lab_start <ns> <cmd…>; lab_in <ns> <cmd…>.
# Everything is torn down on exit; only the processes that lab_start started are ended.

LAB_LAN_IP=192.168.77.10
LAB_GW_LAN_IP=192.168.77.1
LAB_GW_WAN_IP=11.22.33.1
LAB_WAN_IP=11.22.33.44

LAB_PIDS=()
LAB_ETC_DIRS=()
LAB_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The router's HTTP port on the gateway's LAN address (description, SOAP, fake router control).
LAB_ROUTER_HTTP_PORT=5000
LAB_DAEMON=/usr/sbin/miniupnpd

# Starts the scriptable fake router (fake_router.py) in the gateway namespace; its control
# channel is http://$LAB_GW_LAN_IP:$LAB_ROUTER_HTTP_PORT/lab/…
lab_start_fake_router() {
  lab_start "$LAB_GW" fake_router python3 "$LAB_HERE/fake_router.py" --lan-ip "$LAB_GW_LAN_IP" \
    --external-ip "$LAB_GW_WAN_IP" --http-port "$LAB_ROUTER_HTTP_PORT"
  lab_wait_tcp "$LAB_GW" "$LAB_ROUTER_HTTP_PORT"
}

# Starts the router daemon from Debian in the gateway namespace, UPnP and NAT-PMP on lan0,
# mapping to wan0, with the nftables chains it needs. Skips when it is not installed.
lab_start_miniupnpd() {
  [[ -x $LAB_DAEMON ]] || lab_skip "$LAB_DAEMON is not installed (scripts/bootstrap installs miniupnpd-nftables)"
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
  lab_start "$LAB_GW" miniupnpd "$LAB_DAEMON" -d -4 -S -N -f "$LAB_DIR/miniupnpd.conf" -i wan0 -a lan0 \
    -p "$LAB_ROUTER_HTTP_PORT" -u "$(printf '0ddba110-0000-4000-8000-%012x' $$)" -P "$LAB_DIR/miniupnpd.pid" \
    -A "allow 1024-65535 192.168.77.0/24 1024-65535" -A "deny 0-65535 0.0.0.0/0 0-65535"
  lab_wait_tcp "$LAB_GW" "$LAB_ROUTER_HTTP_PORT" || return 1
}

# Writes <file> (its content from standard input) into the namespace's own /etc: every
# process started with `ip netns exec <ns>` (lab_in, lab_start) sees it in place of
# /etc/<file>, also processes that start with an empty environment. Removed on exit.
lab_etc() {
  local ns=$1 file=$2
  local dir=/etc/netns/$ns
  [[ -d $dir ]] || LAB_ETC_DIRS+=("$dir")
  mkdir -p "$(dirname "$dir/$file")" && cat >"$dir/$file"
}

# Gives namespace <ns> a hosts file of its own with the line "<ip> <name>" (and localhost).
lab_hosts() {
  local ns=$1 ip=$2 name=$3
  lab_etc "$ns" hosts < <(printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$ip" "$name")
}

lab_log() { echo "lab: $*" >&2; }

# Ends the run as skipped (CTest SKIP_RETURN_CODE 77), saying why.
lab_skip() {
  echo "SKIP: $*"
  exit 77
}

lab_init() {
  [[ $(id -u) -eq 0 ]] || lab_skip "the lab needs root to make network namespaces"
  command -v ip >/dev/null || lab_skip "the lab needs iproute2 (ip)"
  LAB_ID="o$$$((RANDOM % 1000))"
  LAB_LAN="ostrel-$LAB_ID-lan"
  LAB_GW="ostrel-$LAB_ID-gw"
  LAB_WAN="ostrel-$LAB_ID-wan"
  LAB_DIR=$(mktemp -d "/tmp/ostrel-lab-$LAB_ID.XXXXXX")
  LAB_NAMESPACES=()
  trap lab_down EXIT
  trap 'exit 130' INT TERM
  local ns
  for ns in "$LAB_LAN" "$LAB_GW" "$LAB_WAN"; do
    if ! ip netns add "$ns" 2>"$LAB_DIR/netns.err"; then
      lab_skip "cannot make network namespaces here: $(cat "$LAB_DIR/netns.err")"
    fi
    LAB_NAMESPACES+=("$ns")
  done
}

lab_up() {
  local lan=$LAB_LAN gw=$LAB_GW wan=$LAB_WAN
  ip -n "$gw" link add lan0 type veth peer name eth0 netns "$lan"
  ip -n "$gw" link add wan0 type veth peer name eth0 netns "$wan"
  ip -n "$lan" addr add "$LAB_LAN_IP/24" dev eth0
  ip -n "$gw" addr add "$LAB_GW_LAN_IP/24" dev lan0
  ip -n "$gw" addr add "$LAB_GW_WAN_IP/24" dev wan0
  ip -n "$wan" addr add "$LAB_WAN_IP/24" dev eth0
  local ns
  for ns in "$lan" "$gw" "$wan"; do ip -n "$ns" link set lo up; done
  ip -n "$lan" link set eth0 up
  ip -n "$gw" link set lan0 up
  ip -n "$gw" link set wan0 up
  ip -n "$wan" link set eth0 up
  ip -n "$lan" route add default via "$LAB_GW_LAN_IP"
  ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1
  lab_log "namespaces $lan, $gw, $wan up"
}

# Starts a command in the background inside namespace <ns>; its output goes to
# $LAB_DIR/<name>.log. Sets LAB_LAST_PID.
lab_start() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$LAB_DIR/$name.log" 2>&1 &
  LAB_LAST_PID=$!
  LAB_PIDS+=("$LAB_LAST_PID")
}

# Runs a command inside namespace <ns> in the foreground.
lab_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# Waits until something listens on TCP <port> in <ns>, at most <seconds> (default 5).
lab_wait_tcp() {
  local ns=$1 port=$2 limit=${3:-5} i
  for ((i = 0; i < limit * 20; i++)); do
    if ip netns exec "$ns" ss -Hltn "sport = :$port" | grep -q .; then return 0; fi
    sleep 0.05
  done
  lab_log "nothing listens on port $port in $ns"
  return 1
}

lab_down() {
  local status=$? pid i
  for pid in "${LAB_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${LAB_PIDS[@]}"; do
    for ((i = 0; i < 40; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  local ns
  for ns in "${LAB_NAMESPACES[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  local dir
  for dir in "${LAB_ETC_DIRS[@]}"; do rm -rf "$dir"; done
  if [[ $status -ne 0 && $status -ne 77 && -d $LAB_DIR ]]; then
    local log
    for log in "$LAB_DIR"/*.log; do
      [[ -f $log ]] || continue
      echo "---- $(basename "$log") (last lines)"
      tail -n 30 "$log"
    done
  fi
  [[ -n $LAB_DIR ]] && rm -rf "$LAB_DIR"
  exit "$status"
}
