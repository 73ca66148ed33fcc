#!/usr/bin/env bash
# Ping round trip: the kernel pings the kit over a TAP device, beside, in the
# same run, the kernel pinging
#   - the kit with PC_LINK_RECEIVE=thread (every frame through the receive
#     thread and a wake-up of the main flow: the hand-off the idle call's own
#     read saves),
#   - another kernel through two TAP devices joined by bench_tap_relay (the
#     card's TAP code: a receive thread per device, one write per frame),
#     without and with --link-offload,
#   - another kernel over a veth pair.
# Median and 99th percentile of each. Everything happens inside namespaces
# made here (names carry the pid) and removed at the end. Needs root.
set -euo pipefail
count="${PING_COUNT:-200}"
interval="${PING_INTERVAL:-0.01}"
sizes="${PING_SIZES:-56 3000}"  # 3000: fragmented both ways

kitns="kitbench-ping-$$"
peerns="kitbench-peer-$$"
relayns="kitbench-relay-$$"
offlns="kitbench-offl-$$"
threadns="kitbench-thr-$$"
tap="kb$$"
tap2="kc$$"
log="$(mktemp /tmp/kitbench-ping.XXXXXX)"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  for ns in "$kitns" "$peerns" "$relayns" "$offlns" "$threadns"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f "$log" "$log".*
}
trap cleanup EXIT

# Median and 99th percentile of the time=... figures of ping's output, in ms.
stats() {
  grep -o 'time=[0-9.]*' | cut -d= -f2 | sort -g |
    awk '{v[NR] = $1} END {
      if (NR == 0) { print "n/a"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      p = int(NR * 0.99 + 0.999); if (p > NR) p = NR
      printf "median %.3f ms, p99 %.3f ms (%d replies)", m, v[p], NR }'
}
median_of() { sed -n 's/.*median \([0-9.]*\) ms.*/\1/p'; }

for ns in "$kitns" "$peerns" "$relayns" "$offlns" "$threadns"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done

# A kit responder (it answers on 128.128.1.217) on a TAP in namespace NS,
# host side 128.128.1.100/24; ENV for the responder.
start_kit() {  # start_kit NS TAP [ENV...]
  local ns=$1 t=$2
  shift 2
  ip -n "$ns" tuntap add dev "$t" mode tap
  ip -n "$ns" addr add 128.128.1.100/24 dev "$t"
  ip -n "$ns" link set "$t" up
  env "$@" ip netns exec "$ns" "$KIT_BIN/bench_ping_responder" --link "tap:$t" </dev/null >"$log.$t" 2>&1 &
  pids+=($!)
}
start_kit "$kitns" "$tap"
start_kit "$threadns" "$tap2" PC_LINK_RECEIVE=thread

# A relay path: both TAPs are made in the kit's namespace by the relay, one
# then moves to the far namespace.
start_relay() {  # start_relay NAMESPACE TAP_PREFIX NET [--link-offload]
  local ns=$1 t=$2 net=$3
  shift 3
  ip netns exec "$kitns" "$KIT_BIN/bench_tap_relay" "$@" "${t}a$$" "${t}b$$" >"$log.$t" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q relaying "$log.$t" && break; sleep 0.1; done
  grep -q relaying "$log.$t" || { cat "$log.$t" >&2; exit 1; }
  ip -n "$kitns" link set "${t}b$$" netns "$ns"
  ip -n "$kitns" addr add "$net.1/24" dev "${t}a$$"
  ip -n "$kitns" link set "${t}a$$" up
  ip -n "$ns" addr add "$net.2/24" dev "${t}b$$"
  ip -n "$ns" link set "${t}b$$" up
}
start_relay "$relayns" kr 10.222.0
start_relay "$offlns" ko 10.223.0 --link-offload

# The reference: a veth pair from the kit's namespace to a second one.
ip -n "$kitns" link add vb0 type veth peer name vb1 netns "$peerns"
ip -n "$kitns" addr add 128.128.2.100/24 dev vb0
ip -n "$peerns" addr add 128.128.2.217/24 dev vb1
ip -n "$kitns" link set vb0 up
ip -n "$peerns" link set vb1 up

answers() {  # answers NAMESPACE ADDRESS: waits up to 5 s for a reply
  for _ in $(seq 1 50); do
    if ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $2" >&2
  cat "$log".* >&2
  return 1
}
answers "$kitns" 128.128.1.217
answers "$threadns" 128.128.1.217
answers "$kitns" 10.222.0.2
answers "$kitns" 10.223.0.2
answers "$kitns" 128.128.2.217

for size in $sizes; do
  cmd="ping -c $count -i $interval -s $size -W 1"
  kit="$(ip netns exec "$kitns" $cmd 128.128.1.217 | stats || true)"
  thread="$(ip netns exec "$threadns" $cmd 128.128.1.217 | stats || true)"
  relay="$(ip netns exec "$kitns" $cmd 10.222.0.2 | stats || true)"
  offl="$(ip netns exec "$kitns" $cmd 10.223.0.2 | stats || true)"
  veth="$(ip netns exec "$kitns" $cmd 128.128.2.217 | stats || true)"
  printf 'ping RTT, %s echo requests of %s data bytes every %s s (%s):\n' "$count" "$size" "$interval" "$cmd"
  printf '  kernel -> kit over TAP:                        %s\n' "$kit"
  printf '  kernel -> kit, PC_LINK_RECEIVE=thread:         %s\n' "$thread"
  printf '  kernel -> TAP - bench_tap_relay - TAP -> kernel: %s\n' "$relay"
  printf '  the same, bench_tap_relay --link-offload:      %s\n' "$offl"
  printf '  kernel -> kernel over veth:                    %s\n' "$veth"
  k=$(median_of <<<"$kit")
  r=$(median_of <<<"$relay")
  t=$(median_of <<<"$thread")
  if [ -n "$k" ] && [ -n "$r" ] && [ -n "$t" ]; then
    awk -v k="$k" -v r="$r" -v t="$t" 'BEGIN {
      printf "  kit median %.2f of the relay path'"'"'s (target at most 0.50), %.2f of the thread hand-off'"'"'s\n", k / r, k / t }'
  fi
done
# The responders report what their receive path dropped when they end.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
pids=()
for t in "$tap" "$tap2"; do
  grep -F 'dropped by' "$log.$t" | sed "s/^/  ($t) /" || echo "  ($t: the responder reported no drop figures)"
done
