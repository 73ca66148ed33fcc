#!/bin/bash
# Lab helpers for script tests: a network namespace of its own with a TAP
# device whose host side is 128.128.1.100/24, a kit program run inside it on
# that TAP, every wait bounded, everything removed at exit. Needs root.
#
#   . "$KIT_SRC/tests/lab/lib.sh"
#   lab_create ftp                    # sets LAB_NS, LAB_TAP, LAB_DIR (scratch dir); cleanup on EXIT
#   lab_start_kit portico --drive C="$LAB_DIR/root"
#                                     # $KIT_BIN/portico --link tap:$LAB_TAP ... inside the namespace;
#                                     # sets LAB_KIT_PID; output in $LAB_DIR/kit.log; keys from a
#                                     # FIFO that stays open (lab_keys "text" types them)
#   lab_wait_for 10 lab_exec nc -z -w1 128.128.1.217 21   # poll a command until it succeeds
#   lab_exec curl -s ftp://128.128.1.217/    # any peer command, inside the namespace
#   lab_keys $'\e'                    # Esc: the program shuts down in order
#   lab_wait_kit 10                   # bounded wait; returns the program's exit status
#   lab_stop_kit                      # SIGTERM (arrives as Esc), bounded wait, then SIGKILL
#   lab_capture_start arp / lab_capture_stop   # tcpdump on the TAP into $LAB_DIR/capture.pcap
# lab_destroy runs by itself at exit (also after a failure); a script that sets
# its own EXIT trap must call lab_destroy from it.
#
# Run directly, this file checks itself: it creates a lab and removes it again.

LAB_HOST_ADDR=128.128.1.100
LAB_KIT_ADDR=128.128.1.217
LAB_NS=
LAB_TAP=
LAB_DIR=
LAB_KIT_PID=
LAB_CAPTURE_PID=
LAB_SEQ=${LAB_SEQ:-0}

lab_log() { echo "lab: $*" >&2; }

# Removes labs (namespaces and scratch directories) left by processes that no longer exist.
lab_sweep() {
  local ns pid dir
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^kitlab-'); do
    pid=$(echo "$ns" | awk -F- '{print $(NF-1)}')
    # Its owner may remove it at the same moment: a del that finds nothing is
    # no failure (under set -e it would end the caller without a word).
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && { timeout 20 ip netns del "$ns" 2>/dev/null || true; }
  done
  for dir in /tmp/kitlab-*; do
    [ -d "$dir" ] || continue
    pid=$(basename "$dir" | sed 's/\.[^.]*$//' | awk -F- '{print $(NF-1)}')
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && { rm -rf "$dir" 2>/dev/null || true; }
  done
  return 0
}

