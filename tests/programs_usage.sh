# Every program's command line, before any PC starts: --help and -h show the
# usage with every option on standard output and end with 0; --version shows
# one version line and ends with 0; a command line a program refuses gets
# exactly two lines on standard error, the first naming the bad option or
# value, the second "try 'NAME --help'", nothing on standard output, and exit
# code 2; a failure at run time ends with 1 and its reason.
BIN=${KIT_BIN:?}
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }

MACHINE="--link --mac --pktdrv-int --drive --link-offload --link-faults"
declare -A OPTIONS=(
  [portico]="--ip --netmask --gateway --dhcp --dns --accounts --passwd --passive --passive-ports --log --max-sessions --max-sessions-per-address --anonymous --root --permission --tcp-window --help --version $MACHINE"
  [client]="--ip --netmask --gateway --dhcp --dns --tcp-window --version HOST PORT $MACHINE"
  [session]="--then tavrin wirepeek tavcall pktinfo $MACHINE"
  [tavrin]="$MACHINE"
  [wirepeek]="FILE $MACHINE"
)
work=$(mktemp -d)
out=$work/out err=$work/err
trap 'rm -rf "$work"' EXIT

# run NAME ARGS...: the program with no input; $status, $out and $err after it.
run() {
  local program=$1
  shift
  timeout 20 "$BIN/$program" "$@" </dev/null >"$out" 2>"$err"
  status=$?
}

# refused "EXPECTED FIRST LINE" NAME ARGS...: a usage error as described above.
refused() {
  local expected=$1 program=$2
  shift 2
  run "$program" "$@"
  local what="$program $*"
  [ $status -eq 2 ] || fail "$what: exit code $status, not 2"
  [ -s "$out" ] && fail "$what wrote to standard output: $(head -2 "$out")"
  [ "$(wc -l <"$err")" -eq 2 ] || fail "$what: $(wc -l <"$err") lines on standard error: $(head -5 "$err")"
  [ "$(sed -n 1p "$err")" = "$program: $expected" ] || fail "$what: first line '$(sed -n 1p "$err")', not '$program: $expected'"
  [ "$(sed -n 2p "$err")" = "try '$program --help'" ] || fail "$what: second line '$(sed -n 2p "$err")'"
}

for program in portico client session tavrin wirepeek; do
  for help in --help -h; do
    run "$program" $help
    [ $status -eq 0 ] || fail "$program $help: exit code $status"
    [ -s "$err" ] && fail "$program $help wrote to standard error: $(head -2 "$err")"
    grep -q "^usage: $program " "$out" || fail "$program $help: no line 'usage: $program ...'"
    grep -q "^usage:.*\[HOST\|\[PORT\|\[IP" "$out" && fail "$program $help: a required argument in brackets"
    for option in ${OPTIONS[$program]}; do
      grep -qF -- "$option" "$out" || fail "$program $help: $option not in the usage"
    done
    grep -q "default" "$out" || fail "$program $help: no defaults"
  done
  run "$program" --version
  [ $status -eq 0 ] || fail "$program --version: exit code $status"
  [ -s "$err" ] && fail "$program --version wrote to standard error: $(head -2 "$err")"
  [ "$(wc -l <"$out")" -eq 1 ] || fail "$program --version: $(wc -l <"$out") lines"
  grep -Eq "^$program \(netkit\) [0-9]+\.[0-9]+\.[0-9]+, commit ([0-9a-f]+|unknown).* of ([0-9-]+|unknown)$" "$out" \
    || fail "$program --version: '$(cat "$out")'"
  refused "unknown option '--no-such-option'" "$program" --no-such-option
  refused "--mac takes an address such as 02:00:00:00:02:17, not 'zz'" "$program" --mac zz
done

# The messages of each program's own command line.
refused "PORT is missing after HOST '128.128.1.100'" client --link tap:x 128.128.1.100
refused "unexpected argument 'extra'" client --link tap:x 128.128.1.100 7001 extra
refused "PORT takes a number from 0 to 65535, not '99999'" client 128.128.1.100 99999
refused "HOST and PORT are missing" client
refused "unknown option '--verbose'" client --verbose 128.128.1.100 7
refused "--passive-ports 3000-2000: the first port must not exceed the last" portico --passive-ports 3000-2000
refused "--passive-ports takes a range A-B of ports from 1024 to 65535, not '80-90'" portico --passive-ports 80-90
refused "--passwd: an account name is needed, not ''" portico --passwd ''
refused "--passwd: an account name holds no blanks or control characters, not 'with space'" portico --passwd 'with space'
refused "--passwd: an account name holds no ':', not 'a:b'" portico --passwd a:b
refused "option --log needs a value" portico --log
refused "--max-sessions takes a number of sessions from 1 to 1000, not '0'" portico --max-sessions 0
refused "--max-sessions-per-address takes a number of sessions from 1 to 1000, not '0'" portico --max-sessions-per-address 0
refused "--permission takes read or write, not 'readonly'" portico --passwd anna --permission readonly
refused "unexpected argument 'b.pcap'" wirepeek a.pcap b.pcap
refused "unexpected argument 'x'" tavrin x
refused "unknown program 'nosuch'" session tavrin --then nosuch
refused "tavcall: FRAME takes 14 to 1514 bytes in hexadecimal, not 'abc'" session tavrin --then tavcall abc
refused "no program named" session

