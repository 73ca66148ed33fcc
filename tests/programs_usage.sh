# Every program: --help and -h show the usage with every option on standard
# output and end with 0; an unknown option shows the usage on standard error
# and ends with a code other than 0, before any PC starts (nothing else on
# standard output).
BIN=${KIT_BIN:?}
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }

MACHINE="--link --mac --pktdrv-int --drive --link-offload --link-faults"
declare -A OPTIONS=(
  [portico]="--ip --netmask --gateway --dhcp --dns --accounts --passwd --passive --passive-ports --log --max-sessions-per-address --anonymous --root --permission --help $MACHINE"
  [client]="--ip --netmask --gateway --dhcp --dns $MACHINE"
  [session]="--then tavrin wirepeek tavcall pktinfo $MACHINE"
  [tavrin]="$MACHINE"
  [wirepeek]="FILE $MACHINE"
)
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for program in portico client session tavrin wirepeek; do
  for help in --help -h; do
    timeout 20 "$BIN/$program" $help </dev/null >"$out" 2>"$err"
    status=$?
    [ $status -eq 0 ] || fail "$program $help: exit code $status"
    [ -s "$err" ] && fail "$program $help wrote to standard error: $(head -2 "$err")"
    grep -qi '^usage' "$out" || fail "$program $help: no usage line"
    for option in ${OPTIONS[$program]}; do
      grep -qF -- "$option" "$out" || fail "$program $help: $option not in the usage"
    done
    grep -q "default" "$out" || fail "$program $help: no defaults"
  done
  timeout 20 "$BIN/$program" --no-such-option </dev/null >"$out" 2>"$err"
  status=$?
  [ $status -ne 0 ] || fail "$program --no-such-option: exit code 0"
  [ -s "$out" ] && fail "$program --no-such-option wrote to standard output: $(head -2 "$out")"
  grep -qF -- "--no-such-option" "$err" || fail "$program --no-such-option: the option is not named"
  grep -qi 'usage' "$err" || fail "$program --no-such-option: no usage on standard error"
done
# A bad value of one of portico's options is refused the same way.
for bad in "--passive-ports 50099-50000" "--passive-ports 80-90" "--log"; do
  timeout 20 "$BIN/portico" $bad </dev/null >"$out" 2>"$err" && fail "portico $bad: exit code 0"
  grep -qi 'usage' "$err" || fail "portico $bad: no usage on standard error"
done
# --passwd prints the new fields when asked for them, the plain line otherwise.
line=$(printf 'pw\n' | timeout 20 "$BIN/portico" --passwd anna --root /pub --permission read 2>/dev/null)
[[ "$line" =~ ^anna:\$[^:]+:/pub:read$ ]] || fail "portico --passwd with --root and --permission printed '$line'"
line=$(printf 'pw\n' | timeout 20 "$BIN/portico" --passwd anna 2>/dev/null)
[[ "$line" =~ ^anna:\$[^:]+$ ]] || fail "portico --passwd alone printed '$line'"
# portico refuses a drive that holds its accounts file, its log or the
# driver's handle file, naming the file, before anything starts.
dir=$(mktemp -d)
trap 'rm -f "$out" "$err"; rm -rf "$dir"' EXIT
mkdir -p "$dir/srv" "$dir/keep"
printf 'pw\n' | "$BIN/portico" --passwd anna >"$dir/srv/accounts" 2>/dev/null
cp "$dir/srv/accounts" "$dir/keep/accounts"
refused() {  # refused WHAT ARGS...: portico ARGS ends non-zero, naming WHAT and the drive
  local what=$1
  shift
  (cd "$dir/keep" && timeout 20 "$BIN/portico" "$@" </dev/null >"$out" 2>"$err")
  local status=$?
  [ $status -ne 0 ] || fail "portico $*: exit code 0 with $what inside the drive"
  grep -qF "$what" "$err" && grep -qF "would be served to every client" "$err" ||
    fail "portico $*: no message naming $what: $(head -2 "$err")"
  [ -e "$dir/srv/PktDrv.Hdl" ] && fail "portico $*: a handle file was made in the drive"
}
refused "$dir/srv/accounts" --drive "C=$dir/srv" --accounts "$dir/srv/accounts"
refused "$dir/srv/portico.log" --drive "C=$dir/srv" --accounts "$dir/keep/accounts" --log "$dir/srv/portico.log"
[ -e "$dir/srv/portico.log" ] && fail "portico made its log inside the drive before refusing"
refused "PktDrv.Hdl" --link tap:none --drive "C=$dir/keep" --accounts "$dir/srv/accounts"
# A bad access field in the accounts file: refused with the file and the line.
printf '%s:/pub:readonly\n' "$(cat "$dir/keep/accounts")" >"$dir/keep/bad"
(cd "$dir/keep" && timeout 20 "$BIN/portico" --drive "C=$dir/srv" --accounts "$dir/keep/bad" </dev/null >"$out" 2>"$err") &&
  fail "portico with a bad permission field: exit code 0"
grep -qF "$dir/keep/bad: line 1: account anna: the permission 'readonly'" "$err" ||
  fail "portico with a bad permission field: $(head -2 "$err")"
[ $FAILS -eq 0 ] && echo "all programs: --help, -h and unknown options as they should be"
exit $FAILS
