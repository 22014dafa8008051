#!/bin/bash
# Local-network sharing between real launchers, each in a network namespace of
# its own on one bridge: the studio's server (10.77.0.1, 2 MiB/s in all),
# launcher A holding release 2 (10.77.0.2), launcher B holding release 1
# (10.77.0.3), a neighbour that serves wrong bytes (10.77.0.4), and a router
# (10.77.0.254) to two networks outside, a public one (198.51.100.0/24) and a
# private one (10.99.0.0/24), each with a neighbour of its own (198.51.100.2,
# 10.99.0.5). Every address, the server's included, is one this test makes. Needs root; exits 77 (skipped) where namespaces cannot be made.
#
#   netns_check.sh LAN_PEER WORK_DIR [CASE...]
#
# Cases: off (with the setting off nothing listens or sends), share (B
# updates from A; A serves nothing outside its verified objects), liar (a
# neighbour with wrong bytes is dropped and nothing wrong is placed), far (a
# neighbour behind the router, in a public or a private range, is never
# contacted nor answered). The case "bench"
# (not run by default) times B's update without A and with A and prints the
# figures; PACK_BYTES sets the size of each of the eight changed packs.
# A_PEER names another program for launcher A in the share case (say, the
# Windows build under Wine: A_PEER="wine .../lan_peer.exe").
set -u
PEER=$1
WORK=$2
shift 2
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(off share liar far)

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "iproute2 is not installed"
command -v ss >/dev/null || skip "ss (iproute2) is not installed"
T=vh$$
ip netns add ${T}probe 2>/dev/null || skip "network namespaces cannot be made here"
ip netns del ${T}probe

FAILED=0
fail() {
  echo "FAIL: $*"
  FAILED=1
}

declare -A PIDS FDS
NAMESPACES=()
cleanup() {
  for name in "${!FDS[@]}"; do
    local fd=${FDS[$name]}
    exec {fd}>&-
  done
  for name in "${!PIDS[@]}"; do kill "${PIDS[$name]}" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
}
trap cleanup EXIT

rm -rf "$WORK"
mkdir -p "$WORK"

# --- the network -----------------------------------------------------------
ns_add() {
  ip netns add "$1" && NAMESPACES+=("$1")
  ip -n "$1" link set lo up
  for key in all default; do ip netns exec "$1" sysctl -qw net.ipv6.conf.$key.disable_ipv6=1; done
}
ns_add $T-sw
ip -n $T-sw link add br0 type bridge
ip -n $T-sw link set br0 up
# host NAME ADDRESS: a namespace with one port on the bridge.
host() {
  ns_add $T-$1
  ip link add veth0 netns $T-$1 type veth peer name p-$1 netns $T-sw
  ip -n $T-sw link set p-$1 master br0 up
  ip -n $T-$1 addr add "$2/24" dev veth0
  ip -n $T-$1 link set veth0 up
  ip -n $T-$1 route add 224.0.0.0/4 dev veth0
  ip -n $T-$1 route add 198.51.100.0/24 via 10.77.0.254
  ip -n $T-$1 route add 10.99.0.0/24 via 10.77.0.254
}
host st 10.77.0.1
host a 10.77.0.2
host b 10.77.0.3
host l 10.77.0.4
ns_add $T-r
ip link add veth0 netns $T-r type veth peer name p-r netns $T-sw
ip -n $T-sw link set p-r master br0 up
ip -n $T-r addr add 10.77.0.254/24 dev veth0
ip -n $T-r link set veth0 up
# routed NAME ROUTER_PORT ROUTER_ADDRESS ADDRESS: a namespace on a network of
# its own (a /24) behind the router, which it takes as its way out.
routed() {
  ns_add $T-$1
  ip link add "$2" netns $T-r type veth peer name veth0 netns $T-$1
  ip -n $T-r addr add "$3/24" dev "$2"
  ip -n $T-r link set "$2" up
  ip -n $T-$1 addr add "$4/24" dev veth0
  ip -n $T-$1 link set veth0 up
  ip -n $T-$1 route add default via "$3"
}
routed far veth1 198.51.100.1 198.51.100.2
routed fp veth2 10.99.0.1 10.99.0.5
ip netns exec $T-r sysctl -qw net.ipv4.ip_forward=1

