#!/usr/bin/env bash
# Ping round trip: the kernel pings the kit over a TAP device, beside the
# kernel pinging another kernel stack over a veth pair, in the same run.
# Everything happens inside namespaces made here (names carry the pid) and
# removed at the end. Needs root.
set -euo pipefail
count="${PING_COUNT:-200}"
interval="${PING_INTERVAL:-0.01}"
sizes="${PING_SIZES:-56 3000}"  # 3000: fragmented both ways

kitns="kitbench-ping-$$"
peerns="kitbench-peer-$$"
tap="kb$$"
log="$(mktemp /tmp/kitbench-ping.XXXXXX)"
kit=""

cleanup() {
  [ -n "$kit" ] && kill "$kit" 2>/dev/null && wait "$kit" 2>/dev/null || true
  ip netns del "$kitns" 2>/dev/null || true
  ip netns del "$peerns" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

# Median of the time=... figures of ping's output, in ms.
median() {
  grep -o 'time=[0-9.]*' | cut -d= -f2 | sort -g |
    awk '{v[NR] = $1} END { if (NR == 0) { print "n/a"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m }'
}
replies() { grep -c 'time=' || true; }

ip netns add "$kitns"
ip netns add "$peerns"
ip -n "$kitns" link set lo up
ip -n "$peerns" link set lo up

# The kit on a TAP: host side 128.128.1.100/24, the kit 128.128.1.217.
ip -n "$kitns" tuntap add dev "$tap" mode tap
ip -n "$kitns" addr add 128.128.1.100/24 dev "$tap"
ip -n "$kitns" link set "$tap" up
ip netns exec "$kitns" "$KIT_BIN/bench_ping_responder" --link "tap:$tap" </dev/null >"$log" 2>&1 &
kit=$!

# The reference: a veth pair from the kit's namespace to a second one.
ip -n "$kitns" link add vb0 type veth peer name vb1 netns "$peerns"
ip -n "$kitns" addr add 128.128.2.100/24 dev vb0
ip -n "$peerns" addr add 128.128.2.217/24 dev vb1
ip -n "$kitns" link set vb0 up
ip -n "$peerns" link set vb1 up

ready=0
for _ in $(seq 1 50); do
  if ip netns exec "$kitns" ping -c 1 -W 1 128.128.1.217 >/dev/null 2>&1; then ready=1; break; fi
done
if [ "$ready" != 1 ]; then
  echo "the kit did not answer on 128.128.1.217" >&2
  cat "$log" >&2
  exit 1
fi
ip netns exec "$kitns" ping -c 3 -W 1 128.128.2.217 >/dev/null

for size in $sizes; do
  cmd="ping -c $count -i $interval -s $size -W 1"
  kit_out="$(ip netns exec "$kitns" $cmd 128.128.1.217 || true)"
  veth_out="$(ip netns exec "$kitns" $cmd 128.128.2.217 || true)"
  printf 'ping RTT median, %s echo requests of %s data bytes every %s s (%s):\n' "$count" "$size" "$interval" "$cmd"
  printf '  kernel -> kit over TAP:      %s ms (%s replies)\n' "$(median <<<"$kit_out")" "$(replies <<<"$kit_out")"
  printf '  kernel -> kernel over veth:  %s ms (%s replies)\n' "$(median <<<"$veth_out")" "$(replies <<<"$veth_out")"
done
# The responder reports what its receive path dropped when it ends.
kill "$kit" 2>/dev/null && wait "$kit" 2>/dev/null || true
kit=""
grep -F 'dropped by' "$log" | sed 's/^/  /' || echo "  (the responder reported no drop figures)"

