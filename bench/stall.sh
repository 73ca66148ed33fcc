#!/usr/bin/env bash
# One client never stalls the others. Against one portico in the lab, a
# well-behaved ftplib client (NOOP every 100 ms on one session, a 1 MiB RETR
# on another) alone and while another client
#   (a) starts a 16 MiB RETR and stops reading,
#   (b) vanishes mid-transfer (its namespace is cut off: no FIN, no RST),
#   (c) sends PORT to a port that drops SYNs, again and again,
#   (d) logs in with a wrong password again and again, reconnecting;
# the NOOP median and maximum and the RETR time beside the figures alone.
# Then the internet layer: the same client's NOOPs while (g) echo requests
# arrive, 10 a second for 4 s, from addresses nobody owns on the lab's
# network and from the broadcast Ethernet address (portico must ask ARP for
# every sender), and while (h) portico --dhcp renews and rebinds its lease
# against a server that no longer answers (dnsmasq gave a lease whose T1 and
# T2 are seconds away, then stopped).
# Then the connect-to-greeting time alone, while (e) a silent address sends
# 10 SYNs a second to port 21, and while (f) 45 other sessions sit idle (90
# with --max-sessions 100); a session beyond the limit gets 421. Last, what a
# PASS costs (crypt of the account's hash) against a NOOP. The misbehaving
# clients of (b) to (d), (i) and (j) come from an address of their own; the
# idle sessions of (f) from the well-behaved client's, with a per-address
# limit that lets them all in.
# Then what one hostile address can do to a real user from another, with
# portico's default limits:
#   (i) it holds as many connections as it is allowed (tries 12; 8 are let
#       in) and trickles a byte into each every 5 s, opening a new one for
#       each that is closed: the user logs in every 0.5 s and sends NOOP every
#       100 ms on a session of its own;
#   (j) 50 parallel sessions guess passwords for 30 s, with the default limits
#       (8 let in at once) and with --max-sessions 100 --max-sessions-per-address
#       60 (all 50 in, room left for the user: the failure counting is what
#       slows them): the guesses the server answered, per second, and the
#       user's logins.
# Targets: NOOP maximum under 100 ms, RETR within 1.5 times alone, greeting
# under 100 ms; (i) every login of the user, NOOP maximum under 100 ms; (j)
# under 2 guesses a second, every login of the user; NOOP maximum under 100 ms
# in (g) and (h).
set -euo pipefail
. "$KIT_SRC/tests/lab/lib.sh"
client="$KIT_SRC/bench/stall_client.py"
PEER_ADDR=128.128.1.101   # the misbehaving client's address, in a namespace of its own
SILENT_ADDR=128.128.1.222
HOLE_PORT=40404

lab_create stall
root="$LAB_DIR/root"
mkdir -p "$root"
head -c 1048576 /dev/urandom >"$root/good.bin"
head -c 16777216 /dev/urandom >"$root/big.bin"
printf 'secret\n' | "$KIT_BIN/portico" --passwd anna >"$LAB_DIR/accounts" 2>/dev/null ||
  echo "anna:$(openssl passwd -6 secret)" >"$LAB_DIR/accounts"

PEER_NS=
BG=()
cleanup() {
  for p in "${BG[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$PEER_NS" ]; then timeout 20 ip netns del "$PEER_NS" 2>/dev/null || true; fi
  lab_destroy
}
trap cleanup EXIT

start_portico() {  # start_portico [options]
  lab_stop_kit 2>/dev/null || true
  { exec 7>&-; } 2>/dev/null
  rm -f "$LAB_DIR/kit.in"
  lab_start_kit portico --drive C="$root" --accounts "$LAB_DIR/accounts" "$@"
  lab_wait_for 20 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; exit 1; }
}

