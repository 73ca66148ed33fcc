"""bench/report.py: figures that miss their own target are flagged (and only those), lines it does not know
pass through unchanged, and each panel's figures are read from the scripts' lines."""
import os
import sys

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "bench"))
import report  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


cases = [
    ("kit-win     over kit    : RETR   9.7x, STOR   8.8x (target 10x); of link: RETR  67 %", 2),
    ("kit-win     over kit    : RETR  10.2x, STOR  12.0x (target 10x); of link: RETR  67 %", 0),
    ("worst NOOP 12.5 ms (target under 100 ms), worst RETR 1.20 x alone (target 1.5)", 0),
    ("worst NOOP 140.0 ms (target under 100 ms), worst RETR 1.70 x alone (target 1.5)", 2),
    ("no loss  tried  16, completed  16, corrupted 0 (must be 0), partial kept 0", 0),
    ("no loss  tried  16, completed  15, corrupted 1 (must be 0), partial kept 0", 1),
    ("(failed: see build/bench/fault.err)", 1),
    ("a line nobody knows, 3.5x faster than last week", 0),
]
for line, misses in cases:
    got = report.target_misses(line)
    check(len(got) == misses, "%r: %d misses expected, got %r" % (line, misses, got))

raw = """== ping (3 s)
ping RTT median, 200 echo requests of 56 data bytes every 0.01 s (ping):
  kernel -> kit over TAP:      0.055 ms (200 replies)
  kernel -> kernel over veth:  0.010 ms (200 replies)
a new line someone added: 42 widgets

== ftp_server (95 s)
kit         RETR  21.86 MiB/s  STOR  21.30 MiB/s  NOOP median   0.036 ms  idle CPU  0.20 %  peak RSS 21.3 MiB
kit-win     over kit    : RETR   9.7x, STOR   8.8x (target 10x); of link: RETR  67 %, STOR  67 %

== load (60 s)
clients    portico KiB/s (fairness) reference KiB/s (fairness)      ratio
1                   20177.8 (1.000)           535196.8 (1.000)     0.0377
5                   23484.2 (1.000)           431952.2 (0.944)     0.0544
clients    portico KiB/s (fairness)  of one client's   rounds KiB/s
1               221008.5 (1.000)             1.00   194073 221009 237421

== fault (200 s)
  default  27.10/28.00  39.60/40.20  -/- (no reply)
  windowed 1.20/1.50  1.10/1.40
""".splitlines()
out, flags = report.annotate(raw)
check(flags == 2, "two flags in the sample report, got %d" % flags)
check([l for l in out if not l.startswith((report.NOTE, report.FLAG))] == raw,
      "every line of the scripts passes through unchanged, in order")
check(any(l.startswith(report.NOTE) for l in out), "explanations are given")
f = report.figures(raw)
check(f["ping"] == [("ping 56 B, kernel->kit", 0.055), ("ping 56 B, veth only", 0.010)], "ping: %r" % f["ping"])
check(f["ftp"] == [("kit", 21.86, 21.30, 0.036)], "ftp: %r" % f["ftp"])
check(f["load"] == [(1, 20177.8, 1.0, 535196.8, 1.0), (5, 23484.2, 1.0, 431952.2, 0.944)], "load: %r" % f["load"])
check(f["load_win"] == [(1, 221008.5, 1.0)], "windowed load: %r" % f["load_win"])
check(f["fault"].get("windowed") == [(1.2, False), (1.1, False)], "fault windowed: %r" % f["fault"])
check(f["fault"].get("default") == [(27.1, False), (39.6, False), (None, True)], "fault default: %r" % f["fault"])

if failures:
    sys.exit("%d failures" % len(failures))
print("bench/report.py: targets flagged, lines kept, figures read")
