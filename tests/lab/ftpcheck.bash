# Checks for lab scripts that run stock FTP clients against portico (sourced
# after lib.sh): a client's exit status, files compared byte for byte, and
# what portico's console shows it received and answered since mark.
# (Named .bash: it is no test of its own.)
PORTICO="$KIT_BIN/portico"
T=180  # bound of one client run; generous, for a loaded machine
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }
same_file() {  # same_file A B WHAT
  if [ -f "$1" ] && [ -f "$2" ] && cmp -s "$1" "$2"; then ok "$3"; else fail "$3"; fi
}
ran() {  # ran STATUS WHAT OUTPUT: a client's exit status
  if [ "$1" -eq 0 ]; then ok "$2 exit status 0"; else fail "$2 exit status $1"; printf '%s\n' "$3" | tail -25 >&2; fi
}
in_ns() { timeout "$T" ip netns exec "$LAB_NS" "$@"; }

# --- The console of one client's sessions: what portico logged since MARK.
MARK=0
mark() { MARK=$(stat -c %s "$LAB_DIR/kit.log"); }
# Each line of the conversation starts with its session's number and client address, taken off here.
console() { tail -c +$((MARK + 1)) "$LAB_DIR/kit.log" | tr -d '\r' | sed -E 's/^\[[0-9]+ 128\.128\.1\.100:[0-9]+\] //'; }
# served WHAT LINE...: every LINE (a whole console line: a command received or a reply sent) is there.
served() {
  local what=$1 text line
  shift
  text=$(console)
  for line in "$@"; do
    if ! printf '%s\n' "$text" | grep -qxF -- "$line"; then
      fail "$what: the console shows no line '$line'"
      printf '%s\n' "$text" | tail -40 >&2
      return
    fi
  done
  ok "$what"
}
# served_like WHAT REGEX: some console line matches REGEX.
served_like() {
  if console | grep -qE -- "$2"; then ok "$1"; else fail "$1: no console line like '$2'"; console | tail -40 >&2; fi
}
# no_refusals WHAT [LINE...]: no reply of 4xx or 5xx but 502 (a command the server lacks, which clients
# probe for) and the LINEs given.
no_refusals() {
  local what=$1 bad line
  shift
  bad=$(console | grep -E '^[45][0-9][0-9][ -]' | grep -vE '^502 ')
  for line in "$@"; do bad=$(printf '%s\n' "$bad" | grep -vxF -- "$line"); done
  if [ -z "$bad" ]; then ok "$what: no command refused"; else fail "$what: refused: $bad"; fi
}
# quit_answered WHAT: every session of the client ended with QUIT answered by 221.
quit_answered() {
  local text quits byes
  text=$(console)
  quits=$(printf '%s\n' "$text" | grep -cx 'QUIT')
  byes=$(printf '%s\n' "$text" | grep -cx '221 Goodbye.')
  if [ "$quits" -ge 1 ] && [ "$quits" -eq "$byes" ]; then ok "$1: QUIT answered 221 ($quits)"
  else fail "$1: $quits QUIT, $byes 221 replies"; fi
}