# The accounts file: a directory is refused at start (exit 1); one that other
# users may read is used, with a warning.
run portico --accounts "$work"
[ $status -eq 1 ] || fail "portico --accounts DIRECTORY: exit code $status, not 1"
grep -qx "portico: the accounts file $work is a directory" "$err" || fail "portico --accounts DIRECTORY: $(cat "$err")"
printf 'anna:%s\n' '$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/' >"$work/accounts"
chmod 644 "$work/accounts"
run portico --accounts "$work/accounts"
[ $status -eq 1 ] || fail "portico without a packet driver: exit code $status, not 1"
grep -qF "portico: the accounts file $work/accounts (mode 0644) can be read or changed by other users: chmod 600 $work/accounts" "$err" \
  || fail "portico --accounts (mode 0644): no warning: $(cat "$err")"
grep -qF "Could not initialise network adapter." "$out" || fail "portico without a packet driver: $(cat "$out")"
chmod 600 "$work/accounts"
run portico --accounts "$work/accounts"
grep -q "other users" "$err" && fail "portico --accounts (mode 0600): a warning: $(cat "$err")"
# A log that cannot be opened is a failure at run time.
run portico --log "$work/no/such/dir/log"
[ $status -eq 1 ] || fail "portico --log in a missing directory: exit code $status, not 1"
grep -q "^portico: cannot open the log $work/no/such/dir/log: " "$err" || fail "portico --log: $(cat "$err")"
# --passwd prints the new fields when asked for them, the plain line otherwise.
line=$(printf 'pw\n' | timeout 20 "$BIN/portico" --passwd anna --root /pub --permission read 2>/dev/null)
[[ "$line" =~ ^anna:\$[^:]+:/pub:read$ ]] || fail "portico --passwd with --root and --permission printed '$line'"
line=$(printf 'pw\n' | timeout 20 "$BIN/portico" --passwd anna 2>/dev/null)
[[ "$line" =~ ^anna:\$[^:]+$ ]] || fail "portico --passwd alone printed '$line'"
# portico refuses a drive that holds its accounts file, its log or the
# driver's handle file, naming the file, before anything starts (exit 1).
mkdir -p "$work/srv" "$work/keep"
cp "$work/accounts" "$work/srv/accounts"
cp "$work/accounts" "$work/keep/accounts"
served_refused() {  # served_refused WHAT ARGS...: portico ARGS ends with 1, naming WHAT and the drive
  local what=$1
  shift
  (cd "$work/keep" && timeout 20 "$BIN/portico" "$@" </dev/null >"$out" 2>"$err")
  local status=$?
  [ $status -eq 1 ] || fail "portico $*: exit code $status with $what inside the drive"
  grep -qF "$what" "$err" && grep -qF "would be served to every client" "$err" ||
    fail "portico $*: no message naming $what: $(head -2 "$err")"
  [ -e "$work/srv/PktDrv.Hdl" ] && fail "portico $*: a handle file was made in the drive"
}
served_refused "$work/srv/accounts" --drive "C=$work/srv" --accounts "$work/srv/accounts"
served_refused "$work/srv/portico.log" --drive "C=$work/srv" --accounts "$work/keep/accounts" --log "$work/srv/portico.log"
[ -e "$work/srv/portico.log" ] && fail "portico made its log inside the drive before refusing"
served_refused "PktDrv.Hdl" --link tap:none --drive "C=$work/keep" --accounts "$work/srv/accounts"
# A bad access field in the accounts file: refused with the file and the line.
printf '%s:/pub:readonly\n' "$(cat "$work/keep/accounts")" >"$work/keep/bad"
chmod 600 "$work/keep/bad"
(cd "$work/keep" && timeout 20 "$BIN/portico" --drive "C=$work/srv" --accounts "$work/keep/bad" </dev/null >"$out" 2>"$err")
[ $? -eq 1 ] || fail "portico with a bad permission field: not exit code 1"
grep -qF "$work/keep/bad: line 1: account anna: the permission 'readonly'" "$err" ||
  fail "portico with a bad permission field: $(head -2 "$err")"
# No packet driver: client's failure at run time.
run client 128.128.1.100 7
[ $status -eq 1 ] || fail "client without a packet driver: exit code $status, not 1"

[ $FAILS -eq 0 ] && echo "all programs: --help, -h, --version, usage errors and run-time failures as they should be"
exit $FAILS
