# Every program: --help and -h show the usage with every option on standard
# output and end with 0; an unknown option shows the usage on standard error
# and ends with a code other than 0, before any PC starts (nothing else on
# standard output).
BIN=${KIT_BIN:?}
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }

MACHINE="--link --mac --pktdrv-int --drive --link-offload --link-faults"
declare -A OPTIONS=(
  [portico]="--ip --netmask --gateway --dhcp --dns --accounts --passwd --passive --passive-ports --log --help $MACHINE"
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
[ $FAILS -eq 0 ] && echo "all programs: --help, -h and unknown options as they should be"
exit $FAILS
