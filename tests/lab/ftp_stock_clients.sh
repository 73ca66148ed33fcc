#!/bin/bash
# portico and the stock FTP clients of Debian, each in active mode over TAP in
# a lab namespace, through a whole session: login, pwd, cd into a
# subdirectory and back, mkdir, ls of a named directory, ls -la, nlst/mget of
# a directory, put, get, rename, delete, rmdir and quit. The clients:
# inetutils ftp, tnftp, ncftp's ncftpls/ncftpget/ncftpput, lftp pipelining its
# commands (ftp:sync-mode off), wget -r, curl and Python's ftplib.
#
# What a client prints differs from client to client and from version to
# version, so the checks look at what cannot vary: each client's exit status,
# the files on the served disk and those the client fetched (byte for byte),
# and what portico's console shows the server received and answered. A
# directory on a read-only mount is entered and listed, and no session
# changes the modification time of a directory it only visits.
set -u
. "$KIT_SRC/tests/lab/lib.sh"
. "$KIT_SRC/tests/lab/ftpcheck.bash"

lab_create ftpstock || exit 1
ROOT=$LAB_DIR/root
mkdir -p "$ROOT/pub/deep" "$ROOT/ro" "$LAB_DIR/work"
head -c 3000 /dev/urandom >"$ROOT/pub/a.bin"
printf 'a text file\r\nwith two lines\r\n' >"$ROOT/pub/b.txt"
head -c 100000 /dev/urandom >"$ROOT/pub/deep/c.bin"
printf 'read only\r\n' >"$ROOT/ro/r.txt"
head -c 300000 /dev/urandom >"$LAB_DIR/up.bin"
# The read-only directory: a read-only bind mount, since root may write past any permission bits.
mount --bind "$ROOT/ro" "$ROOT/ro" && mount -o remount,bind,ro "$ROOT/ro" || { fail "cannot mount ro"; exit 1; }
trap 'umount "$ROOT/ro" 2>/dev/null; lab_destroy' EXIT
touch "$ROOT/ro/probe" 2>/dev/null && fail "the ro directory is writable"
# Directories no client writes to, dated in the past; their times must stay.
touch -d '2001-09-01 12:00' "$ROOT/pub" "$ROOT/pub/deep"
dir_times() { stat -c '%n %Y' "$ROOT/pub" "$ROOT/pub/deep" "$ROOT/ro"; }
TIMES_BEFORE=$(dir_times)

PASSWORD=lab-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$PASSWORD" | "$PORTICO" --passwd anna >"$LAB_DIR/accounts" || fail "--passwd"
printf 'machine %s login anna password %s\n' "$LAB_KIT_ADDR" "$PASSWORD" >"$LAB_DIR/netrc"
chmod 600 "$LAB_DIR/netrc"
cd "$LAB_DIR/work" || exit 1
lab_start_kit portico --drive "C=$ROOT" --accounts "$LAB_DIR/accounts"
lab_wait_for 60 lab_exec nc -z -w1 "$LAB_KIT_ADDR" 21 || { cat "$LAB_DIR/kit.log"; fail "portico does not listen"; exit 1; }
H=$LAB_KIT_ADDR
URL=ftp://$H

# A fresh local directory for one client.
client_dir() { rm -rf "$LAB_DIR/work/$1"; mkdir -p "$LAB_DIR/work/$1/pub" && cd "$LAB_DIR/work/$1" && cp "$LAB_DIR/up.bin" up.bin; }
# The server side of a whole session made by a client in directory D (mkdir D, put, rename, delete, rmdir).
uploaded_and_gone() {  # uploaded_and_gone WHAT D
  [ -e "$ROOT/$2" ] && fail "$1: directory /$2 left on the disk" || ok "$1: /$2 made, filled and removed"
}

