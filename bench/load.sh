#!/usr/bin/env bash
# Load figures of portico over a TAP in a lab namespace, each beside a
# reference FTP server from Debian (pyftpdlib, one Python process) run in the
# same namespace at the same time: idle CPU over 10 s, aggregate download
# throughput and per-client fairness (Jain's index, 1 = all equal) with 1, 5
# and 20 clients at once, CPU seconds per transferred MiB, peak memory; then
# the load run (a burst of connection attempts, silent clients, a client that
# stops reading, malformed commands) with portico's descriptors before and after;
# last, the 1, 5 and 20 clients again with portico's --tcp-window 65535, the
# aggregate beside one client's: larger files there (LOAD_WINDOWED_SIZE,
# default 8 MiB), since a windowed download of 1 MiB takes a few milliseconds
# and its time is mostly the commands and the data connection's set-up, and
# the median of three rounds of each.
# The reference serves over the namespace's own address, so its figures carry
# no TAP and no emulated card: they bound what the host allows.
# LOAD_SIZE: bytes per client download (default 1 MiB).
set -euo pipefail
. "$KIT_SRC/tests/lab/lib.sh"
size=${LOAD_SIZE:-1048576}
load="$KIT_SRC/tests/support/ftpload.py"
hz=$(getconf CLK_TCK)

lab_create loadbench
root="$LAB_DIR/root"
refroot="$LAB_DIR/ref"
mkdir -p "$root" "$refroot"
echo "anna:$(openssl passwd -6 secret)" >"$LAB_DIR/accounts"
# Every client of these runs comes from the lab's one address: portico's
# limit of sessions per address goes up to its limit of sessions.
lab_start_kit portico --drive C="$root" --accounts "$LAB_DIR/accounts" --max-sessions-per-address 50
lab_wait_for 20 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; exit 1; }

# The reference server: the test account, active mode, writes allowed, a
# thread per session.
cat >"$LAB_DIR/ref.py" <<'EOF'
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer
import logging
logging.disable(logging.CRITICAL)
auth = DummyAuthorizer()
auth.add_user("anna", "secret", sys.argv[1], perm="elradfmw")
FTPHandler.authorizer = auth
ThreadedFTPServer(("128.128.1.100", 2121), FTPHandler).serve_forever()
EOF
ip netns exec "$LAB_NS" /usr/bin/python3 "$LAB_DIR/ref.py" "$refroot" >"$LAB_DIR/ref.log" 2>&1 &
ref=$!
trap 'kill $ref 2>/dev/null; lab_destroy' EXIT
lab_wait_for 20 lab_exec nc -z -w5 "$LAB_HOST_ADDR" 2121 || { echo "reference does not listen" >&2; exit 1; }
sleep 2

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
secs() { awk -v t="$1" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}'; }

echo "portico: $KIT_BIN/portico on a TAP; reference: pyftpdlib $(/usr/bin/python3 -c 'import pyftpdlib; print(pyftpdlib.__ver__)' 2>/dev/null) in the same namespace"
echo "clock ticks per second: $hz; each client downloads $size bytes"

k0=$(cpu "$LAB_KIT_PID"); r0=$(cpu "$ref")
sleep 10
k1=$(cpu "$LAB_KIT_PID"); r1=$(cpu "$ref")
echo "idle CPU over 10 s: portico $(secs $((k1 - k0))) s, reference $(secs $((r1 - r0))) s"

run() {  # run SERVER CLIENTS [SIZE]: one JSON line
  if [ "$1" = kit ]; then
    lab_exec /usr/bin/python3 "$load" concurrency "$root" "$2" "${3:-$size}"
  else
    FTPLOAD_HOST=$LAB_HOST_ADDR FTPLOAD_PORT=2121 lab_exec /usr/bin/python3 "$load" concurrency "$refroot" "$2" "$size"
  fi
}

kcpu=0 rcpu=0 kbytes=0 rbytes=0
echo "(a client whose connection request is refused while the server's pending list is full tries again)"
printf '%-8s %26s %26s %10s\n' clients "portico KiB/s (fairness)" "reference KiB/s (fairness)" "ratio"
for n in 1 5 20; do
  a=$(cpu "$LAB_KIT_PID"); kj=$(run kit "$n"); b=$(cpu "$LAB_KIT_PID")
  c=$(cpu "$ref"); rj=$(run ref "$n"); d=$(cpu "$ref")
  kcpu=$((kcpu + b - a)); rcpu=$((rcpu + d - c))
  /usr/bin/python3 - "$n" "$kj" "$rj" <<'EOF'