# A namespace of its own for the misbehaving client, reached through the lab
# namespace (proxy ARP on both sides), so that it can be cut off whole.
PEER_SEQ=0
peer_up() {
  PEER_SEQ=$((PEER_SEQ + 1))
  PEER_NS="${LAB_NS}p$PEER_SEQ"
  local a="vs$$p${PEER_SEQ}a" b="vs$$p${PEER_SEQ}b"
  PEER_VETH=$a
  timeout 20 ip netns add "$PEER_NS"
  ip link add "$a" netns "$LAB_NS" type veth peer name "$b" netns "$PEER_NS"
  ip -n "$LAB_NS" link set "$a" up
  ip -n "$PEER_NS" link set lo up
  ip -n "$PEER_NS" addr add "$PEER_ADDR/32" dev "$b"
  ip -n "$PEER_NS" link set "$b" up
  ip -n "$PEER_NS" route add 128.128.1.0/24 dev "$b"
  ip -n "$LAB_NS" route add "$PEER_ADDR/32" dev "$a"
  ip netns exec "$LAB_NS" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.proxy_arp=1 \
    "net.ipv4.conf.$LAB_TAP.proxy_arp=1" "net.ipv4.conf.$a.proxy_arp=1"
  PEER_LINK=$b
}
peer_down() {
  ip -n "$LAB_NS" link del "$PEER_VETH" 2>/dev/null || true
  [ -n "$PEER_NS" ] && timeout 20 ip netns del "$PEER_NS" 2>/dev/null
  PEER_NS=
}
peer_cut() { ip -n "$PEER_NS" link set "$PEER_LINK" down; }

bg() {  # bg NS ROLE ARGS...: a misbehaving client in the background
  local ns=$1
  shift
  ip netns exec "$ns" /usr/bin/python3 "$client" "$@" >>"$LAB_DIR/bg.log" 2>&1 &
  BG+=($!)
}
bg_stop() {
  for p in "${BG[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BG[@]}"; do wait "$p" 2>/dev/null || true; done
  BG=()
}

good() { lab_exec /usr/bin/python3 "$client" good "$LAB_KIT_ADDR" 6 good.bin; }
greet() { lab_exec /usr/bin/python3 "$client" greet "$LAB_KIT_ADDR" 20; }

rows=()
row() {  # row LABEL JSON
  rows+=("$1|$2")
}

start_portico
echo "portico: $KIT_BIN/portico on a TAP; each case a fresh misbehaving client"
alone=$(good)
row "alone" "$alone"

bg "$LAB_NS" stopread "$LAB_KIT_ADDR" big.bin
sleep 2
row "(a) 16 MiB RETR, stops reading" "$(good)"
bg_stop

peer_up
mark="$LAB_DIR/vanish.mark"
bg "$PEER_NS" vanish "$LAB_KIT_ADDR" big.bin "$mark"
lab_wait_for 30 test -e "$mark" || echo "(b) the client did not start its transfer" >&2
peer_cut
row "(b) vanishes mid-transfer" "$(good)"
bg_stop
peer_down

peer_up
bg "$PEER_NS" synhole "$LAB_KIT_ADDR" "$HOLE_PORT"
sleep 2
row "(c) PORT to a port dropping SYNs" "$(good)"
bg_stop
peer_down

peer_up
bg "$PEER_NS" badpass "$LAB_KIT_ADDR"
sleep 1
row "(d) wrong passwords, again and again" "$(good)"
bg_stop
peer_down

lab_capture_start arp or icmp
bg "$LAB_NS" pingflood "$LAB_KIT_ADDR" "$LAB_TAP" 10
sleep 0.5
row "(g) pings from unknown senders, 10/s" "$(lab_exec /usr/bin/python3 "$client" good "$LAB_KIT_ADDR" 4 good.bin)"
bg_stop
lab_capture_stop || true
pings=$(tcpdump -r "$LAB_DIR/capture.pcap" -n 2>/dev/null | grep -c "ICMP echo request" || true)
asked=$(tcpdump -r "$LAB_DIR/capture.pcap" -n 2>/dev/null | grep -c "ARP, Request who-has .* tell $LAB_KIT_ADDR" || true)
echo "(g) $pings echo requests from unknown senders; portico asked ARP $asked times for them"

# (h): portico --dhcp; dnsmasq leases with T1 3 s and T2 6 s, then stops.
lab_stop_kit 2>/dev/null || true
{ exec 7>&-; } 2>/dev/null
rm -f "$LAB_DIR/kit.in"
ip netns exec "$LAB_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --interface="$LAB_TAP" \
  --bind-interfaces --user=root --dhcp-range=128.128.1.150,128.128.1.199,2m --dhcp-option=option:T1,3 \
  --dhcp-option=option:T2,6 --dhcp-leasefile="$LAB_DIR/leases" --pid-file="$LAB_DIR/dnsmasq.pid" \
  --no-resolv --no-hosts --port=0 --log-dhcp --log-facility=- >"$LAB_DIR/dnsmasq.log" 2>&1 &
