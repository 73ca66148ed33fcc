# make install DESTDIR=... PREFIX=...: every program and its man page land
# under the prefix, each page renders with man -l and lists every option the
# installed program's --help shows, and the service examples are there with
# the prefix's paths in the unit.
SRC=${KIT_SRC:?}
BUILD=${KIT_BUILD:?}
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
DEST=$(mktemp -d)
trap 'rm -rf "$DEST"' EXIT
PREFIX=/opt/netkit-test

if ! make -s -C "$SRC" install DESTDIR="$DEST" PREFIX="$PREFIX" KIT_BUILD="$BUILD" >"$DEST.log" 2>&1; then
  fail "make install: $(tail -20 "$DEST.log")"
fi
rm -f "$DEST.log"
ROOT=$DEST$PREFIX
for program in portico client session tavrin wirepeek; do
  bin=$ROOT/bin/$program page=$ROOT/share/man/man1/$program.1
  [ -x "$bin" ] || { fail "$bin missing"; continue; }
  [ -f "$page" ] || { fail "$page missing"; continue; }
  rendered=$(MANWIDTH=80 man -l "$page" 2>"$DEST/err")
  [ -s "$DEST/err" ] && fail "man -l $program.1 warns: $(head -3 "$DEST/err")"
  echo "$rendered" | grep -q "^NAME" || fail "$program.1 renders without a NAME section"
  echo "$rendered" | grep -q "EXIT STATUS" || fail "$program.1 has no EXIT STATUS"
  # The rendered page, joined up again where man hyphenated a word at a line end.
  text=$(echo "$rendered" | sed -e ':a' -e '/‐$/N; s/‐\n *//; ta')
  for option in $("$bin" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$program.1 does not list $option"
  done
done
examples=$ROOT/share/doc/netkit/examples
unit=$examples/portico.service
[ -f "$unit" ] || fail "$unit missing"
grep -q "^ExecStart=.* $PREFIX/bin/portico --link tap:kit0" "$unit" || fail "the unit does not start $PREFIX/bin/portico"
grep -q "^ExecStartPre=$PREFIX/share/doc/netkit/examples/portico-netns up" "$unit" || fail "the unit makes no namespace"
grep -q "^ExecReload=/bin/kill -HUP" "$unit" || fail "the unit does not reload with SIGHUP"
grep -q "@PREFIX@" "$unit" && fail "the unit still holds @PREFIX@"
[ -x "$examples/portico-netns" ] || fail "portico-netns missing or not executable"
[ -f "$examples/portico.logrotate" ] || fail "portico.logrotate missing"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" 2>&1 | grep -i "unknown\|invalid" && fail "systemd-analyze verify finds faults"
fi
[ $FAILS -eq 0 ] && echo "make install: five programs, their man pages and the service examples under $PREFIX"
exit $FAILS