import json, sys
n, k, r = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
def cell(x):
    bad = x["tried"] - x["complete"]
    note = f" {bad} not complete" if bad else ""
    if x.get("refused_then_tried_again"):
        note += f" {x['refused_then_tried_again']} refused+retried"
    return f"{x['aggregate_bytes_per_s'] / 1024:10.1f} ({x['jain']:.3f}){note}"
ratio = k["aggregate_bytes_per_s"] / r["aggregate_bytes_per_s"] if r["aggregate_bytes_per_s"] else 0
print(f"{n:<8} {cell(k):>26} {cell(r):>26} {ratio:10.4f}")
EOF
  kbytes=$((kbytes + n * size)); rbytes=$((rbytes + n * size))
done
awk -v kc="$kcpu" -v rc="$rcpu" -v kb="$kbytes" -v rb="$rbytes" -v hz="$hz" 'BEGIN {
  km = kb / 1048576; rm = rb / 1048576
  printf "CPU seconds per transferred MiB: portico %.3f, reference %.3f (%.2f MiB each)\n", kc / hz / km, rc / hz / rm, km }'
echo "peak memory (VmHWM): portico $(hwm "$LAB_KIT_PID") KiB, reference $(hwm "$ref") KiB"

before=$(ls "/proc/$LAB_KIT_PID/fd" | wc -l)
lj=$(lab_exec /usr/bin/python3 "$load" load "$root" 20 16384)
sleep 5  # sessions of the clients that just left end
after=$(ls "/proc/$LAB_KIT_PID/fd" | wc -l)
/usr/bin/python3 - "$lj" "$before" "$after" <<'EOF'
import json, sys
r, before, after = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
d, b, p = r["downloads"], r["burst"], r["probe"]
print(f"load run: 20 downloads at once: {d['complete']}/{d['tried']} complete, {d['corrupted']} corrupted, "
      f"{d.get('refused_then_tried_again', 0)} connects refused (pending list full) and tried again")
print(f"  100 connection attempts at once: {b['greeted']} connected, {b['refused']} refused (RST), "
      f"{b['reset']} reset, {b['hung']} hung")
for k, label in (("served_while_silent", "while 5 clients stay silent"),
                 ("served_while_stalled", "while a client stops reading"),
                 ("served_after_malformed", "after malformed and oversized commands")):
    print(f"  a client that behaves, {label}: {r[k]['complete']}/{r[k]['tried']} complete")
print(f"  malformed commands answered: {r['malformed']['answered']}/{r['malformed']['sent']}")
print(f"  NOOP client all along: {p['ok']} answered, {p['failed']} failed, slowest {p['worst_seconds']:.2f} s"
      + (f"; {'; '.join(p['errors'][:3])}" if p.get('errors') else ''))
print(f"  portico descriptors: {before} before, {after} after; verdict: {'ok' if r['ok'] else r['problems']}")
EOF

# The same clients against portico with windowed TCP.
lab_stop_kit || true
rm -f "$LAB_DIR/kit.in"
lab_start_kit portico --drive C="$root" --accounts "$LAB_DIR/accounts" --max-sessions-per-address 50 \
  --tcp-window 65535
lab_wait_for 20 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; exit 1; }
sleep 1
wsize=${LOAD_WINDOWED_SIZE:-8388608}
echo "portico --tcp-window 65535 (windowed TCP), each client downloads $wsize bytes, median of 3 rounds:"
printf '%-8s %26s %16s   %s\n' clients "portico KiB/s (fairness)" "of one client's" "rounds KiB/s"
echo 0 >"$LAB_DIR/one"
for n in 1 5 20; do
  runs=()
  for round in 1 2 3; do runs+=("$(run kit "$n" "$wsize")"); done
  /usr/bin/python3 - "$n" "$LAB_DIR/one" "${runs[@]}" <<'EOF'
