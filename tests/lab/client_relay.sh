#!/bin/bash
# client against real peers in a lab namespace: dnsmasq on 128.128.1.100
# resolves the peer's name (and leases an address for --dhcp), socat is the
# peer. The client relays bytes both ways and ends with 0 when the peer
# closes, or at Esc; a name nobody knows ends it with 4.
. "$KIT_SRC/tests/lab/lib.sh"
set -u

# Background peers are started with "ip netns exec" itself (not through the
# lab_exec function), so that $! is the peer's own process and stop_peers ends it.
PEER_PIDS=()
DNSMASQ_PID=

stop_peers() {
  local p
  for p in "${PEER_PIDS[@]}" $DNSMASQ_PID; do kill "$p" 2>/dev/null; done
  for p in "${PEER_PIDS[@]}" $DNSMASQ_PID; do wait "$p" 2>/dev/null; done
  PEER_PIDS=()
  DNSMASQ_PID=
}

fail() {
  echo "FAIL: $*" >&2
  echo "--- client output:" >&2
  cat -v "$LAB_DIR/kit.log" >&2
  echo "--- dnsmasq:" >&2
  cat "$LAB_DIR/dnsmasq.log" >&2
  exit 1
}

# socat on PORT in the namespace runs COMMAND with the connection as its
# standard input and output; bounded by socat's own time-out.
start_peer() {
  local port=$1 command=$2
  ip netns exec "$LAB_NS" socat -T 20 "TCP-LISTEN:$port,bind=$LAB_HOST_ADDR,reuseaddr" "SYSTEM:$command" \
    >>"$LAB_DIR/peer.log" 2>&1 &
  PEER_PIDS+=($!)
  lab_wait_for 10 lab_exec sh -c "ss -ltn | grep -q ':$port '" || fail "socat does not listen on $port"
}

# Runs the client once: keys (a printf format, so that a NUL byte can be
# typed), seconds to wait, then the client's arguments; sets STATUS.
run_client() {
  local keys=$1 seconds=$2
  shift 2
  rm -f "$LAB_DIR/kit.in"
  lab_start_kit client "$@"
  # shellcheck disable=SC2059
  printf "$keys" >&7
  STATUS=0
  lab_wait_kit "$seconds" || STATUS=$?
  { exec 7>&-; } 2>/dev/null
  [ "$STATUS" = 124 ] && { lab_stop_kit; fail "client $* did not end within $seconds s"; }
  return 0
}

lab_create client || exit 1
trap 'stop_peers; lab_destroy' EXIT

# 0. --dhcp with no DHCP server yet: the client waits for its lease in a loop
#    (discovers with RFC 2131's back-off), then gives up with its message.
started=$SECONDS
run_client '' 40 --dhcp peer.lab 7000
[ "$STATUS" = 1 ] || fail "--dhcp without a server: exit status $STATUS, expected 1"
grep -q "No DHCP server gave an address." "$LAB_DIR/kit.log" || fail "--dhcp without a server: no message"
echo "--dhcp without a server: ok (gave up after $((SECONDS - started)) s)"

ip netns exec "$LAB_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --interface="$LAB_TAP" --bind-interfaces --user=root \
  --dhcp-range=128.128.1.150,128.128.1.199,1h --dhcp-leasefile="$LAB_DIR/leases" --pid-file="$LAB_DIR/dnsmasq.pid" \
  --no-resolv --no-hosts --local=/lab/ --host-record=peer.lab,"$LAB_HOST_ADDR" --log-dhcp --log-queries \
  --log-facility=- >"$LAB_DIR/dnsmasq.log" 2>&1 &
DNSMASQ_PID=$!
lab_wait_for 10 grep -q "DHCP, IP range" "$LAB_DIR/dnsmasq.log" || fail "dnsmasq did not start"

# 1. By name, fixed address: the peer greets, takes six bytes and closes.
#    Keys from standard input: a, a NUL byte (which the console gives as the
#    extended key 0 and scan code 3), b, Enter.
start_peer 7000 "printf hello_from_peer; head -c 6 >$LAB_DIR/got1"
run_client 'a\000b\r' 30 peer.lab 7000
[ "$STATUS" = 0 ] || fail "relay by name: exit status $STATUS, expected 0"
grep -q "Connecting to 128.128.1.100:7000... Ok" "$LAB_DIR/kit.log" || fail "no connecting line"
grep -q hello_from_peer "$LAB_DIR/kit.log" || fail "the peer's bytes were not shown"
got=$(od -An -tx1 "$LAB_DIR/got1" | tr -s ' \n' ' ')
[ "$got" = " 61 00 03 62 0a 0d " ] || fail "peer received [$got], expected a, 0 3, b, 10 13"
grep -q "query\[A\] peer.lab from 128.128.1.217" "$LAB_DIR/dnsmasq.log" || fail "no A query seen by dnsmasq"
echo "relay by name: ok (peer got$got)"

# 2. --dhcp: the address comes from dnsmasq and goes back at the end.
start_peer 7001 "printf leased_hello; head -c 3 >$LAB_DIR/got2"
run_client 'x\r' 40 --dhcp peer.lab 7001
[ "$STATUS" = 0 ] || fail "relay with --dhcp: exit status $STATUS, expected 0"
grep -q leased_hello "$LAB_DIR/kit.log" || fail "--dhcp: the peer's bytes were not shown"
grep -q "DHCPACK(.*02:00:00:00:02:17" "$LAB_DIR/dnsmasq.log" || fail "--dhcp: no lease acknowledged"
grep -q "DHCPRELEASE(.*02:00:00:00:02:17" "$LAB_DIR/dnsmasq.log" || fail "--dhcp: the lease was not released"
lab_wait_for 5 sh -c "! grep -q 02:00:00:00:02:17 '$LAB_DIR/leases'" || fail "--dhcp: lease still in the lease file"
leased=$(grep -o "DHCPACK([^)]*) [0-9.]*" "$LAB_DIR/dnsmasq.log" | head -1 | awk '{print $2}')
grep -q "Connecting to 128.128.1.100:7001... Ok" "$LAB_DIR/kit.log" || fail "--dhcp: no connecting line"
echo "relay with --dhcp: ok (leased $leased, released)"

# 3. Esc ends the session while the peer stays.
start_peer 7002 "sleep 15"
run_client '\033' 20 128.128.1.100 7002
[ "$STATUS" = 0 ] || fail "Esc: exit status $STATUS, expected 0"
echo "Esc ends the session: ok"

# 4. A name dnsmasq does not know.
run_client "" 60 nothing.lab 7000
[ "$STATUS" = 1 ] || fail "unknown name: exit status $STATUS, expected 1"
grep -q 'Could not resolve host name "nothing.lab".' "$LAB_DIR/kit.log" || fail "no resolve message"
echo "unknown name: ok"
