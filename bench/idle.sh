#!/usr/bin/env bash
# CPU of an idle polling loop (Net_Work with nothing arriving), host clock:
# without a network card, and on a TAP device in a namespace made here (the
# idle call then also watches the TAP), with --link-offload. Needs root for
# the second; it is skipped otherwise.
set -euo pipefail
echo "without a card: $("$KIT_BIN/bench_idle_loop" 5 2>/dev/null)"
[ "$(id -u)" = 0 ] || { echo "on a TAP: skipped (needs root)"; exit 0; }
ns="kitbench-idle-$$"
tap="ki$$"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev "$tap" mode tap
ip -n "$ns" addr add 128.128.1.100/24 dev "$tap"
ip -n "$ns" link set "$tap" up
echo "on a TAP, --link-offload: $(ip netns exec "$ns" "$KIT_BIN/bench_idle_loop" --link "tap:$tap" --link-offload 5 2>/dev/null)"