import json, sys
n, path, runs = sys.argv[1], sys.argv[2], [json.loads(r) for r in sys.argv[3:]]
runs.sort(key=lambda k: k["aggregate_bytes_per_s"])
k = runs[len(runs) // 2]
rate = k["aggregate_bytes_per_s"]
one = float(open(path).read()) or rate
open(path, "w").write(str(one))
bad = sum(r["tried"] - r["complete"] for r in runs)
note = f" {bad} not complete" if bad else ""
rounds = " ".join(f"{r['aggregate_bytes_per_s'] / 1024:.0f}" for r in runs)
print(f"{n:<8} {rate / 1024:15.1f} ({k['jain']:.3f}){note} {rate / one if one else 0:16.2f}   {rounds}")
EOF
done

# Fifty clients at once, each downloading 8 MiB (LOAD_BUSY_SIZE), in the
# default mode and windowed, three rounds each, while one more client, logged
# in beforehand, sends a NOOP every half second: every transfer must complete
# byte-exact; the aggregate, Jain's index and the slowest NOOP answer. The
# windowed mode's one client alone, three rounds, for comparison.
bsize=${LOAD_BUSY_SIZE:-8388608}
busy() {  # busy CLIENTS: one JSON line
  lab_exec /usr/bin/python3 "$load" busy "$root" "$1" "$bsize"
}
echo "$((bsize / 1048576)) MiB per client, portico --max-sessions 100, a NOOP every 0.5 s from one more client:"
printf '%-9s %-7s %-6s %12s %8s %13s\n' mode clients round "KiB/s" Jain "worst NOOP"
for mode in default windowed; do
  lab_stop_kit || true
  rm -f "$LAB_DIR/kit.in"
  extra=()
  [ "$mode" = windowed ] && extra=(--tcp-window 65535)
  lab_start_kit portico --drive C="$root" --accounts "$LAB_DIR/accounts" --max-sessions 100 \
    --max-sessions-per-address 100 "${extra[@]}"
  lab_wait_for 20 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; exit 1; }
  sleep 1
  counts=50
  [ "$mode" = windowed ] && counts="1 50"
  for n in $counts; do
    for round in 1 2 3; do
      /usr/bin/python3 - "$mode" "$n" "$round" "$(busy "$n")" "$LAB_DIR/busy.jsonl" <<'EOF'
import json, sys
mode, n, round_, r = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
with open(sys.argv[5], "a") as rows:
    rows.write(json.dumps({"mode": mode, "clients": int(n), **r}) + "\n")
bad = r["tried"] - r["complete"]
note = f"  {bad} not complete (replies {' '.join(r['replies'])})" if bad else ""
if r["corrupted"]:
    note += f"  {r['corrupted']} CORRUPTED"
if r["noop_failed"]:
    note += "  the NOOP client failed"
print(f"{mode:<9} {n:<7} {round_:<6} {r['aggregate_bytes_per_s'] / 1024:12.0f} {r['jain']:8.3f} "
      f"{r['noop_worst_seconds'] * 1000:10.1f} ms{note}")
EOF
    done
  done
  # What portico's receive path dropped over the mode's rounds: the line it
  # writes at the stop.
  lab_stop_kit || true
  drops=$(tr -d '\r' <"$LAB_DIR/kit.log" | grep -ao 'frames dropped by the receive path: .*' | tail -1)
  echo "$mode: ${drops:-frames dropped by the receive path: (no line from portico)}"
done
# The busy runs against their targets: every transfer complete, the worst
# NOOP under 100 ms, the windowed 50 clients together at least as fast as one.
/usr/bin/python3 - "$LAB_DIR/busy.jsonl" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
runs50 = [r for r in rows if r["clients"] == 50]
tried = sum(r["tried"] for r in runs50)
incomplete = tried - sum(r["complete"] for r in runs50)
worst = max(r["noop_worst_seconds"] for r in rows) * 1000
print(f"50-client rounds: {tried} transfers, not complete {incomplete} (must be 0); "
      f"worst NOOP of the other client {worst:.1f} ms (target under 100 ms)")
def median(mode, n):
    rates = [r["aggregate_bytes_per_s"] for r in rows if r["mode"] == mode and r["clients"] == n]
    return statistics.median(rates) if rates else 0
one, fifty = median("windowed", 1), median("windowed", 50)
if one:
    print(f"windowed, 50 clients together over one client alone: {fifty / one:.2f}x "
          f"by the rounds' medians (target at least 1x)")
EOF