# --- inetutils ftp and tnftp: the same command script on standard input.
bsd_ftp() {  # bsd_ftp NAME: one session of the classic ftp command
  local name=$1 d=dir_$1 out status
  client_dir "$name"
  out=$(in_ns "$name" -n -i -v -A "$H" 2>&1 <<FTPEOF
user anna $PASSWORD
binary
pwd
cd pub
pwd
cdup
mkdir $d
ls pub
ls -la
nlist pub
mget pub
cd ro
ls
cdup
put up.bin $d/up.bin
get pub/a.bin a.bin
rename $d/up.bin $d/moved.bin
get $d/moved.bin moved.bin
delete $d/moved.bin
rmdir $d
quit
FTPEOF
  )
  status=$?
  ran $status "$name" "$out"
  if printf '%s' "$out" | grep -qi "unable to determine"; then fail "$name could not read the PWD reply"; fi
  served "$name login" "PASS" "230 User ANNA logged in."
  served_like "$name pwd" '^257 "/" is the current directory \([0-9]+ Mb free\)\.$'
  served_like "$name cd" '^250 "/pub" is the current directory'
  served "$name mkdir, rename, delete, rmdir" "257 \"/$d\" created." \
    "250 File /$d/up.bin renamed to /$d/moved.bin." "250 File /$d/moved.bin deleted." "250 Directory /$d removed."
  served "$name cd into the read-only directory" "CWD ro"
  served_like "$name ls of a named directory, ls -la" '^(LIST|NLST) (-[a-zA-Z1]+ )*pub$'
  no_refusals "$name" "550 Cannot open /pub/deep."  # mget tries the subdirectory's name as a file too
  quit_answered "$name"
  same_file "$ROOT/pub/a.bin" a.bin "$name get byte-exact"
  same_file "$LAB_DIR/up.bin" moved.bin "$name put byte-exact"
  same_file "$ROOT/pub/a.bin" pub/a.bin "$name mget pub (a.bin)"
  same_file "$ROOT/pub/b.txt" pub/b.txt "$name mget pub (b.txt)"
  uploaded_and_gone "$name" "$d"
  cd "$LAB_DIR/work" || exit 1
}
mark
bsd_ftp inetutils-ftp
mark
bsd_ftp tnftp

# --- ncftp: ncftpls lists (cd into the URL's directory and back, pwd), ncftpget -R fetches a tree,
# ncftpput -m makes a directory and puts; rename, delete and rmdir as commands before logging out.
printf 'host %s\nuser anna\npass %s\n' "$H" "$PASSWORD" >"$LAB_DIR/ncftp.cfg"
chmod 600 "$LAB_DIR/ncftp.cfg"
NC=(-f "$LAB_DIR/ncftp.cfg" -E -t 60)
d=dir_ncftp
mark
client_dir ncftp
export HOME=$LAB_DIR/work/ncftp  # ncftp keeps its preferences and history there
out=$(in_ns ncftpls "${NC[@]}" -1 -Y "CDUP" -Y "PWD" "$URL/pub/" 2>&1)
ran $? "ncftpls -1 pub" "$out"
printf '%s\n' "$out" | grep -qE '(^|/)a\.bin$' && printf '%s\n' "$out" | grep -qE '(^|/)b\.txt$' &&
  ok "ncftpls -1 names pub's files" || fail "ncftpls -1: $out"
out=$(in_ns ncftpls "${NC[@]}" -la "$URL/pub/" 2>&1)
ran $? "ncftpls -la pub" "$out"
printf '%s\n' "$out" | grep -qE '^-.* a\.bin$' && ok "ncftpls -la lists a.bin" || fail "ncftpls -la: $out"
out=$(in_ns ncftpget "${NC[@]}" -R -V . /pub 2>&1)
ran $? "ncftpget -R /pub" "$out"
same_file "$ROOT/pub/a.bin" pub/a.bin "ncftpget -R pub/a.bin"
same_file "$ROOT/pub/b.txt" pub/b.txt "ncftpget -R pub/b.txt"
same_file "$ROOT/pub/deep/c.bin" pub/deep/c.bin "ncftpget -R pub/deep/c.bin"
out=$(in_ns ncftpput "${NC[@]}" -m -V /$d up.bin 2>&1)
ran $? "ncftpput -m" "$out"
same_file "$LAB_DIR/up.bin" "$ROOT/$d/up.bin" "ncftpput byte-exact"
mkdir -p back
out=$(in_ns ncftpget "${NC[@]}" -V back /$d/up.bin 2>&1)
ran $? "ncftpget of the upload" "$out"
same_file "$LAB_DIR/up.bin" back/up.bin "ncftpget byte-exact"
# (ncftpls -Z, no listing at all, ends with status 4 whatever happens: the read-only directory is listed.)
out=$(in_ns ncftpls "${NC[@]}" -1 -Y "RNFR /$d/up.bin" -Y "RNTO /$d/moved.bin" \
  -Y "DELE /$d/moved.bin" -Y "RMD /$d" "$URL/ro/" 2>&1)
