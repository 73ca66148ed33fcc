#!/bin/bash
# portico and what today's stock clients of Debian do with it beyond a plain
# session, in active and in passive mode (portico --passive answers both),
# over TAP in a lab namespace: resume in both directions (curl -C -,
# inetutils ftp and tnftp reget, ftplib's retrbinary(rest=)), machine
# listings and times (ftplib's mlsd() and MDTM, lftp mirror run twice with
# times kept: the second run moves nothing), clients that need CWD's 250 and
# 550 for a missing directory (aria2c, wput into a new directory, rclone copy
# into a new directory and rclone check), and the classic ftp clients moving
# a binary both ways without being told "binary" (SYST's UNIX reply).
#
# Every partial file is completed byte for byte: each check compares the
# whole file, and the console shows that the client resumed (REST or APPE)
# rather than fetched it again.
set -u
. "$KIT_SRC/tests/lab/lib.sh"
. "$KIT_SRC/tests/lab/ftpcheck.bash"

lab_create ftpresume || exit 1
ROOT=$LAB_DIR/root
mkdir -p "$ROOT/pub/deep" "$LAB_DIR/work"
head -c 200000 /dev/urandom >"$ROOT/pub/a.bin"
printf 'a text file\r\nwith two lines\r\n' >"$ROOT/pub/b.txt"
head -c 30000 /dev/urandom >"$ROOT/pub/deep/c.bin"
# A binary with many bare line feeds and CRs, which an ASCII transfer would change.
python3 -c 'import os,sys; sys.stdout.buffer.write(bytes(range(256)) * 400 + b"\n\r\n" * 1000 + os.urandom(5000))' \
  >"$LAB_DIR/lf.bin"
cp "$LAB_DIR/lf.bin" "$ROOT/pub/lf.bin"
touch -d '2020-02-29 10:20:30 UTC' "$ROOT/pub/a.bin"
touch -d '2021-07-01 01:02:04 UTC' "$ROOT/pub/b.txt" "$ROOT/pub/deep/c.bin"

PASSWORD=lab-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$PASSWORD" | "$PORTICO" --passwd anna >"$LAB_DIR/accounts" || fail "--passwd"
printf 'machine %s login anna password %s\n' "$LAB_KIT_ADDR" "$PASSWORD" >"$LAB_DIR/netrc"
chmod 600 "$LAB_DIR/netrc"
cd "$LAB_DIR/work" || exit 1
lab_start_kit portico --drive "C=$ROOT" --accounts "$LAB_DIR/accounts" --passive
lab_wait_for 60 lab_exec nc -z -w1 "$LAB_KIT_ADDR" 21 || { cat "$LAB_DIR/kit.log"; fail "portico does not listen"; exit 1; }
H=$LAB_KIT_ADDR
URL=ftp://$H
client_dir() { rm -rf "$LAB_DIR/work/$1"; mkdir -p "$LAB_DIR/work/$1" && cd "$LAB_DIR/work/$1"; }
# partial SRC BYTES DST: the first BYTES of SRC, as an interrupted transfer leaves it.
partial() { head -c "$2" "$1" >"$3"; }

