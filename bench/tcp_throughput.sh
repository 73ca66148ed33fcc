#!/usr/bin/env bash
# TCP throughput between the kit and the Linux kernel over a TAP in a lab
# namespace: 4 MiB each way, beside the stop-and-wait bound (536 bytes per
# round trip) with the round trip measured in the same run.
# TCP_BENCH_BYTES overrides the size of each transfer.
set -euo pipefail
. "$KIT_SRC/tests/lab/lib.sh"
lab_create tcpbench
bytes=${TCP_BENCH_BYTES:-$((4 * 1024 * 1024))}
peer="$KIT_SRC/tests/support/tcp_peer.py"
lab_exec /usr/bin/python3 "$peer" sink 6001 "$LAB_DIR/sink.json" >"$LAB_DIR/sink.log" 2>&1 &
lab_exec /usr/bin/python3 "$peer" source 6002 "$bytes" "$LAB_DIR/source.json" >"$LAB_DIR/source.log" 2>&1 &
lab_wait_for 10 test -e "$LAB_DIR/sink.json.ready"
lab_wait_for 10 test -e "$LAB_DIR/source.json.ready"
echo "kit: $KIT_BIN/bench_tcp_throughput, peer: Linux $(uname -r) TCP (python sockets) in a namespace over a TAP"
timeout 800 ip netns exec "$LAB_NS" "$KIT_BIN/bench_tcp_throughput" --link "tap:$LAB_TAP" \
  "$LAB_HOST_ADDR" 6001 6002 "$bytes" 2>"$LAB_DIR/kit.err" || { cat "$LAB_DIR/kit.err" >&2; exit 1; }
lab_wait_for 10 test -e "$LAB_DIR/sink.json"
/usr/bin/python3 - "$LAB_DIR/sink.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
rate = s["received"] / s["seconds"] if s.get("seconds") else 0
print("kit -> kernel as the Linux receiver counted it: %d bytes in %.2f s, %.0f bytes/s"
      % (s["received"], s["seconds"], rate))
EOF