lab_create() {
  local tag=${1:-lab}
  tag=$(echo "$tag" | tr -cd 'a-zA-Z0-9' | tr 'A-Z' 'a-z' | cut -c1-20)
  [ "$(id -u)" = 0 ] || { lab_log "lab scripts need root"; return 1; }
  lab_sweep
  LAB_SEQ=$((LAB_SEQ + 1))
  LAB_NS="kitlab-${tag:-lab}-$$-$LAB_SEQ"
  LAB_TAP="kt$$s$LAB_SEQ"
  LAB_DIR=$(mktemp -d "/tmp/$LAB_NS.XXXXXX")
  trap lab_destroy EXIT
  timeout 20 ip netns add "$LAB_NS" || { lab_log "cannot create namespace $LAB_NS"; return 1; }
  timeout 20 ip -n "$LAB_NS" link set lo up &&
    { timeout 20 ip netns exec "$LAB_NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true; } &&
    timeout 20 ip -n "$LAB_NS" tuntap add dev "$LAB_TAP" mode tap &&
    timeout 20 ip -n "$LAB_NS" addr add "$LAB_HOST_ADDR/24" dev "$LAB_TAP" &&
    timeout 20 ip -n "$LAB_NS" link set "$LAB_TAP" up ||
    { lab_log "cannot set up $LAB_TAP in $LAB_NS"; return 1; }
}

lab_exec() { ip netns exec "$LAB_NS" "$@"; }

lab_start_kit() {
  local program=$1
  shift
  mkfifo "$LAB_DIR/kit.in"
  # The FIFO stays open on fd 7, so the program sees no end of input until lab_destroy.
  ip netns exec "$LAB_NS" "$KIT_BIN/$program" --link "tap:$LAB_TAP" "$@" <"$LAB_DIR/kit.in" \
    >"$LAB_DIR/kit.log" 2>&1 &
  LAB_KIT_PID=$!
  exec 7>"$LAB_DIR/kit.in"
}

lab_keys() { printf '%s' "$1" >&7; }

# lab_wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
lab_wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# lab_wait_kit SECONDS: waits for the kit program to end; its exit status, or 124 on time-out.
lab_wait_kit() {
  local end=$((SECONDS + ${1:-10}))
  [ -n "$LAB_KIT_PID" ] || return 0
  while kill -0 "$LAB_KIT_PID" 2>/dev/null; do
    [ $SECONDS -ge $end ] && return 124
    sleep 0.05
  done
  local status=0
  wait "$LAB_KIT_PID" || status=$?
  LAB_KIT_PID=
  return $status
}

lab_stop_kit() {
  [ -n "$LAB_KIT_PID" ] || return 0
  kill -TERM "$LAB_KIT_PID" 2>/dev/null
  local status=0
  lab_wait_kit 10 || status=$?
  if [ $status = 124 ]; then
    kill -KILL "$LAB_KIT_PID" 2>/dev/null
    wait "$LAB_KIT_PID" 2>/dev/null
    LAB_KIT_PID=
  fi
  return $status
}

# lab_capture_start [FILTER]: tcpdump on the TAP into $LAB_DIR/capture.pcap, once listening.
lab_capture_start() {
  ip netns exec "$LAB_NS" tcpdump -i "$LAB_TAP" -U --immediate-mode -n -s 65535 -w "$LAB_DIR/capture.pcap" "$@" \
    >"$LAB_DIR/capture.log" 2>&1 &
  LAB_CAPTURE_PID=$!
  lab_wait_for 10 grep -q "listening on" "$LAB_DIR/capture.log"
}

lab_capture_stop() {
  [ -n "$LAB_CAPTURE_PID" ] || return 0
  sleep 0.2
  kill -TERM "$LAB_CAPTURE_PID" 2>/dev/null
  local end=$((SECONDS + 5))
  while kill -0 "$LAB_CAPTURE_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.05; done
  kill -KILL "$LAB_CAPTURE_PID" 2>/dev/null
  wait "$LAB_CAPTURE_PID" 2>/dev/null
  LAB_CAPTURE_PID=
}

lab_destroy() {
  lab_capture_stop
  { exec 7>&-; } 2>/dev/null
  lab_stop_kit
  [ -n "$LAB_NS" ] && timeout 20 ip netns del "$LAB_NS" 2>/dev/null
  LAB_NS=
  [ -n "$LAB_DIR" ] && rm -rf "$LAB_DIR"
  LAB_DIR=
  return 0
}

# Self-check when run directly: the lab comes up with its address and goes away.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -e
  trap 'echo "lab self-check failed at line $LINENO" >&2' ERR
  lab_create selfcheck
  ns=$LAB_NS
  ip -n "$LAB_NS" addr show "$LAB_TAP" | grep -q "inet $LAB_HOST_ADDR/24"
  lab_exec ping -c1 -W5 "$LAB_HOST_ADDR" >/dev/null
  lab_destroy
  trap - EXIT
  if ip netns list | grep -q "^$ns\b"; then echo "lab namespace $ns was left behind" >&2; exit 1; fi
  echo "lab helpers: ok"
fi
