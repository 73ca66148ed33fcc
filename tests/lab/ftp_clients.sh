#!/bin/bash
# portico and the FTP clients people already have, in active mode over TAP in
# a lab namespace: curl (-P -, with EPRT falling back to PORT, and with
# --disable-eprt), lftp (ftp:passive-mode off, ftp:sync-mode on) and inetutils
# ftp (called as inetutils-ftp: "ftp" may be another client). Each logs in and
# runs PWD, MKD, CWD, CDUP, LIST, NLST, RETR of a small and a 5 MiB file, STOR
# of 1 MiB, SIZE, RNFR/RNTO, DELE, RMD and QUIT; every file is compared by
# sha256. Replies are checked in what the server sent (a client's debug trace
# of the raw lines, or portico's console), never in a client's own rendering
# of them. Before that, portico's own option checks.
set -u
. "$KIT_SRC/tests/lab/lib.sh"
PORTICO="$KIT_BIN/portico"
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }
expect_in() {  # expect_in TEXT NEEDLE WHAT
  if printf '%s' "$1" | grep -qF -- "$2"; then ok "$3"; else fail "$3: no '$2' in:"; printf '%s\n' "$1" | tail -20 >&2; fi
}
same_file() {  # same_file A B WHAT
  if [ -f "$1" ] && [ -f "$2" ] && [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ]; then ok "$3"; else fail "$3"; fi
}

lab_create ftpclients || exit 1
# --- Options: a bad value is refused before anything starts (run in the lab, on a TAP name of its own).
for bad in "--ip 1.2.3" "--ip 300.1.1.1" "--ip 0.0.0.0" "--netmask 255.0.255.0" "--gateway 10.0.0.1" \
  "--ip 128.128.1.255" "--gateway" "--accounts /nonexistent/accounts" "--bogus"; do
  # shellcheck disable=SC2086
  out=$(timeout 60 ip netns exec "$LAB_NS" "$PORTICO" --link "tap:${LAB_TAP}x" $bad </dev/null 2>&1)
  status=$?
  if [ $status -ne 0 ] && [ $status -ne 124 ] && printf '%s' "$out" | grep -q "^portico: "; then
    ok "refused: $bad"
  else
    fail "portico $bad: status $status, output: $out"
  fi
done
if ip -n "$LAB_NS" link show "${LAB_TAP}x" >/dev/null 2>&1; then fail "a refused start created its TAP device"; fi

ROOT=$LAB_DIR/root
WORK=$LAB_DIR/work
mkdir -p "$ROOT" "$WORK" "$LAB_DIR/got"
printf 'hello from the lab\r\n%.0s' 1 2 3 4 5 >"$ROOT/small.txt"
head -c 5242880 /dev/urandom >"$ROOT/big.bin"
head -c 1048576 /dev/urandom >"$LAB_DIR/up.bin"
PASSWORD=lab-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$PASSWORD" | "$PORTICO" --passwd anna >"$LAB_DIR/accounts" || fail "--passwd"
grep -q "^anna:\\$" "$LAB_DIR/accounts" || fail "--passwd line: $(cat "$LAB_DIR/accounts")"
grep -qF "$PASSWORD" "$LAB_DIR/accounts" && fail "the accounts line holds the password"
printf 'machine %s login anna password %s\n' "$LAB_KIT_ADDR" "$PASSWORD" >"$LAB_DIR/netrc"
chmod 600 "$LAB_DIR/netrc"

cd "$WORK" || exit 1
lab_start_kit portico --drive "C=$ROOT" --accounts "$LAB_DIR/accounts"
lab_wait_for 60 lab_exec nc -z -w1 "$LAB_KIT_ADDR" 21 || { cat "$LAB_DIR/kit.log"; fail "portico does not listen"; exit 1; }
URL=ftp://$LAB_KIT_ADDR

