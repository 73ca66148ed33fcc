#!/usr/bin/env bash
# The FTP server beside a reference server from Debian (pyftpdlib) in the same
# run: RETR and STOR throughput of a 16 MiB file, the median NOOP round trip,
# the server process's CPU while idle and its peak memory. portico runs on the
# lab's TAP in its default mode and with --tcp-window 65535 (the sliding
# window), each once as the card starts by default and once with
# --link-offload (the TAP offers Linux segmentation and checksum offload);
# pyftpdlib runs in a peer namespace reached over a veth pair; the client
# (Python ftplib, active mode) runs in the lab namespace for all of them. The
# link's own limit: pyftpdlib again, in a namespace reached through two TAP
# devices joined by bench_tap_relay (the card's TAP code, a thread and one
# write per frame), kernel to kernel through the same TAP path the kit uses,
# without and with offloads. Each transfer runs FTP_BENCH_ROUNDS times
# (default 3) in one session and its median counts; the report ends with the
# windowed mode's gain over the default mode on the same link and how close
# it comes to that link's limit. FTP_BENCH_BYTES overrides the file size.
#
# The link's own costs besides: kit-thr is the default mode with
# PC_LINK_RECEIVE=thread (every frame through the receive thread and a
# wake-up of the main flow, as before the idle call read the TAP itself), so
# the gain of the shorter round trip shows; and for the windowed modes and
# pyftpdlib, a session of FTP_BENCH_COST_ROUNDS RETRs alone (default 8) gives
# the server's CPU seconds per MiB (/proc/PID/task/*/schedstat, all threads)
# and its system calls per MiB (perf stat, raw_syscalls:sys_enter, all
# threads; "n/a" without perf).
set -euo pipefail
. "$KIT_SRC/tests/lab/lib.sh"
bytes=${FTP_BENCH_BYTES:-$((16 * 1024 * 1024))}
rounds=${FTP_BENCH_ROUNDS:-3}
cost_rounds=${FTP_BENCH_COST_ROUNDS:-8}
noops=200
idle_seconds=5
lab_create ftpbench
PEER_NS="${LAB_NS}-ref"
PEER_ADDR=10.217.0.2
LOCAL_ADDR=10.217.0.1
VETH="kv$$"
LINK_NS="${LAB_NS}-link"
LINK_ADDR=10.218.0.2
LINK_LOCAL=10.218.0.1
OFFL_NS="${LAB_NS}-offl"
OFFL_ADDR=10.219.0.2
OFFL_LOCAL=10.219.0.1
RELAY_PIDS=()
# Every step on its own: a relay that already ended must not keep the
# namespaces after it from going (the trap runs under errexit).
cleanup_peer() {
  local pid ns
  for pid in "${RELAY_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in "$PEER_NS" "$LINK_NS" "$OFFL_NS"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap 'cleanup_peer; lab_destroy' EXIT
ip netns add "$PEER_NS"
ip -n "$PEER_NS" link set lo up
ip link add "$VETH" netns "$LAB_NS" type veth peer name "${VETH}r" netns "$PEER_NS"
ip -n "$LAB_NS" addr add "$LOCAL_ADDR/24" dev "$VETH"
ip -n "$LAB_NS" link set "$VETH" up
ip -n "$PEER_NS" addr add "$PEER_ADDR/24" dev "${VETH}r"
ip -n "$PEER_NS" link set "${VETH}r" up

export FTP_BENCH_PASSWORD="bench-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
# A relay path: both TAPs are made in the lab namespace by the relay, one
# then moves to the relay's namespace (its descriptor stays with the relay).
start_relay() {  # start_relay NAMESPACE TAP_PREFIX LOCAL_ADDR PEER_ADDR [--link-offload]
  local ns=$1 tap=$2 local_addr=$3 peer_addr=$4
  shift 4
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$LAB_NS" "$KIT_BIN/bench_tap_relay" "$@" "${tap}a$$" "${tap}b$$" >"$LAB_DIR/$tap.log" 2>&1 &
  RELAY_PIDS+=($!)
  lab_wait_for 20 grep -q relaying "$LAB_DIR/$tap.log" || { cat "$LAB_DIR/$tap.log" >&2; exit 1; }
  ip -n "$LAB_NS" link set "${tap}b$$" netns "$ns"
  ip -n "$LAB_NS" addr add "$local_addr/24" dev "${tap}a$$"
  ip -n "$LAB_NS" link set "${tap}a$$" up
  ip -n "$ns" addr add "$peer_addr/24" dev "${tap}b$$"
  ip -n "$ns" link set "${tap}b$$" up
}
start_relay "$LINK_NS" rl "$LINK_LOCAL" "$LINK_ADDR"
start_relay "$OFFL_NS" ro "$OFFL_LOCAL" "$OFFL_ADDR" --link-offload

sides="kit kit-thr kit-win kit-off kit-win-off ref link link-off"
for side in $sides; do
  mkdir -p "$LAB_DIR/$side/root"
  head -c "$bytes" /dev/urandom >"$LAB_DIR/$side/root/bench.bin"
done
printf '%s\n' "$FTP_BENCH_PASSWORD" | "$KIT_BIN/portico" --passwd bench >"$LAB_DIR/accounts" 2>/dev/null

# CPU seconds (user + system) of a process, and its peak resident memory in KiB.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

measure() {  # measure NAME PID ADDRESS USER
  local name=$1 pid=$2 addr=$3 user=$4 c0 c1 result
  c0=$(cpu_seconds "$pid")
  sleep "$idle_seconds"
  c1=$(cpu_seconds "$pid")
  result=$(timeout 600 ip netns exec "$LAB_NS" /usr/bin/python3 "$KIT_SRC/bench/ftp_client.py" "$addr" "$user" \
    "$bytes" "$noops" "$rounds")
  local want got_up
  want=$(sha256sum <"$LAB_DIR/$name/root/bench.bin" | cut -d' ' -f1)
  got_up=$(sha256sum <"$LAB_DIR/$name/root/upload.bin" | cut -d' ' -f1)
  /usr/bin/python3 - "$name" "$result" "$c0" "$c1" "$idle_seconds" "$(peak_kib "$pid")" "$want" "$got_up" "$bytes" "$LAB_DIR/rates" <<'PY'
import json, sys
name, r, c0, c1, idle, peak, want, up, size, rates = sys.argv[1:]
r = json.loads(r)
mib = int(size) / 1048576
ok = "byte-exact" if r["retr_sha256"] == want and r["stor_sha256"] == up else "MISMATCH"
print("%-11s RETR %6.2f MiB/s  STOR %6.2f MiB/s  NOOP median %7.3f ms  idle CPU %5.2f %%  peak RSS %7.1f MiB  (%s)" % (
    name, mib / r["retr_s"], mib / r["stor_s"], r["noop_median_ms"],
    (float(c1) - float(c0)) / float(idle) * 100, int(peak) / 1024, ok))
print("            rounds: RETR %s, STOR %s MiB/s" % (
    " ".join("%.1f" % (mib / t) for t in r["retr_runs_s"]), " ".join("%.1f" % (mib / t) for t in r["stor_runs_s"])))
with open(rates, "a") as f:  # for the summary
    f.write("%s %f %f\n" % (name, mib / r["retr_s"], mib / r["stor_s"]))
PY
}

start_portico() {  # start_portico ROOT [OPTION...]
  local root=$1
  shift
  rm -f "$LAB_DIR/kit.in"
  lab_start_kit portico --drive "C=$LAB_DIR/$root/root" --accounts "$LAB_DIR/accounts" "$@"
  lab_wait_for 20 lab_exec nc -z -w1 "$LAB_KIT_ADDR" 21 || { cat "$LAB_DIR/kit.log" >&2; exit 1; }
}

# cost NAME PID ADDRESS: RETRs alone ($cost_rounds of them, one session,
# counted from after the login), the server's CPU seconds and system calls
# per MiB.
cost() {
  local name=$1 pid=$2 addr=$3
  timeout 600 ip netns exec "$LAB_NS" /usr/bin/python3 - "$name" "$pid" "$addr" "$cost_rounds" "$bytes" "$LAB_DIR" <<'PY'
import ftplib, os, shutil, signal, subprocess, sys, time
name, pid, addr, rounds, size, lab = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
def cpu():
    # Nanoseconds on a CPU of every thread (the scheduler's own count; the
    # tick-sampled utime/stime are too coarse for a reference this fast).
    total = 0
    for task in os.listdir("/proc/%s/task" % pid):
        try:
            total += int(open("/proc/%s/task/%s/schedstat" % (pid, task)).read().split()[0])
        except OSError:
            pass
    return total / 1e9
ftp = ftplib.FTP()
ftp.connect(addr, 21, timeout=120)
ftp.set_pasv(False)
ftp.login("bench", os.environ["FTP_BENCH_PASSWORD"])
ftp.voidcmd("TYPE I")
out = os.path.join(lab, "perf." + name)
perf = None
if shutil.which("perf"):
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", pid, "-o", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached to every thread before the first RETR
c0 = cpu()
for _ in range(rounds):
    ftp.retrbinary("RETR bench.bin", lambda chunk: None, blocksize=65536)
c1 = cpu()
calls = None
if perf:
    perf.send_signal(signal.SIGINT)
    perf.wait(timeout=30)
    for line in open(out):
        if "raw_syscalls" in line and line.split(",")[0].isdigit():
            calls = int(line.split(",")[0])
ftp.quit()
mib = size * rounds / 1048576
per = "%.0f" % (calls / mib) if calls is not None else "n/a"
print("%-11s RETR cost: CPU %.5f s per MiB, %s system calls per MiB (%d x %d MiB, from after the login)" % (
    name, (c1 - c0) / mib, per, rounds, size // 1048576))
with open(os.path.join(lab, "costs"), "a") as f:
    f.write("%s %f %s\n" % (name, (c1 - c0) / mib, per))
PY
}

cd "$LAB_DIR"
ip netns exec "$PEER_NS" /usr/bin/python3 "$KIT_SRC/bench/ftp_reference_server.py" "$PEER_ADDR" "$LAB_DIR/ref/root" \
  >"$LAB_DIR/ref.log" 2>&1 &
REF_PID=$!
lab_wait_for 20 lab_exec nc -z -w1 "$PEER_ADDR" 21 || { cat "$LAB_DIR/ref.log" >&2; exit 1; }
start_reference() {  # start_reference NAMESPACE ADDRESS ROOT: prints the server's pid
  ip netns exec "$1" /usr/bin/python3 "$KIT_SRC/bench/ftp_reference_server.py" "$2" "$LAB_DIR/$3/root" \
    >"$LAB_DIR/$3.log" 2>&1 &
  echo $!
}
LINK_PID=$(start_reference "$LINK_NS" "$LINK_ADDR" link)
OFFL_PID=$(start_reference "$OFFL_NS" "$OFFL_ADDR" link-off)
lab_wait_for 20 lab_exec nc -z -w1 "$LINK_ADDR" 21 || { cat "$LAB_DIR/link.log" >&2; exit 1; }
lab_wait_for 20 lab_exec nc -z -w1 "$OFFL_ADDR" 21 || { cat "$LAB_DIR/link-off.log" >&2; exit 1; }

echo "file $((bytes / 1048576)) MiB, $noops NOOPs, idle CPU over ${idle_seconds} s, median of $rounds rounds; client: Python ftplib, active mode"
echo "kit:         $KIT_BIN/portico over a TAP (the kit's own TCP: one 536-byte piece in flight, window 1072)"
echo "kit-thr:     the same with PC_LINK_RECEIVE=thread (frames through the receive thread only, as before)"
echo "kit-win:     the same with --tcp-window 65535 (sliding window, MSS 1460, congestion control)"
echo "kit-off, kit-win-off: the same two with --link-offload (Linux hands the TAP large segments, the link cuts them)"
echo "ref:         pyftpdlib $(/usr/bin/python3 -c 'import pyftpdlib; print(pyftpdlib.__ver__)'): Linux TCP over a veth pair into a peer namespace"
echo "link:        pyftpdlib, Linux TCP through TAP - bench_tap_relay - TAP (the link's own limit)"
echo "link-off:    the same with offloads on both TAPs (bench_tap_relay --link-offload)"
rm -f "$LAB_DIR/rates" "$LAB_DIR/costs"
for mode in kit kit-thr kit-win kit-off kit-win-off; do
  opts=()
  case $mode in *win*) opts+=(--tcp-window 65535) ;; esac
  case $mode in *off) opts+=(--link-offload) ;; esac
  export PC_LINK_RECEIVE=exclusive
  [ "$mode" = kit-thr ] && PC_LINK_RECEIVE=thread
  start_portico "$mode" "${opts[@]}"
  measure "$mode" "$LAB_KIT_PID" "$LAB_KIT_ADDR" bench
  case $mode in *win*) cost "$mode" "$LAB_KIT_PID" "$LAB_KIT_ADDR" ;; esac
  lab_stop_kit || true
