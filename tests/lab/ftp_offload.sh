#!/bin/bash
# portico with --link-offload and a sliding window: curl downloads 16 MiB
# (passive mode) and uploads 4 MiB, both byte-exact, and a capture
# on the TAP shows the kit's data going to the kernel as large TCP segments
# (more than one frame's worth each, up to one IP datagram), as the link
# joins runs of frames that continue one another. Then the same with faults
# on the wire (--link-faults).
set -u
. "$KIT_SRC/tests/lab/lib.sh"
. "$KIT_SRC/tests/lab/ftpcheck.bash"

lab_create ftpoffload || exit 1
ROOT=$LAB_DIR/root
mkdir -p "$ROOT" "$LAB_DIR/work"
head -c 16777216 /dev/urandom >"$ROOT/big.bin"
head -c 4194304 /dev/urandom >"$LAB_DIR/up.bin"
PASSWORD=lab-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$PASSWORD" | "$PORTICO" --passwd anna >"$LAB_DIR/accounts" || fail "--passwd"
printf 'machine %s login anna password %s\n' "$LAB_KIT_ADDR" "$PASSWORD" >"$LAB_DIR/netrc"
chmod 600 "$LAB_DIR/netrc"

cd "$LAB_DIR/work" || exit 1
lab_start_kit portico --link-offload --tcp-window 65535 --passive --drive "C=$ROOT" --accounts "$LAB_DIR/accounts"
lab_wait_for 60 lab_exec nc -z -w1 "$LAB_KIT_ADDR" 21 || { cat "$LAB_DIR/kit.log"; fail "portico does not listen"; exit 1; }
# Headers are enough to see the segments' sizes.
lab_capture_start "tcp and src host $LAB_KIT_ADDR" || fail "the capture does not start"

URL=ftp://$LAB_KIT_ADDR
out=$(in_ns curl -sS --netrc-file "$LAB_DIR/netrc" -o "$LAB_DIR/got.bin" "$URL/big.bin" 2>&1)
ran $? "curl RETR" "$out"
same_file "$LAB_DIR/got.bin" "$ROOT/big.bin" "16 MiB RETR byte-exact"
out=$(in_ns curl -sS --netrc-file "$LAB_DIR/netrc" -T "$LAB_DIR/up.bin" "$URL/up.bin" 2>&1)
ran $? "curl STOR" "$out"
same_file "$ROOT/up.bin" "$LAB_DIR/up.bin" "4 MiB STOR byte-exact"
lab_capture_stop

# Frame lengths of the kit's data segments as the TAP saw them.
lengths=$(timeout 60 tcpdump -r "$LAB_DIR/capture.pcap" -n -e 2>/dev/null |
  sed -n 's/.*length \([0-9]*\): .*/\1/p')
large=$(printf '%s\n' "$lengths" | awk '$1 > 1514' | wc -l)
largest=$(printf '%s\n' "$lengths" | sort -n | tail -1)
frames=$(printf '%s\n' "$lengths" | awk '$1 == 1514' | wc -l)
echo "kit's segments on the TAP: $large larger than a frame (largest $largest bytes), $frames of one full frame"
if [ "$large" -gt 0 ]; then ok "the capture shows large segments"; else fail "no segment larger than a frame in the capture"; fi
if [ "${largest:-0}" -gt 60000 ] && [ "${largest:-0}" -le 65549 ]; then ok "segments up to one IP datagram"; else fail "largest segment $largest bytes"; fi

lab_stop_kit

# Faults act on the wire frames, before the link joins them: with frames
# lost, repeated and reordered both ways, transfers still arrive exact.
rm -f "$LAB_DIR/kit.in"
lab_start_kit portico --link-offload --link-faults drop=0.01,dup=0.01,reorder=0.01,seed=27 --tcp-window 65535 \
  --passive --drive "C=$ROOT" --accounts "$LAB_DIR/accounts"
lab_wait_for 60 lab_exec nc -z -w1 "$LAB_KIT_ADDR" 21 || { cat "$LAB_DIR/kit.log"; fail "portico does not listen"; exit 1; }
out=$(in_ns curl -sS --netrc-file "$LAB_DIR/netrc" -o "$LAB_DIR/faulty.bin" "$URL/up.bin" 2>&1)
ran $? "curl RETR with faults" "$out"
same_file "$LAB_DIR/faulty.bin" "$ROOT/up.bin" "4 MiB RETR byte-exact with faults on the wire"
out=$(in_ns curl -sS --netrc-file "$LAB_DIR/netrc" -T "$LAB_DIR/got.bin" "$URL/again.bin" 2>&1)
ran $? "curl STOR with faults" "$out"
same_file "$ROOT/again.bin" "$LAB_DIR/got.bin" "16 MiB STOR byte-exact with faults on the wire"
lab_stop_kit
exit $((FAILS > 0))