DNSMASQ=$!
BG+=("$DNSMASQ")
lab_start_kit portico --dhcp --drive C="$root" --accounts "$LAB_DIR/accounts"
lab_wait_for 60 grep -q "DHCP lease: address" "$LAB_DIR/kit.log" || { echo "(h) no lease" >&2; exit 1; }
leased=$(sed -n 's/.*DHCP lease: address \([0-9.]*\),.*/\1/p' "$LAB_DIR/kit.log" | head -1)
lab_wait_for 20 lab_exec nc -z -w5 "$leased" 21 || { echo "(h) portico does not listen at $leased" >&2; exit 1; }
kill "$DNSMASQ" 2>/dev/null || true
wait "$DNSMASQ" 2>/dev/null || true
acks=$(grep -c "DHCPACK(" "$LAB_DIR/dnsmasq.log" || true)
lab_capture_start udp port 67
row "(h) DHCP renewal, server silent" "$(lab_exec /usr/bin/python3 "$client" good "$leased" 8 good.bin)"
lab_capture_stop || true
requests=$(tcpdump -r "$LAB_DIR/capture.pcap" -n 2>/dev/null | grep -c "BOOTP/DHCP, Request" || true)
echo "(h) leased $leased ($acks acknowledgement), dnsmasq stopped; $requests unanswered DHCP requests while the client ran"
start_portico

/usr/bin/python3 - "$alone" "${rows[@]}" <<'PY'
import json, sys
alone = json.loads(sys.argv[1])
def f(v, fmt):
    return "-" if v is None else fmt % v
print(f"{'well-behaved client':38} {'NOOP median':>12} {'NOOP max':>10} {'1 MiB RETR':>11} {'x alone':>8}")
worst_noop, worst_ratio = 0.0, 0.0
for r in sys.argv[2:]:
    label, j = r.split("|", 1)
    j = json.loads(j)
    ratio = j["retr_s"] / alone["retr_s"] if j.get("retr_s") and alone.get("retr_s") else None
    if j.get("noop_max_ms") is not None: worst_noop = max(worst_noop, j["noop_max_ms"])
    if ratio: worst_ratio = max(worst_ratio, ratio)
    note = ("  " + "; ".join(j["errors"])) if j["errors"] else ""
    print(f"{label:38} {f(j['noop_median_ms'], '%9.1f ms'):>12} {f(j['noop_max_ms'], '%7.1f ms'):>10} "
          f"{f(j['retr_s'], '%8.2f s'):>11} {f(ratio, '%7.2f'):>8}{note}")
print(f"worst NOOP {worst_noop:.1f} ms (target under 100 ms), worst RETR {worst_ratio:.2f} x alone (target 1.5)")
PY

# The idle sessions of (f) come from the lab's own address: room for them all.
start_portico --max-sessions-per-address 100
g_alone=$(greet)
bg "$LAB_NS" synflood "$LAB_KIT_ADDR" "$SILENT_ADDR" 10
sleep 3
g_flood=$(greet)
bg_stop
bg "$LAB_NS" idle "$LAB_KIT_ADDR" 45
lab_wait_for 30 grep -q "45 idle sessions" "$LAB_DIR/bg.log" || echo "(f) the idle sessions did not connect" >&2
g_idle=$(greet)
over=$(lab_exec /usr/bin/python3 "$client" beyond "$LAB_KIT_ADDR" 8)
bg_stop
: >"$LAB_DIR/bg.log"
start_portico --max-sessions 100 --max-sessions-per-address 100
bg "$LAB_NS" idle "$LAB_KIT_ADDR" 90
lab_wait_for 60 grep -q "90 idle sessions" "$LAB_DIR/bg.log" || echo "(f) the 90 idle sessions did not connect" >&2
g_idle90=$(greet)
bg_stop
cost=$(lab_exec /usr/bin/python3 "$client" passcost "$LAB_KIT_ADDR" 10)
noop=$(lab_exec /usr/bin/python3 "$client" good "$LAB_KIT_ADDR" 2 good.bin)