# --- curl, once with EPRT (refused, then PORT) and once with --disable-eprt.
curl_session() {  # curl_session TAG [CURL OPTIONS]
  local tag=$1
  shift
  local c=(timeout 120 ip netns exec "$LAB_NS" curl -sS --netrc-file "$LAB_DIR/netrc" -P - "$@")
  local d="dir$tag" out
  out=$("${c[@]}" -v -Q "MKD $d" -Q "CWD $d" -Q "CDUP" "$URL/" 2>&1) || fail "curl $tag MKD/CWD/CDUP/LIST: $out"
  expect_in "$out" "257 \"/\" is the current directory" "curl $tag PWD"
  expect_in "$out" "257 \"/$d\" created." "curl $tag MKD"
  expect_in "$out" "250 \"/$d\" is the current directory" "curl $tag CWD"
  expect_in "$out" "small.txt" "curl $tag LIST"
  [ -d "$ROOT/$d" ] || fail "curl $tag: no directory made"
  out=$("${c[@]}" -l "$URL/" 2>&1) || fail "curl $tag NLST: $out"
  expect_in "$out" "big.bin" "curl $tag NLST"
  "${c[@]}" -o "$LAB_DIR/got/small.$tag" "$URL/small.txt" || fail "curl $tag RETR small"
  same_file "$ROOT/small.txt" "$LAB_DIR/got/small.$tag" "curl $tag RETR small byte-exact"
  "${c[@]}" -o "$LAB_DIR/got/big.$tag" "$URL/big.bin" || fail "curl $tag RETR big"
  same_file "$ROOT/big.bin" "$LAB_DIR/got/big.$tag" "curl $tag RETR 5 MiB byte-exact"
  "${c[@]}" -T "$LAB_DIR/up.bin" "$URL/$d/up.bin" || fail "curl $tag STOR"
  same_file "$LAB_DIR/up.bin" "$ROOT/$d/up.bin" "curl $tag STOR 1 MiB byte-exact"
  out=$("${c[@]}" -v -I "$URL/$d/up.bin" 2>&1) || fail "curl $tag SIZE: $out"
  expect_in "$out" "213 1048576" "curl $tag SIZE"
  out=$("${c[@]}" -v -o /dev/null -Q "RNFR $d/up.bin" -Q "RNTO $d/moved.bin" -Q "DELE $d/moved.bin" -Q "RMD $d" \
    "$URL/" 2>&1) || fail "curl $tag RNFR/RNTO/DELE/RMD: $out"
  expect_in "$out" "250 File /$d/up.bin renamed to /$d/moved.bin." "curl $tag RNFR/RNTO"
  expect_in "$out" "250 File /$d/moved.bin deleted." "curl $tag DELE"
  expect_in "$out" "250 Directory /$d removed." "curl $tag RMD"
  [ -e "$ROOT/$d" ] && fail "curl $tag: directory left"
}
curl_session eprt
curl_session port --disable-eprt

# --- lftp, active mode, one command at a time.
cat >"$LAB_DIR/lftp.cmds" <<EOF
set ftp:passive-mode off
set ftp:sync-mode on
set ftp:ssl-allow no
set net:max-retries 1
set net:timeout 30
set cmd:fail-exit yes
set xfer:clobber yes
open -u anna,$PASSWORD $URL
quote PWD
mkdir dirlftp
cd dirlftp
quote CDUP
cd /
cls -1
nlist
get small.txt -o $LAB_DIR/got/small.lftp
get big.bin -o $LAB_DIR/got/big.lftp
put $LAB_DIR/up.bin -o dirlftp/up.bin
quote SIZE dirlftp/up.bin
mv dirlftp/up.bin dirlftp/moved.bin
rm dirlftp/moved.bin
rmdir dirlftp
bye
EOF
out=$(timeout 180 ip netns exec "$LAB_NS" lftp -d -f "$LAB_DIR/lftp.cmds" 2>&1) || fail "lftp ended with an error"
expect_in "$out" "257 \"/\" is the current directory" "lftp PWD"
expect_in "$out" "257 \"/dirlftp\" created." "lftp MKD"
expect_in "$out" "250 \"/dirlftp\" is the current directory" "lftp CWD"
expect_in "$out" "250 \"/\" is the current directory" "lftp CDUP"
expect_in "$out" "---> MLSD" "lftp cls (MLSD: FEAT offers MLST)"
expect_in "$out" "NLST" "lftp NLST"
expect_in "$out" "213 1048576" "lftp SIZE"
expect_in "$out" "250 File /dirlftp/up.bin renamed to /dirlftp/moved.bin." "lftp RNFR/RNTO"
expect_in "$out" "250 File /dirlftp/moved.bin deleted." "lftp DELE"
expect_in "$out" "250 Directory /dirlftp removed." "lftp RMD"
expect_in "$out" "QUIT" "lftp QUIT"
same_file "$ROOT/small.txt" "$LAB_DIR/got/small.lftp" "lftp RETR small byte-exact"
same_file "$ROOT/big.bin" "$LAB_DIR/got/big.lftp" "lftp RETR 5 MiB byte-exact"
[ -e "$ROOT/dirlftp" ] && fail "lftp: directory left"
printf '%s' "$out" | grep -F "PASS" | grep -qF "$PASSWORD" && ok "lftp debug output shows its own PASS (client side)"

