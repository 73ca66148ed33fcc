#!/usr/bin/env bash
# make demo: portico serving a real FTP client. Creates a network namespace
# with a TAP device (host side 128.128.1.100/24), a demo root with a few
# files and an account with a random password, and runs portico --passive
# inside the namespace in this terminal. Once it listens, the line to run in
# another terminal (curl lists the root and fetches a file) is printed below
# its start-up lines. Esc, Ctrl-C, SIGTERM or SIGHUP (the terminal closed)
# stop portico in order; then the namespace and the demo files (the netrc
# with the password too) are removed, whichever way the demo ends.
#
# KIT_BIN=DIR uses the programs in DIR as they are (the tests do): nothing is
# installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
KIT_ADDR=128.128.1.217
HOST_ADDR=128.128.1.100
STOP_WAIT_SECONDS=15  # for portico's stop in order, then it is killed

if [ "$(id -u)" -ne 0 ]; then
  echo "make demo needs root (it creates a network namespace): run  sudo make demo" >&2
  exit 1
fi
# The printed command needs root too: with sudo in front when the demo was
# started through sudo, as it is when root started it.
AS_ROOT=
if [ -n "${SUDO_USER:-}" ] && command -v sudo >/dev/null; then AS_ROOT="sudo "; fi
if [ -n "${KIT_BIN:-}" ]; then
  PORTICO=$KIT_BIN/portico
else
  bash scripts/install-deps.sh
  [ -x build/bin/portico ] || make programs >/dev/null
  PORTICO=$SRC/build/bin/portico
fi

# Namespaces of demos whose shell is gone are removed first.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^kitdemo-' || true); do
  pid=${ns#kitdemo-}
  kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
done

NS=kitdemo-$$
TAP=kd$$
DIR=$(mktemp -d /tmp/portico-demo.XXXXXX)
PORTICO_PID=
NOTICE_PID=

# portico first (in order, then by force), then the namespace and the files.
stop_portico() {
  [ -n "$PORTICO_PID" ] || return 0
  kill -TERM "$PORTICO_PID" 2>/dev/null || true
  for _ in $(seq $((STOP_WAIT_SECONDS * 10))); do
    kill -0 "$PORTICO_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$PORTICO_PID" 2>/dev/null || true
  wait "$PORTICO_PID" 2>/dev/null || true
  PORTICO_PID=
}
cleanup() {
  set +e  # every step runs, whatever one before it met
  trap - HUP INT TERM
  if [ -n "$NOTICE_PID" ]; then kill "$NOTICE_PID" 2>/dev/null || true; fi
  stop_portico
  stty sane 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$DIR"
}
# A signal to this script: cleanup (the EXIT trap), and the shell's code for it.
on_signal() {
  echo "demo: stopped by SIG$1; stopping portico and removing namespace $NS." >&2
  exit $((128 + $2))
}
trap cleanup EXIT
trap 'on_signal HUP 1' HUP
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM

ip netns add "$NS"
ip -n "$NS" link set lo up
ip netns exec "$NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true
ip -n "$NS" tuntap add dev "$TAP" mode tap
ip -n "$NS" addr add "$HOST_ADDR/24" dev "$TAP"
ip -n "$NS" link set "$TAP" up

# The served root, and a working directory outside it for the driver's handle file.
mkdir -p "$DIR/root/pub" "$DIR/work"
cat >"$DIR/root/readme.txt" <<'EOF'
Hello from portico, the FTP server of the DOS TCP/IP kit.
This file came to you over a TAP device, through the kit's packet driver,
IP, TCP and FTP server, running in an emulated PC.
EOF
printf 'a file in a subdirectory\r\n' >"$DIR/root/pub/notes.txt"
head -c 1048576 /dev/urandom >"$DIR/root/pub/random.bin"

PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12)
(umask 077 && printf '%s\n' "$PASSWORD" | "$PORTICO" --passwd demo >"$DIR/accounts")
(umask 077 && printf 'machine %s login demo password %s\n' "$KIT_ADDR" "$PASSWORD" >"$DIR/netrc")

# What to do, shown once portico listens: below its start-up lines, since
# portico clears the screen when it starts. Lines end in CR LF, as the
# terminal is in raw mode then.
notice() {
  # A ping, not a connection to port 21: that would be a session on the console.
  for _ in $(seq 300); do
    ip netns exec "$NS" ping -c 1 -W 1 "$KIT_ADDR" >/dev/null 2>&1 && break
    sleep 0.2
  done
  sleep 0.5  # the start-up summary comes right after the address is up
  sed 's/$/\r/' <<EOF

portico serves $DIR/root as C:\\ at $KIT_ADDR, port 21, in namespace $NS.
Account: demo    password: $PASSWORD

From another terminal, list the root and fetch readme.txt:

  ${AS_ROOT}ip netns exec $NS curl --netrc-file $DIR/netrc ftp://$KIT_ADDR/ ftp://$KIT_ADDR/readme.txt

(or any FTP client inside the namespace, passive or active, for example
  ${AS_ROOT}ip netns exec $NS lftp -u demo $KIT_ADDR )
Press Esc (or Ctrl-C) here to stop portico.

EOF
}

cd "$DIR/work"
echo "demo: starting portico in namespace $NS, serving $DIR/root"
# portico runs beside this shell, so that a signal to the shell is handled at
# once (a shell waiting for a command in the foreground handles it only after
# the command ends); it reads this terminal all the same.
ip netns exec "$NS" "$PORTICO" --link "tap:$TAP" --drive "C=$DIR/root" --accounts "$DIR/accounts" --passive <&0 &
PORTICO_PID=$!
notice &
NOTICE_PID=$!
status=0
wait "$PORTICO_PID" || status=$?
PORTICO_PID=
echo
echo "portico ended (exit status $status); removing namespace $NS."
exit "$status"
