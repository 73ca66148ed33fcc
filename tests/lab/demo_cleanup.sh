#!/bin/bash
# make demo's script (scripts/demo.sh) ends cleanly whatever stops it: after
# SIGTERM or SIGHUP to the script alone (what a closed terminal or a kill
# does) no namespace, no demo directory (with the netrc that holds the
# password) and no portico are left, and the exit code is the shell's for
# the signal. Every wait is bounded. Needs root.
SRC=${KIT_SRC:?}
export KIT_BIN=${KIT_BIN:?}
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
[ "$(id -u)" = 0 ] || { echo "demo_cleanup.sh needs root" >&2; exit 1; }

OUT=$(mktemp /tmp/kitdemo-test.XXXXXX)
DEMO_PID=
trap '[ -n "$DEMO_PID" ] && kill -KILL "$DEMO_PID" 2>/dev/null; rm -f "$OUT"' EXIT

# wait_until SECONDS COMMAND...: polls every 0.1 s.
wait_until() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
listening() { grep -q "portico serves" "$OUT"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

for sig in TERM HUP; do
  : >"$OUT"
  bash "$SRC/scripts/demo.sh" </dev/null >"$OUT" 2>&1 &
  DEMO_PID=$!
  if ! wait_until 60 listening; then
    fail "SIG$sig: the demo did not get to listening: $(cat "$OUT")"
    kill -KILL "$DEMO_PID"
    continue
  fi
  ns=kitdemo-$DEMO_PID
  dir=$(sed -n 's/^portico serves \(.*\)\/root as .*/\1/p' "$OUT" | head -1)
  portico=$(ps -o pid=,comm= --ppid "$DEMO_PID" | awk '$2 == "portico" {print $1}')
  [ -n "$portico" ] || fail "SIG$sig: no portico under the demo: $(ps -o pid=,comm= --ppid "$DEMO_PID")"
  [ -d "$dir" ] && [ -f "$dir/netrc" ] || fail "SIG$sig: no demo directory '$dir' with its netrc"
  ip netns list | grep -qw "$ns" || fail "SIG$sig: no namespace $ns while it runs"

  kill "-$sig" "$DEMO_PID"
  wait_until 30 gone "$DEMO_PID" || fail "SIG$sig: the demo still runs after 30 s"
  wait "$DEMO_PID"
  status=$?
  want=$((128 + $(kill -l "$sig")))
  [ "$status" = "$want" ] || fail "SIG$sig: exit code $status, not $want"
  [ -z "$portico" ] || gone "$portico" || fail "SIG$sig: portico $portico still runs"
  ip netns list | grep -qw "$ns" && fail "SIG$sig: namespace $ns left behind"
  [ -n "$dir" ] && [ -e "$dir" ] && fail "SIG$sig: $dir left behind"
  DEMO_PID=
  [ $FAILS -eq 0 ] && echo "SIG$sig: namespace, directory and portico gone, exit code $status"
done
exit $FAILS