for MODE in active passive; do
  if [ $MODE = active ]; then PASV_OPT=false; else PASV_OPT=true; fi

  # --- curl -C -: a download and an upload completed, and -a appends.
  mark
  client_dir "curl-$MODE"
  CU=(in_ns curl -sS --netrc-file "$LAB_DIR/netrc" --connect-timeout 60)
  [ $MODE = active ] && CU+=(-P -)
  partial "$ROOT/pub/a.bin" 70000 a.bin
  out=$("${CU[@]}" -C - -o a.bin "$URL/pub/a.bin" 2>&1)
  ran $? "curl -C - download ($MODE)" "$out"
  same_file "$ROOT/pub/a.bin" a.bin "curl -C - download completed byte-exact ($MODE)"
  served "curl -C - download resumed at the partial file's end ($MODE)" "REST 70000"
  mkdir -p "$ROOT/up_curl_$MODE"
  partial "$LAB_DIR/lf.bin" 50000 "$ROOT/up_curl_$MODE/lf.bin"
  out=$("${CU[@]}" -C - -T "$LAB_DIR/lf.bin" "$URL/up_curl_$MODE/lf.bin" 2>&1)
  ran $? "curl -C - -T upload ($MODE)" "$out"
  same_file "$LAB_DIR/lf.bin" "$ROOT/up_curl_$MODE/lf.bin" "curl -C - -T upload completed byte-exact ($MODE)"
  served_like "curl -C - -T upload appended the rest ($MODE)" "^APPE (/?up_curl_$MODE/)?lf\.bin$"
  printf 'tail' >tail.txt
  cp "$ROOT/pub/b.txt" "$ROOT/up_curl_$MODE/b.txt"
  out=$("${CU[@]}" -a -T tail.txt "$URL/up_curl_$MODE/b.txt" 2>&1)
  ran $? "curl -a -T ($MODE)" "$out"
  cat "$ROOT/pub/b.txt" tail.txt >appended
  same_file appended "$ROOT/up_curl_$MODE/b.txt" "curl -a -T appends ($MODE)"
  no_refusals "curl ($MODE)"
  cd "$LAB_DIR/work" || exit 1

  # --- inetutils ftp and tnftp: reget completes a partial file; put and get of a
  # binary without "binary" are byte-exact (SYST's reply makes them use binary).
  for name in inetutils-ftp tnftp; do
    mark
    client_dir "$name-$MODE"
    if [ $MODE = active ]; then flag=-A; else flag=-p; fi
    partial "$ROOT/pub/a.bin" 123457 a.bin
    out=$(in_ns "$name" -n -i -v $flag "$H" 2>&1 <<FTPEOF
user anna $PASSWORD
reget pub/a.bin a.bin
get pub/lf.bin lf.bin
put $LAB_DIR/lf.bin up_${name}_$MODE.bin
quit
FTPEOF
    )
    ran $? "$name ($MODE)" "$out"
    same_file "$ROOT/pub/a.bin" a.bin "$name reget completed byte-exact ($MODE)"
    served "$name reget resumed ($MODE)" "REST 123457"
    same_file "$LAB_DIR/lf.bin" lf.bin "$name get of a binary without 'binary' byte-exact ($MODE)"
    same_file "$LAB_DIR/lf.bin" "$ROOT/up_${name}_$MODE.bin" "$name put of a binary without 'binary' byte-exact ($MODE)"
    served "$name switched to binary after SYST ($MODE)" "215 UNIX Type: L8" "TYPE I"
    if printf '%s' "$out" | grep -qi "bare linefeeds"; then fail "$name warns of bare linefeeds ($MODE)"; fi
    no_refusals "$name ($MODE)"
    cd "$LAB_DIR/work" || exit 1
  done

  # --- Python's ftplib: retrbinary(rest=), mlsd(), voidcmd('MDTM x').
  mark
  client_dir "ftplib-$MODE"
  out=$(in_ns env KIT_ADDR="$H" PASSWORD="$PASSWORD" PASV=$PASV_OPT ROOT="$ROOT" python3 - 2>&1 <<'PYEOF'
import ftplib, os
bad = []
def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what)
    if not cond: bad.append(what)
root = os.environ["ROOT"]
whole = open(root + "/pub/a.bin", "rb").read()
ftp = ftplib.FTP()
ftp.connect(os.environ["KIT_ADDR"], 21, timeout=60)
ftp.set_pasv(os.environ["PASV"] == "true")
ftp.login("anna", os.environ["PASSWORD"])
ftp.voidcmd("TYPE I")
for rest in (0, 1, 99999, len(whole)):
    got = bytearray()
    ftp.retrbinary("RETR pub/a.bin", got.extend, rest=rest)
    check(bytes(got) == whole[rest:], "retrbinary(rest=%d) sends the rest of the file" % rest)
try:
    ftp.retrbinary("RETR pub/a.bin", lambda b: None, rest=len(whole) + 1)
    check(False, "rest beyond the end is refused")
except ftplib.error_perm as e:
    check(str(e).startswith("554"), "rest beyond the end is refused: %s" % e)
facts = dict(ftp.mlsd("pub"))
check(sorted(facts) == ["a.bin", "b.txt", "deep", "lf.bin"], "mlsd(pub) names: %r" % sorted(facts))
a = facts.get("a.bin", {})
check(a.get("type") == "file" and a.get("size") == str(len(whole)), "mlsd: a.bin's type and size: %r" % a)
check(a.get("modify") == "20200229102030", "mlsd: a.bin's modify in UTC: %r" % a)
check(facts.get("deep", {}).get("type") == "dir", "mlsd: deep is a dir: %r" % facts.get("deep"))
check(dict(ftp.mlsd("pub/deep")).get("c.bin", {}).get("size") == "30000", "mlsd(pub/deep)")
check(ftp.voidcmd("MDTM pub/a.bin") == "213 20200229102030", "voidcmd('MDTM pub/a.bin')")
check(ftp.voidcmd("MDTM pub/b.txt") == "213 20210701010204", "voidcmd('MDTM pub/b.txt')")
check(ftp.size("pub/a.bin") == len(whole), "size() agrees with the file")
ftp.quit()
print("ftplib: %d failed" % len(bad))
PYEOF
  )
  ran $? "ftplib ($MODE)" "$out"
  printf '%s\n' "$out" | grep '^FAIL: ' | while read -r line; do echo "$line ($MODE)" >&2; done
  printf '%s\n' "$out" | grep -q '^ftplib: 0 failed$' && ok "ftplib retrbinary(rest=), mlsd(), MDTM ($MODE)" ||
    fail "ftplib ($MODE): $(printf '%s\n' "$out" | tail -15)"
  cd "$LAB_DIR/work" || exit 1

  # --- lftp mirror twice, times kept: the second run fetches nothing.
  client_dir "lftp-$MODE"
  cat >lftp.cmds <<LFTPEOF