# --- inetutils ftp, active mode (-A), commands on standard input, no prompts (-i).
# Its replies are read from portico's console (the part written since this
# session began is this client's whole conversation), not from how it prints them.
cd "$LAB_DIR/got" || exit 1
cp "$LAB_DIR/up.bin" up.bin
console_start=$(stat -c %s "$LAB_DIR/kit.log")
out=$(timeout 180 ip netns exec "$LAB_NS" inetutils-ftp -i -n -v -A "$LAB_KIT_ADDR" 2>&1 <<EOF
user anna $PASSWORD
pwd
mkdir dirinet
cd dirinet
cdup
dir
nlist
binary
get small.txt small.inet
get big.bin big.inet
put up.bin dirinet/up.bin
size dirinet/up.bin
rename dirinet/up.bin dirinet/moved.bin
delete dirinet/moved.bin
rmdir dirinet
bye
EOF
)
status=$?
fails_before=$FAILS
[ $status -eq 0 ] || fail "inetutils-ftp ended with status $status"
console=$(tail -c +$((console_start + 1)) "$LAB_DIR/kit.log")
expect_in "$console" "230 User ANNA logged in." "inetutils login"
expect_in "$console" "257 \"/\" is the current directory" "inetutils PWD"
expect_in "$console" "257 \"/dirinet\" created." "inetutils MKD"
expect_in "$console" "250 \"/dirinet\" is the current directory" "inetutils CWD"
# The listings come on the data connection, which the client copies out as it came.
expect_in "$out" "-rw-rw-rw-   1 owner    group         5242880 " "inetutils LIST"
expect_in "$out" "small.txt" "inetutils NLST"
expect_in "$console" "213 1048576" "inetutils SIZE"
expect_in "$console" "250 File /dirinet/up.bin renamed to /dirinet/moved.bin." "inetutils RNFR/RNTO"
expect_in "$console" "250 File /dirinet/moved.bin deleted." "inetutils DELE"
expect_in "$console" "250 Directory /dirinet removed." "inetutils RMD"
same_file "$ROOT/small.txt" small.inet "inetutils RETR small byte-exact"
same_file "$ROOT/big.bin" big.inet "inetutils RETR 5 MiB byte-exact"
[ -e "$ROOT/dirinet" ] && fail "inetutils: directory left"
[ $FAILS -eq $fails_before ] || { echo "---- inetutils-ftp output ----" >&2; printf '%s\n' "$out" | tail -40 >&2; }
cd "$WORK" || exit 1

# --- Keys: any key but Esc is ignored (an arrow key too, whose scan code follows a 0); Esc ends portico.
lab_keys 'q'
lab_keys $'\e[A'
sleep 1
kill -0 "$LAB_KIT_PID" 2>/dev/null && ok "keys other than Esc are ignored" || fail "portico ended on a key other than Esc"
lab_exec nc -z -w2 "$LAB_KIT_ADDR" 21 || fail "portico stopped serving after other keys"

# --- The console: the whole conversation, never the password.
lab_keys $'\e'
lab_wait_kit 60
status=$?
[ $status -eq 0 ] || fail "portico exit status after Esc: $status"
grep -qF "$PASSWORD" "$LAB_DIR/kit.log" && fail "the password is on portico's console"
# Each conversation line carries its session's number and client address.
TAG='^\[[0-9]+ 128\.128\.1\.100:[0-9]+\] '
grep -qE "${TAG}PASS"$'\r$' "$LAB_DIR/kit.log" && ok "console shows the bare PASS verb" || fail "no PASS line on the console"
grep -q "Iniciado." "$LAB_DIR/kit.log" || fail "no start message"
quits=$(grep -cE "${TAG}QUIT"$'\r$' "$LAB_DIR/kit.log")
[ "$quits" -ge 14 ] && ok "every client session ended with QUIT ($quits)" || fail "only $quits QUIT lines on the console"
[ -e "$WORK/PktDrv.Hdl" ] && fail "handle file left behind"

if [ $FAILS -ne 0 ]; then
  echo "---- portico console (end) ----" >&2
  tail -c 3000 "$LAB_DIR/kit.log" | cat -v >&2
  cp "$LAB_DIR/kit.log" "${FTP_KEEP_LOG:-/dev/null}" 2>/dev/null
  echo "$FAILS check(s) failed" >&2
  exit 1
fi
echo "ftp clients: all checks passed"