# --- processes ---------------------------------------------------------------
# start NAME NS ARGS...: runs ARGS in NS; its standard input stays open until
# stop NAME.
start() {
  local name=$1 ns=$2
  shift 2
  mkfifo "$WORK/$name.in"
  (
    # Not holding the other processes' input open: each ends with its own.
    for f in "${FDS[@]}"; do eval "exec $f>&-"; done
    exec ip netns exec "$ns" "$@" <"$WORK/$name.in" >"$WORK/$name.log" 2>&1
  ) &
  PIDS[$name]=$!
  local fd
  exec {fd}>"$WORK/$name.in"
  FDS[$name]=$fd
}
stop() {
  local fd=${FDS[$1]}
  exec {fd}>&-
  unset "FDS[$1]"
  rm -f "$WORK/$1.in"
  wait "${PIDS[$1]}" || fail "$1 ended with $?: $(tail -3 "$WORK/$1.log")"
  unset "PIDS[$1]"
}
# wait_for FILE [SECONDS]: polls until FILE exists and is not empty.
wait_for() {
  local deadline=$((SECONDS + ${2:-120}))
  while [ ! -s "$1" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# --- content -------------------------------------------------------------------
# Release 1 and release 2 share the client and a pack; eight packs of
# PACK_BYTES (1 MiB) differ.
PACK_BYTES=${PACK_BYTES:-1048576}
make_release() {
  local dir=$WORK/release$1
  mkdir -p "$dir/game_bundle" "$dir/data"
  echo "client" >"$dir/VarnholtClient.exe"
  echo "<html></html>" >"$dir/game_bundle/index.html"
  head -c 300000 /dev/zero | tr '\0' 'k' >"$dir/data/kept.pak"
  for i in 0 1 2 3 4 5 6 7; do
    openssl rand -out "$dir/data/pack$i.pak" "$PACK_BYTES"
  done
}
make_release 1
make_release 2
CHANGED_BYTES=$((8 * PACK_BYTES))

# The studio's server for one case, with release 2; studio_down writes what
# it served to each address in $WORK/studio-CASE/served.
studio_up() {
  mkdir -p "$WORK/studio-$1"
  start studio $T-st "$PEER" studio "$WORK/release2" 2 10.77.0.1 2097152 "$WORK/studio-$1"
  wait_for "$WORK/studio-$1/port" 30 || { fail "the studio's server did not start"; exit 1; }
  SERVER=http://10.77.0.1:$(cat "$WORK/studio-$1/port")
}
studio_down() { stop studio; }
# studio_bytes CASE ADDRESS: the object bytes the studio sent ADDRESS.
studio_bytes() {
  local n
  n=$(awk -v who="$2" '$1 == who { print $2 }' "$WORK/studio-$1/served")
  echo "${n:-0}"
}

# launcher NAME NS RELEASE SHARING [PROGRAM...]: a launcher folder holding
# RELEASE, started (by PROGRAM, the native host program by default).
launcher() {
  local dir=$WORK/$1 name=$1 ns=$2
  mkdir -p "$dir/config"
  cp -r "$WORK/release$3" "$dir/base"
  echo "{\"server_url\": \"$SERVER\", \"lan_sharing\": $4}" >"$dir/config/launcher_config.json"
  shift 4
  [ $# -gt 0 ] || set -- "$PEER"
  start "$name" "$ns" "$@" launcher "$dir" "$SERVER"
}
# ready NAME: the first cycle of launcher NAME ended ready (state 1).
ready() {
  wait_for "$WORK/$1/status" 120 || { fail "$1 did not finish its update"; return 1; }
  head -1 "$WORK/$1/status" | grep -qx "state 1" || { fail "$1 ended: $(cat "$WORK/$1/status")"; return 1; }
}
# holds_release2 NAME: every file of release 2 is in NAME's folder, byte for byte.
holds_release2() {
  local f
  for f in $(cd "$WORK/release2" && find . -type f); do
    cmp -s "$WORK/release2/$f" "$WORK/$1/base/$f" || fail "$1 holds another $f than release 2's"
  done
}
# sockets NS: the UDP sockets and listening TCP sockets in NS (each
# launcher has a namespace of its own; under Wine they show as the Wine
# server's).
sockets() {
  ip netns exec "$1" ss -H -anup
  ip netns exec "$1" ss -H -ltnp
}
# mcast_out NS: IPv4 multicast datagrams sent from NS so far.
mcast_out() { ip netns exec "$1" awk '/^IpExt:/ { if (n++) print $5 }' /proc/net/netstat; }

case_off() {
  studio_up off
  launcher offa $T-a 2 false
  launcher offb $T-b 1 false
  ready offa && ready offb
  for n in offa:a offb:b; do
    local name=${n%%:*} ns=$T-${n##*:}
    local held
    held=$(sockets "$ns")
    [ -z "$held" ] || fail "$name holds sockets with sharing off: $held"
    [ "$(mcast_out "$ns")" = 0 ] || fail "$name sent $(mcast_out "$ns") multicast datagrams with sharing off"
  done
  holds_release2 offb
  stop offa
  stop offb
  studio_down
}

case_share() {
  studio_up share
  # shellcheck disable=SC2086
  launcher a $T-a 2 true ${A_PEER:-}
  ready a || return
  local listening
  listening=$(sockets $T-a)
  echo "$listening" | grep -q ':47331' || fail "A does not listen for discovery: $listening"
  [ "$(mcast_out $T-a)" -gt 0 ] || fail "A sent no announcement"
  local port
  port=$(ip netns exec $T-a ss -H -ltn | awk '{ n = split($4, p, ":"); print p[n] }' | head -1)
  [ -n "$port" ] || fail "A's object server does not listen"
  launcher b $T-b 1 true
  ready b && holds_release2 b
  grep -q "iš vietinio tinklo: " "$WORK/b/status" || fail "B's status does not name the local network: $(cat "$WORK/b/status")"

  # Only verified objects are served, and only by their digest.
  local held secret other
  held=$(sha256sum "$WORK/release2/data/pack0.pak" | cut -d' ' -f1)
  secret=$(sha256sum "$WORK/a/config/launcher_config.json" | cut -d' ' -f1)
  other=$(sha256sum "$WORK/release1/data/pack0.pak" | cut -d' ' -f1)
  local url=http://10.77.0.2:$port
  local got
  got=$(ip netns exec $T-b curl -s -o "$WORK/got" -w '%{http_code}' "$url/objects/$held")
  [ "$got" = 200 ] && cmp -s "$WORK/got" "$WORK/release2/data/pack0.pak" || fail "a held object is not served ($got)"
  for path in "/objects/$secret" "/objects/$other" "/objects/../config/launcher_config.json" \
    "/config/launcher_config.json" "/base/data/pack0.pak" "/objects/%2e%2e/config/launcher_config.json" \
    "/objects/$held/../../config/launcher_config.json" "/"; do
    rm -f "$WORK/got"
    got=$(ip netns exec $T-b curl -s --path-as-is -o "$WORK/got" -w '%{http_code}' "$url$path")
    case $got in 2*) fail "$path answered $got" ;; esac
    if [ -s "$WORK/got" ] && grep -q lan_sharing "$WORK/got"; then fail "$path gave the configuration"; fi
  done
  stop b
  stop a
  studio_down
  local from_studio
  from_studio=$(studio_bytes share 10.77.0.3)
  echo "B took $from_studio bytes from the studio for $CHANGED_BYTES changed bytes"
  [ $((from_studio * 10)) -le $CHANGED_BYTES ] || fail "B took $from_studio of $CHANGED_BYTES bytes from the studio"
}

case_liar() {
  studio_up liar
  start liar $T-l "$PEER" liar "$WORK/liar" "$WORK/release2"
  wait_for "$WORK/liar/port" 30 || { fail "the lying neighbour did not start"; return; }
  launcher b2 $T-b 1 true
  ready b2 && holds_release2 b2
  # Nothing it sent was kept, so nothing is said to have come from it.
  if grep -q "vietinio tinklo" "$WORK/b2/status"; then fail "B counts the liar's bytes: $(cat "$WORK/b2/status")"; fi
  stop b2
  stop liar
  studio_down
  local requests
  requests=$(cut -d' ' -f1 "$WORK/liar/served")
  # Asked at first (it announces the objects), then never again once its bytes
  # failed: at most one object for each of the four download workers, not one
  # for each of the eight changed files.
  [ "$requests" -ge 1 ] || fail "the lying neighbour was never asked"
  [ "$requests" -le 4 ] || fail "the lying neighbour was asked $requests times"
}

# far_neighbour NAME NS ADDRESS B: a neighbour NAME in NS at ADDRESS, behind
# the router, offers release 2 and announces it straight to B's discovery
# port while launcher B (release 1) updates. B neither asks it for anything
# nor answers it.
far_neighbour() {
  local name=$1 ns=$2 address=$3 b=$4
  # It could be reached: B gets through the router to it (a neighbour of its
  # own for this, so that its request count stays B's alone).
  start ${name}probe "$ns" "$PEER" liar "$WORK/${name}probe" "$WORK/release2"
  wait_for "$WORK/${name}probe/port" 30 || { fail "$name did not start"; return; }
  ip netns exec $T-b curl -s -o /dev/null -m 10 "http://$address:$(cat "$WORK/${name}probe/port")/" ||
    fail "B cannot reach $address at all"
  stop ${name}probe
  start "$name" "$ns" "$PEER" liar "$WORK/$name" "$WORK/release2"
  wait_for "$WORK/$name/port" 30 || { fail "$name did not start"; return; }
  launcher "$b" $T-b 1 true
  # The neighbour tells B of itself straight to B's discovery port, again and
  # again until B has finished.
  while [ ! -s "$WORK/$b/status" ] && kill -0 "${PIDS[$b]}" 2>/dev/null; do
    ip netns exec "$ns" "$PEER" announce 10.77.0.3 "$(cat "$WORK/$name/port")" 2 "$WORK/release2"
    sleep 0.05
  done
  ready "$b" && holds_release2 "$b"
  # B's object server answers its own network, and refuses the neighbour.
  local port got
  port=$(ip netns exec $T-b ss -H -ltn | awk '{ n = split($4, p, ":"); print p[n] }' | head -1)
  got=$(ip netns exec $T-a curl -s -o /dev/null -m 10 -w '%{http_code}' "http://10.77.0.3:$port/objects")
  [ "$got" = 200 ] || fail "B does not answer its own network ($got)"
  got=$(ip netns exec "$ns" curl -s -o /dev/null -m 10 -w '%{http_code}' "http://10.77.0.3:$port/objects")
  [ "$got" = 403 ] || fail "B answered $name at $address with $got"
  stop "$b"
  stop "$name"
  [ "$(cut -d' ' -f1 "$WORK/$name/served")" = 0 ] || fail "$name at $address was contacted: $(cat "$WORK/$name/served")"
}

case_far() {
  studio_up far
  far_neighbour far $T-far 198.51.100.2 b3
  far_neighbour farp $T-fp 10.99.0.5 b4
  studio_down
}

# timed_update NAME SHARING: the seconds from the start of launcher NAME (B,
# release 1, sharing on or off) to its first cycle's end, in
# $WORK/NAME.seconds. Alone, B runs with sharing off, as a launcher without
# neighbours is best off.
timed_update() {
  local t0 t1
  t0=$(date +%s.%N)
  launcher "$1" $T-b 1 "$2"
  ready "$1"
  t1=$(date +%s.%N)
  holds_release2 "$1"
  stop "$1"
  echo "$t0 $t1" | awk '{ printf "%.2f", $2 - $1 }' >"$WORK/$1.seconds"
}

case_bench() {
  studio_up bench
  local alone with
  timed_update bench_alone false
  launcher bench_a $T-a 2 true
  ready bench_a
  timed_update bench_with true
  alone=$(cat "$WORK/bench_alone.seconds")
  with=$(cat "$WORK/bench_with.seconds")
  stop bench_a
  studio_down
  echo "bench: B updates $CHANGED_BYTES changed bytes in $alone s from the studio alone, $with s with A;" \
    "$(echo "$alone $with" | awk '{ printf "%.1f", $1 / $2 }') times as fast;" \
    "$(studio_bytes bench 10.77.0.3) bytes from the studio in both runs together"
}

for c in "${CASES[@]}"; do
  echo "== $c"
  "case_$c"
done
[ $FAILED = 0 ] && echo "all cases passed"
exit $FAILED
