#!/bin/bash
# A TAP device another program holds is a failure at run time: every program
# says why on standard error and ends with exit code 1 (not the 2 of a
# refused command line). Needs root.
. "${KIT_SRC:?}/tests/lab/lib.sh"
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
lab_create busytap || exit 1
lab_start_kit wirepeek  # holds the lab's TAP until it is stopped
holds_tap() { ls -l "/proc/$LAB_KIT_PID/fd" 2>/dev/null | grep -q /dev/net/tun; }
lab_wait_for 20 holds_tap || fail "the first wirepeek did not open the TAP: $(cat "$LAB_DIR/kit.log")"
mkdir -p "$LAB_DIR/root"
for program in wirepeek tavrin "portico --drive C=$LAB_DIR/root" "session pktinfo" "client 128.128.1.100 7"; do
  set -- $program
  err=$(timeout 30 ip netns exec "$LAB_NS" "$KIT_BIN/$1" --link "tap:$LAB_TAP" "${@:2}" </dev/null 2>&1 >/dev/null)
  status=$?
  [ $status -eq 1 ] || fail "$program on a busy TAP: exit code $status, not 1 ($err)"
  echo "$err" | grep -q "^$1: .*$LAB_TAP" || fail "$program on a busy TAP: no reason naming the device: $err"
done
lab_stop_kit >/dev/null
[ $FAILS -eq 0 ] && echo "a busy TAP: every program ends with 1 and says why"
exit $FAILS
