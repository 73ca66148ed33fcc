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
    # A target covers the clause before it, whatever words stand between the figure and it.
    ("kit median 0.59 of the relay path's (target at most 0.50), 0.52 of the thread hand-off's", 1),
    ("kit median 0.45 of the relay path's (target at most 0.50), 0.52 of the thread hand-off's", 0),
    ("kit-win-off of the per-frame relay (link): RETR 2.41x, STOR 0.84x (target at least 1.5x)", 1),
    ("kit-win-off RETR: CPU per MiB 2.9x pyftpdlib's (target at most 4x), 96 system calls per MiB (target under 100)",
     0),
    ("kit-win-off RETR: CPU per MiB 4.9x pyftpdlib's (target at most 4x), 120 system calls per MiB (target under 100)",
     2),
    ("(j) 50 sessions guess for 30 s: 6 guesses answered, 3.50 per second (target under 2); the user logged in", 1),
    ("windowed 50 clients over one client: 0.99x by the rounds' medians (target at least 1x)", 1),
]
for line, misses in cases:
    got = report.target_misses(line)
    check(len(got) == misses, "%r: %d misses expected, got %r" % (line, misses, got))

raw = """== ping (3 s)
ping RTT, 200 echo requests of 56 data bytes every 0.01 s (ping -c 200 -i 0.01 -s 56 -W 1):
  kernel -> kit over TAP:                        median 0.055 ms, p99 0.138 ms (200 replies)
  kernel -> kit, PC_LINK_RECEIVE=thread:         median 0.110 ms, p99 0.189 ms (200 replies)
  kernel -> TAP - bench_tap_relay - TAP -> kernel: median 0.097 ms, p99 0.188 ms (200 replies)
  kernel -> kernel over veth:                    median 0.010 ms, p99 0.059 ms (200 replies)
  kit median 0.57 of the relay path's (target at most 0.50), 0.50 of the thread hand-off's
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
16777216-byte RETR under drop=0.05,dup=0.02,reorder=0.02, seconds per seed: RETR to 226 / whole session with login
  default  27.10/28.00  39.60/40.20  -/- (no reply)
  windowed 1.20/1.50  1.10/1.40
""".splitlines()
out, flags = report.annotate(raw)
check(flags == 3, "three flags in the sample report, got %d" % flags)
check([l for l in out if not l.startswith((report.NOTE, report.FLAG))] == raw,
      "every line of the scripts passes through unchanged, in order")
check(any(l.startswith(report.NOTE) for l in out), "explanations are given")
f = report.figures(raw)
check(f["ping"] == [("ping 56 B, kernel->kit", 0.055), ("ping 56 B, TAP relay", 0.097),
                    ("ping 56 B, veth only", 0.010)], "ping: %r" % f["ping"])
check(f["fault_title"] == "16 MiB RETR under drop=0.05,dup=0.02,reorder=0.02", "fault title: %r" % f["fault_title"])
check(f["ftp"] == [("kit", 21.86, 21.30, 0.036)], "ftp: %r" % f["ftp"])
check(f["load"] == [(1, 20177.8, 1.0, 535196.8, 1.0), (5, 23484.2, 1.0, 431952.2, 0.944)], "load: %r" % f["load"])
check(f["load_win"] == [(1, 221008.5, 1.0)], "windowed load: %r" % f["load_win"])
check(f["fault"].get("windowed") == [(1.2, False), (1.1, False)], "fault windowed: %r" % f["fault"])
check(f["fault"].get("default") == [(27.1, False), (39.6, False), (None, True)], "fault default: %r" % f["fault"])

if failures:
    sys.exit("%d failures" % len(failures))
print("bench/report.py: targets flagged, lines kept, figures read")