done
unset PC_LINK_RECEIVE
measure ref "$REF_PID" "$PEER_ADDR" bench
cost ref "$REF_PID" "$PEER_ADDR"
measure link "$LINK_PID" "$LINK_ADDR" bench
measure link-off "$OFFL_PID" "$OFFL_ADDR" bench
kill "$REF_PID" "$LINK_PID" "$OFFL_PID" 2>/dev/null || true
/usr/bin/python3 - "$LAB_DIR/rates" "$LAB_DIR/costs" <<'PY'
import sys
rates, costs = {}, {}
for line in open(sys.argv[1]):
    name, retr, stor = line.split()
    rates[name] = (float(retr), float(stor))
for line in open(sys.argv[2]):
    name, cpu, calls = line.split()
    costs[name] = (float(cpu), calls)
def gain(win, base, link):
    w, b, l = rates[win], rates[base], rates[link]
    print("%-11s over %-7s: RETR %5.1fx, STOR %5.1fx (target 10x); of %s: RETR %3.0f %%, STOR %3.0f %%" % (
        win, base, w[0] / b[0], w[1] / b[1], link, 100 * w[0] / l[0], 100 * w[1] / l[1]))
gain("kit-win", "kit", "link")
gain("kit-win-off", "kit-off", "link-off")
w, l, k, t = rates["kit-win-off"], rates["link"], rates["kit"], rates["kit-thr"]
print("kit-win-off of the per-frame relay (link): RETR %.2fx, STOR %.2fx (target at least 1.5x)" % (w[0] / l[0], w[1] / l[1]))
c, r = costs["kit-win-off"], costs["ref"]
print("kit-win-off RETR: CPU per MiB %.1fx pyftpdlib's (target at most 4x), %s system calls per MiB (target under 100)" % (
    c[0] / r[0], c[1]))
print("kit (stop-and-wait) over kit-thr, the round trip without the thread hand-off: RETR %.2fx, STOR %.2fx" % (
    k[0] / t[0], k[1] / t[1]))
PY
