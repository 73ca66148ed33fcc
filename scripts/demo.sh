#!/usr/bin/env bash
# make demo: portico serving a real FTP client. Creates a network namespace
# with a TAP device (host side 128.128.1.100/24), a demo root with a few
# files and an account with a random password, and runs portico --passive
# inside the namespace in the foreground. Another terminal then lists and
# fetches a file with curl (the line to use is printed). Esc or Ctrl-C stops
# portico; the namespace and the demo files are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
KIT_ADDR=128.128.1.217
HOST_ADDR=128.128.1.100

if [ "$(id -u)" -ne 0 ]; then
  echo "make demo needs root (it creates a network namespace): run  sudo make demo" >&2
  exit 1
fi
# The printed command needs root too: with sudo in front when the demo was
# started through sudo, as it is when root started it.
AS_ROOT=
if [ -n "${SUDO_USER:-}" ] && command -v sudo >/dev/null; then AS_ROOT="sudo "; fi
bash scripts/install-deps.sh
if [ ! -x build/bin/portico ]; then make release >/dev/null; fi
PORTICO=$SRC/build/bin/portico

# Namespaces of demos whose shell is gone are removed first.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^kitdemo-' || true); do
  pid=${ns#kitdemo-}
  kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
done

NS=kitdemo-$$
TAP=kd$$
DIR=$(mktemp -d /tmp/portico-demo.XXXXXX)
cleanup() {
  stty sane 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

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
printf '%s\n' "$PASSWORD" | "$PORTICO" --passwd demo >"$DIR/accounts"
chmod 600 "$DIR/accounts"
printf 'machine %s login demo password %s\n' "$KIT_ADDR" "$PASSWORD" >"$DIR/netrc"
chmod 600 "$DIR/netrc"

cat <<EOF

portico will serve $DIR/root as C:\\ at $KIT_ADDR, port 21, in namespace $NS.
Account: demo    password: $PASSWORD

From another terminal, list the root and fetch readme.txt:

  ${AS_ROOT}ip netns exec $NS curl --netrc-file $DIR/netrc ftp://$KIT_ADDR/ ftp://$KIT_ADDR/readme.txt

(or any FTP client inside the namespace, passive or active, for example
  ${AS_ROOT}ip netns exec $NS lftp -u demo $KIT_ADDR )
Press Esc (or Ctrl-C) here to stop portico.

EOF
# portico clears the screen when it starts: give time to copy the line above.
if [ -t 0 ]; then read -r -p "Press Enter to start portico... " _ || true; fi

cd "$DIR/work"
# Ctrl-C reaches portico as Esc; this shell waits for it to finish in order.
trap 'true' INT
status=0
ip netns exec "$NS" "$PORTICO" --link "tap:$TAP" --drive "C=$DIR/root" --accounts "$DIR/accounts" --passive ||
  status=$?
trap - INT
echo
echo "portico ended (exit status $status); removing namespace $NS."
exit "$status"