/usr/bin/python3 - "$g_alone" "$g_flood" "$g_idle" "$g_idle90" "$over" "$cost" "$noop" <<'PY'
import json, sys
a, fl, i45, i90, over, cost, noop = (json.loads(x) for x in sys.argv[1:])
print(f"{'connect to greeting (20 connections)':46} {'median':>10} {'max':>10}")
for label, j in (("alone", a), ("(e) a silent address sends 10 SYNs/s", fl),
                 ("(f) 45 idle sessions", i45), ("(f) 90 idle sessions, --max-sessions 100", i90)):
    print(f"{label:46} {j['median_ms']:7.1f} ms {j['max_ms']:7.1f} ms")
print(f"beyond the limit (--max-sessions 50; 45 idle sessions, then 8 more at once): {over['refused_421']} of "
      f"{over['tried']} got \"421 Too many connections.\"")
print(f"a PASS (crypt of the account's hash): median {cost['median_ms']:.1f} ms, max {cost['max_ms']:.1f} ms; "
      f"a NOOP alone: median {noop['noop_median_ms']:.1f} ms")
PY

# (i) and (j): one hostile address against a real user from another.
peer_role() {  # peer_role OUT ROLE ARGS...: a client in the peer's namespace, its JSON into $LAB_DIR/OUT
  local out=$1
  shift
  ip netns exec "$PEER_NS" /usr/bin/python3 "$client" "$@" >"$LAB_DIR/$out" 2>>"$LAB_DIR/bg.log" &
  ROLE_PID=$!
  BG+=("$ROLE_PID")
}
start_portico
peer_up
peer_role trickle.json trickle "$LAB_KIT_ADDR" 12 5
sleep 3
i_user=$(lab_exec /usr/bin/python3 "$client" user "$LAB_KIT_ADDR" 40)
kill -TERM "$ROLE_PID" 2>/dev/null || true
wait "$ROLE_PID" 2>/dev/null || true
BG=()
i_trickle=$(cat "$LAB_DIR/trickle.json")
peer_down

guessing() {  # guessing [portico options]: 50 guessers from the peer for 30 s beside the user; $j_user, $j_guess
  start_portico "$@"
  peer_up
  peer_role guessers.json guessers "$LAB_KIT_ADDR" 50 30
  sleep 1
  j_user=$(lab_exec /usr/bin/python3 "$client" user "$LAB_KIT_ADDR" 28)
  wait "$ROLE_PID" 2>/dev/null || true
  BG=()
  j_guess=$(cat "$LAB_DIR/guessers.json")
  peer_down
}
guessing
j8_user=$j_user j8_guess=$j_guess
guessing --max-sessions 100 --max-sessions-per-address 60

/usr/bin/python3 - "$i_user" "$i_trickle" "$j8_user" "$j8_guess" "$j_user" "$j_guess" <<'PY'
import json, sys
iu, it, j8u, j8g, ju, jg = (json.loads(x) for x in sys.argv[1:])
def ms(v):
    return "-" if v is None else "%.1f ms" % v
print(f"(i) one address holds its connections and trickles a byte into each every 5 s (tries 12): "
      f"{it['most_held']} held at most, {it['refused_421_address']} times \"421 Too many connections from your "
      f"address.\", {it['closed_421_login']} closed by the login deadline; the user from another address logged in "
      f"{iu['logins']} of {iu['tries']} tries (slowest {ms(iu['login_max_ms'])}), NOOP median {ms(iu['noop_median_ms'])}, "
      f"max {ms(iu['noop_max_ms'])} (target under 100 ms)" + ("; " + "; ".join(iu["errors"]) if iu["errors"] else ""))
for label, g, u in (("default limits: 8 of them let in at once", j8g, j8u),
                    ("--max-sessions 100 --max-sessions-per-address 60: all 50 in", jg, ju)):
    print(f"(j) {g['sessions']} parallel sessions from one address guess for {g['seconds']:.0f} s ({label}, "
          f"{g['refused_421']} connections refused): {g['guesses']} guesses answered, {g['per_second']:.2f} per "
          f"second (target under 2); the user from another address logged in {u['logins']} of {u['tries']} tries "
          f"(slowest {ms(u['login_max_ms'])}), NOOP max {ms(u['noop_max_ms'])}" +
          ("; " + "; ".join(u["errors"]) if u["errors"] else ""))
PY