set ftp:passive-mode $PASV_OPT
set ftp:ssl-allow no
set net:max-retries 2
set net:timeout 60
set cmd:fail-exit yes
open -u anna,$PASSWORD $URL
mirror pub mirror
LFTPEOF
  mark
  out=$(in_ns lftp -f lftp.cmds 2>&1)
  ran $? "lftp mirror ($MODE)" "$out"
  [ "$(console | grep -c '^RETR ')" -eq 4 ] && ok "lftp mirror fetched the four files ($MODE)" ||
    fail "lftp mirror: $(console | grep -c '^RETR ') RETR ($MODE)"
  for f in a.bin b.txt lf.bin deep/c.bin; do same_file "$ROOT/pub/$f" "mirror/$f" "lftp mirror $f ($MODE)"; done
  [ "$(stat -c %Y mirror/a.bin)" = "$(stat -c %Y "$ROOT/pub/a.bin")" ] && ok "lftp mirror kept a.bin's time ($MODE)" ||
    fail "lftp mirror: a.bin dated $(stat -c %y mirror/a.bin) ($MODE)"
  mark
  out=$(in_ns lftp -f lftp.cmds 2>&1)
  ran $? "lftp mirror again ($MODE)" "$out"
  retrs=$(console | grep -c '^RETR ')
  [ "$retrs" -eq 0 ] && ok "lftp mirror again fetches nothing ($MODE)" || fail "lftp mirror again: $retrs RETR ($MODE)"
  no_refusals "lftp mirror ($MODE)"
  cd "$LAB_DIR/work" || exit 1

  # --- aria2c: a download through CWD (250) and SIZE.
  mark
  client_dir "aria2-$MODE"
  out=$(in_ns aria2c -q --ftp-pasv=$PASV_OPT --ftp-user=anna --ftp-passwd="$PASSWORD" --max-tries=2 \
    --timeout=60 --allow-overwrite=true -d . "$URL/pub/deep/c.bin" 2>&1)
  ran $? "aria2c ($MODE)" "$out"
  same_file "$ROOT/pub/deep/c.bin" c.bin "aria2c download byte-exact ($MODE)"
  served "aria2c went through CWD ($MODE)" "250 \"/pub/deep\" is the current directory."
  cd "$LAB_DIR/work" || exit 1

  # --- wput: an upload into a directory that does not exist yet (CWD 550, MKD, CWD 250).
  mark
  client_dir "wput-$MODE"
  wopts=(--tries=2 --timeout=60 --binary)
  [ $MODE = active ] && wopts+=(--port-mode)
  cp "$LAB_DIR/lf.bin" up.bin
  out=$(in_ns wput "${wopts[@]}" up.bin "ftp://anna:$PASSWORD@$H/new_wput_$MODE/sub/up.bin" 2>&1)
  ran $? "wput ($MODE)" "$out"
  same_file "$LAB_DIR/lf.bin" "$ROOT/new_wput_$MODE/sub/up.bin" "wput into a new directory byte-exact ($MODE)"
  served "wput found the directory missing and made it ($MODE)" \
    "550 Path /new_wput_$MODE/sub does not exist or cannot be accessed." "257 \"/new_wput_$MODE\" created." \
    "250 \"/new_wput_$MODE/sub\" is the current directory."
  cd "$LAB_DIR/work" || exit 1
done

# --- rclone (passive only: its FTP backend has no active mode): copy into a
# directory that does not exist yet, then check.
mark
client_dir rclone
RC=(in_ns env RCLONE_CONFIG=/dev/null rclone --contimeout 60s --timeout 60s --retries 1 --low-level-retries 2)
remote=":ftp,host=$H,user=anna,pass=$(rclone obscure "$PASSWORD"):"
out=$("${RC[@]}" copy "$ROOT/pub" "${remote}new_rclone/copy" 2>&1)
ran $? "rclone copy" "$out"
for f in a.bin b.txt lf.bin deep/c.bin; do same_file "$ROOT/pub/$f" "$ROOT/new_rclone/copy/$f" "rclone copy $f"; done
served "rclone read the missing directory's 550 and made it" \
  "550 Path /new_rclone does not exist or cannot be accessed." "257 \"/new_rclone/copy\" created."
out=$("${RC[@]}" check "$ROOT/pub" "${remote}new_rclone/copy" 2>&1)
ran $? "rclone check" "$out"
printf '%s\n' "$out" | grep -q '0 differences found' && ok "rclone check: no differences" ||
  fail "rclone check: $(printf '%s\n' "$out" | tail -5)"
cd "$LAB_DIR/work" || exit 1

lab_stop_kit
if [ "$FAILS" -ne 0 ]; then
  tail -c 4000 "$LAB_DIR/kit.log" >&2
  echo "$FAILS check(s) failed" >&2
  exit 1
fi
echo "resume, machine listings and new clients: all checks passed"