ran $? "ncftpls of the read-only directory, rename, delete, rmdir" "$out"
printf '%s\n' "$out" | grep -qxE '(ro/)?r\.txt' && ok "ncftpls lists the read-only directory" || fail "ncftpls ro: $out"
export HOME=$LAB_DIR/work
served "ncftp pwd, cd, rename, delete, rmdir" "CWD pub" "CDUP" "CWD ro" \
  "250 File /$d/up.bin renamed to /$d/moved.bin." "250 File /$d/moved.bin deleted." "250 Directory /$d removed."
served_like "ncftp pwd" '^257 "/" is the current directory'
served_like "ncftp mkdir" "^257 \"/$d\" created\.$"
# ncftpget -R asks for a tar file of the directory first; ncftpput -m tries the directory before making it.
no_refusals "ncftp" "550 Cannot open /pub.tar." "550 Path /$d does not exist or cannot be accessed."
quit_answered "ncftp"
uploaded_and_gone ncftp $d
cd "$LAB_DIR/work" || exit 1

# --- lftp in active mode, pipelining its commands (ftp:sync-mode off).
d=dir_lftp
mark
client_dir lftp
cat >lftp.cmds <<LFTPEOF
set ftp:passive-mode off
set ftp:sync-mode off
set ftp:ssl-allow no
set net:max-retries 2
set net:timeout 60
set cmd:fail-exit yes
set xfer:clobber yes
open -u anna,$PASSWORD $URL
pwd
cd pub
cd ..
mkdir $d
ls pub
ls -la
nlist pub
mget -O pub pub/*.bin pub/*.txt
cd ro
ls
cd ..
put up.bin -o $d/up.bin
get pub/a.bin -o a.bin
mv $d/up.bin $d/moved.bin
get $d/moved.bin -o moved.bin
rm $d/moved.bin
rmdir $d
bye
LFTPEOF
out=$(in_ns lftp -f lftp.cmds 2>&1)
ran $? "lftp" "$out"
served "lftp login, cd, ls, nlist, rename, delete, rmdir" "230 User ANNA logged in." "CWD pub" "CWD ro" \
  "NLST pub" "257 \"/$d\" created." "250 File /$d/up.bin renamed to /$d/moved.bin." \
  "250 File /$d/moved.bin deleted." "250 Directory /$d removed."
served_like "lftp pwd" '^257 "/" is the current directory'
served_like "lftp ls of a named directory" '^LIST (-[a-zA-Z1]+ )*pub$'
served_like "lftp ls -la" '^LIST -la$'
no_refusals "lftp"
quit_answered "lftp"
same_file "$ROOT/pub/a.bin" a.bin "lftp get byte-exact"
same_file "$LAB_DIR/up.bin" moved.bin "lftp put byte-exact"
same_file "$ROOT/pub/a.bin" pub/a.bin "lftp mget (a.bin)"
same_file "$ROOT/pub/b.txt" pub/b.txt "lftp mget (b.txt)"
uploaded_and_gone lftp $d
cd "$LAB_DIR/work" || exit 1

# --- wget -r in active mode: the tree below pub, and the read-only directory.
mark
client_dir wget
out=$(in_ns wget --no-passive-ftp -r -nH -nv --tries=2 --timeout=60 \
  "ftp://anna:$PASSWORD@$H/pub/" "ftp://anna:$PASSWORD@$H/ro/" 2>&1)
ran $? "wget -r" "$out"
same_file "$ROOT/pub/a.bin" pub/a.bin "wget -r pub/a.bin"
same_file "$ROOT/pub/b.txt" pub/b.txt "wget -r pub/b.txt"
same_file "$ROOT/pub/deep/c.bin" pub/deep/c.bin "wget -r pub/deep/c.bin"
same_file "$ROOT/ro/r.txt" ro/r.txt "wget -r ro/r.txt"
served_like "wget pwd" '^257 "/" is the current directory'
no_refusals "wget"  # wget closes its sessions without QUIT
cd "$LAB_DIR/work" || exit 1

# --- curl in active mode (-P -): each run is one session.
d=dir_curl
mark
client_dir curl
CU=(in_ns curl -sS --netrc-file "$LAB_DIR/netrc" -P - --connect-timeout 60)
out=$("${CU[@]}" -Q "MKD $d" -Q "CWD pub" -Q "CDUP" -o root.list "$URL/" 2>&1)
ran $? "curl mkdir, cd" "$out"
out=$("${CU[@]}" -o pub.list "$URL/pub/" 2>&1)
ran $? "curl ls pub" "$out"
grep -qE ' a\.bin.?$' pub.list && ok "curl ls pub lists a.bin" || fail "curl ls pub: $(cat pub.list)"
out=$("${CU[@]}" -X "LIST -la" -o la.list "$URL/pub/" 2>&1)
ran $? "curl LIST -la" "$out"
cmp -s pub.list la.list && ok "curl LIST -la lists as LIST" || fail "curl LIST -la differs"
out=$("${CU[@]}" -l -o pub.names "$URL/pub/" 2>&1)
ran $? "curl nlst pub" "$out"
[ "$(tr -d '\r' <pub.names | sort | tr '\n' ' ')" = "a.bin b.txt deep " ] && ok "curl nlst pub" ||
  fail "curl nlst: $(cat -v pub.names)"
out=$("${CU[@]}" -l -o ro.names "$URL/ro/" 2>&1)
ran $? "curl nlst ro" "$out"
[ "$(tr -d '\r' <ro.names)" = "r.txt" ] && ok "curl nlst of the read-only directory" ||
  fail "curl nlst ro: $(cat -v ro.names)"
out=$("${CU[@]}" -T up.bin "$URL/$d/up.bin" 2>&1)
ran $? "curl put" "$out"
out=$("${CU[@]}" -o a.bin "$URL/pub/a.bin" 2>&1)
ran $? "curl get" "$out"
out=$("${CU[@]}" -Q "RNFR $d/up.bin" -Q "RNTO $d/moved.bin" -o moved.bin "$URL/$d/moved.bin" 2>&1)
ran $? "curl rename, get" "$out"
out=$("${CU[@]}" -Q "DELE $d/moved.bin" -Q "RMD $d" -o /dev/null "$URL/" 2>&1)
ran $? "curl delete, rmdir" "$out"
served "curl cd, mkdir, rename, delete, rmdir" "CWD pub" "CWD ro" "257 \"/$d\" created." \
  "250 File /$d/up.bin renamed to /$d/moved.bin." "250 File /$d/moved.bin deleted." "250 Directory /$d removed."
served_like "curl pwd" '^257 "/" is the current directory'
no_refusals "curl"
quit_answered "curl"
same_file "$ROOT/pub/a.bin" a.bin "curl get byte-exact"
same_file "$LAB_DIR/up.bin" moved.bin "curl put byte-exact"
uploaded_and_gone curl $d
cd "$LAB_DIR/work" || exit 1

# --- Python's ftplib in active mode: the replies parsed as RFC 959 has them; then the control
# connection as a byte stream from a plain socket.
d=dir_py
mark
client_dir ftplib
out=$(in_ns env KIT_ADDR="$H" PASSWORD="$PASSWORD" DIR="$d" python3 - 2>&1 <<'PYEOF'
import ftplib, os, socket, sys, time
bad = []
def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what)
    if not cond: bad.append(what)
ftp = ftplib.FTP()
ftp.connect(os.environ["KIT_ADDR"], 21, timeout=60)
ftp.set_pasv(False)
ftp.login("anna", os.environ["PASSWORD"])
d = os.environ["DIR"]
check(ftp.pwd() == "/", "pwd() is /")
ftp.cwd("pub")
check(ftp.pwd() == "/pub", "pwd() after cwd(pub)")
ftp.cwd("..")
check(ftp.pwd() == "/", "pwd() after cwd(..)")
check(ftp.mkd(d) == "/" + d, "mkd() returns the path")
lines = []
ftp.dir("pub", lines.append)
check(sorted(l.split()[-1] for l in lines) == ["a.bin", "b.txt", "deep"], "dir(pub) lists its content: %r" % lines)
la = []
ftp.retrlines("LIST -la", la.append)
check(any(l.startswith("d") and l.endswith(" pub") for l in la), "LIST -la: %r" % la)
names = ftp.nlst("pub")
check(sorted(names) == ["pub/a.bin", "pub/b.txt", "pub/deep"], "nlst(pub) returns path names: %r" % names)
os.makedirs("pub", exist_ok=True)
for n in names:
    if n != "pub/deep":
        with open(n, "wb") as f:
            ftp.retrbinary("RETR " + n, f.write)
ftp.cwd("ro")
check(ftp.nlst() == ["r.txt"], "nlst() in the read-only directory")
ftp.cwd("/")
with open("up.bin", "rb") as f:
    ftp.storbinary("STOR %s/up.bin" % d, f)
ftp.rename("%s/up.bin" % d, "%s/moved.bin" % d)
with open("moved.bin", "wb") as f:
    ftp.retrbinary("RETR %s/moved.bin" % d, f.write)
with open("a.bin", "wb") as f:
    ftp.retrbinary("RETR pub/a.bin", f.write)
ftp.delete("%s/moved.bin" % d)
ftp.rmd(d)
check(ftp.quit() == "221 Goodbye.", "quit() returns the 221 reply")

s = socket.create_connection((os.environ["KIT_ADDR"], 21), timeout=60)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")
def reply():
    line = f.readline().decode("latin-1")
    while line[3:4] == "-":
        line = f.readline().decode("latin-1")
    return line.rstrip("\r\n")
reply()
s.sendall(("USER anna\r\nPASS %s\r\nPWD\r\n" % os.environ["PASSWORD"]).encode())
got = [reply(), reply(), reply()]
check(got[0].startswith("331 ") and got[1].startswith("230 ") and got[2].startswith('257 "/"'),
      "USER, PASS, PWD in one segment: %r" % got)
check(not any(os.environ["PASSWORD"] in r for r in got), "no reply repeats the password")
for piece in (b"NO", b"OP\r", b"\n"):
    s.sendall(piece)
    time.sleep(0.2)
check(reply() == "200 Ok.", "NOOP in three pieces")
s.sendall(b"NOOP\r\n" * 200)
check(all(reply() == "200 Ok." for _ in range(200)), "200 NOOPs in a row, each answered")
s.sendall(b"X" * 100000 + b"\r\nNOOP\r\n")
check(reply() == "500 Command line too long.", "a line of 100000 bytes")
check(reply() == "200 Ok.", "the next line answered")
s.sendall(b"QUIT\r\n")
check(reply() == "221 Goodbye.", "QUIT")
check(f.read() == b"", "closed after 221")
sys.exit(1 if bad else 0)
PYEOF
)
ran $? "ftplib" "$out"
printf '%s\n' "$out" | grep '^FAIL' >&2
served "ftplib cd into the read-only directory" "CWD ro"
no_refusals "ftplib" "500 Command line too long."
quit_answered "ftplib"
same_file "$ROOT/pub/a.bin" a.bin "ftplib get byte-exact"
same_file "$ROOT/pub/b.txt" pub/b.txt "ftplib nlst and fetch of pub"
same_file "$LAB_DIR/up.bin" moved.bin "ftplib put byte-exact"
uploaded_and_gone ftplib $d
cd "$LAB_DIR/work" || exit 1

dir_times_now=$(dir_times)
[ "$dir_times_now" = "$TIMES_BEFORE" ] && ok "directories visited keep their times" || fail "times changed: $dir_times_now"

# --- The console never shows the password; Esc ends portico.
lab_keys $'\e'
lab_wait_kit 60
status=$?
[ $status -eq 0 ] || fail "portico exit status after Esc: $status"
grep -qF "$PASSWORD" "$LAB_DIR/kit.log" && fail "the password is on portico's console"
if [ $FAILS -ne 0 ]; then
  echo "---- portico console (end) ----" >&2
  tail -c 4000 "$LAB_DIR/kit.log" | cat -v >&2
  echo "$FAILS check(s) failed" >&2
  exit 1
fi
echo "stock ftp clients: all checks passed"
