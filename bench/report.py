#!/usr/bin/env python3
"""make bench's report: the benchmark scripts' own lines, each figure explained in plain words next to it,
each figure that misses its own target flagged, and a chart of the side-by-side figures.

    bench/report.py RAW_REPORT OUT_DIR     writes OUT_DIR/report.txt and OUT_DIR/chart.svg, chart.png

The scripts print what they like; lines this file does not know pass through unchanged, and a chart panel
whose figures are missing says so, so a script may print new lines without breaking the report.
"""
import os
import re
import shutil
import subprocess
import sys

NOTE = "      ~ "    # an explanation, under the line it explains
FLAG = "  !! "       # a figure below (or above) its own target

# (section or None for any, pattern, explanation): each explanation is given once, under the first line of
# its section that matches.
EXPLANATIONS = [
    ("ping", r"^ping RTT",
     "RTT: the time from an ICMP echo request to its reply: the median, and p99 (99 % of the replies came "
     "sooner). Rows: Linux pings the kit through its TAP device; the same with every frame handed through the "
     "receive thread (the path of before); Linux pings Linux through two TAP devices joined by bench_tap_relay, "
     "a plain relay that moves one frame per call (what the TAP path itself costs), also with offloads; Linux "
     "pings Linux over veth with no TAP at all"),
    ("ping", r"^\s*kit median .* of the relay path's",
     "the kit's median round trip over the relay path's and over the receive thread's (below 1: the kit "
     "answers sooner than a plain relay passes a frame on and back)"),
    ("ping", r"dropped by the kit's receive path",
     "frames the kit's receive path had no room for during the run (none: every frame was taken in)"),
    ("tcp_throughput", r"^round trip \(1-byte send",
     "one byte sent by the kit until Linux's acknowledgement came back: the round trip that bounds the "
     "default TCP mode"),
    ("tcp_throughput", r"^stop-and-wait bound",
     "the bound: the kit's default TCP sends one 536-byte piece and waits for its acknowledgement, so it can "
     "move at most 536 bytes per round trip measured above; \"N% of the bound\" below is a transfer's rate over "
     "that ceiling (above 100 % when Linux acknowledges two pieces at once or the round trip measured with one "
     "byte is longer than a full piece's)"),
    ("tcp_throughput", r"^kit -> kernel as the Linux receiver counted it|^kernel side of kit -> kernel",
     "the same transfer counted by the receiving Linux socket (its own clock, its own byte count)"),
    ("ftp_server", r"^kit\s+RETR",
     "per row: download (RETR) and upload (STOR) rate of a 16 MiB file, median of the rounds; NOOP: median "
     "time from command to reply; idle CPU: share of a core while nothing happens; peak RSS: most memory held; "
     "byte-exact: every file arrived unchanged"),
    ("ftp_server", r"^\s+rounds:", "the rates of each round, in order (the median of them is the figure above)"),
    ("ftp_server", r"RETR cost: CPU",
     "processor time of every thread (the scheduler's count) and system calls, per MiB downloaded, over 8 "
     "downloads of 16 MiB counted from after the login; lower is better"),
    ("ftp_server", r"of the per-frame relay \(link\)",
     "the windowed mode with --link-offload over the link's limit without offloads (pyftpdlib through "
     "bench_tap_relay, one frame per call): above 1, the large segments beat any per-frame link"),
    ("ftp_server", r"^kit-win-off RETR: CPU per MiB",
     "the offloaded windowed download's processor time per MiB over pyftpdlib's, and its system calls per MiB"),
    ("ftp_server", r"over kit-thr",
     "the default (stop-and-wait) mode over the same with the receive thread's hand-off: what the shorter round "
     "trip gains; RETR sends one piece per round trip and gains, STOR (Linux sends, the kit only acknowledges) "
     "does not wait for the kit's round trip"),
    ("ftp_server", r"over kit\s*:",
     "how many times faster the windowed TCP mode is than the default one, and what share of the link's own "
     "limit (pyftpdlib through the same kind of TAP path) it reaches"),
    ("load", r"^clients\s+portico KiB/s",
     "per client count: the average download rate of each client, and in brackets the fairness (Jain's "
     "index over the clients' rates: 1.000 = every client got the same share, 1/N = one client got it all); "
     "ratio: portico's rate over the reference's"),
    ("load", r"^CPU seconds per transferred MiB", "processor time spent per MiB moved, lower is better"),
    ("load", r"^peak memory \(VmHWM\)", "the most resident memory each server held during the run"),
    ("load", r"100 connection attempts at once",
     "connected: greeted by the server; refused: answered by a reset at once; reset: the connection was reset "
     "before a greeting came; hung: no answer within the client's time-out"),
    ("load", r"^clients\s+portico KiB/s \(fairness\)\s+of one client's",
     "windowed mode, several clients at once: rate per client, fairness, and the rate of all clients together "
     "over that of one client alone (1.00: the clients share what one gets)"),
    ("load", r"^load run: \d+ downloads at once",
     "that many clients download at once: completed byte for byte, corrupted, and connection requests refused "
     "while the server's list of pending connections was full (the client then tries again)"),
    ("load", r"MiB per client, portico --max-sessions 100",
     "50 clients download at once (windowed also one alone, for comparison), three rounds each, while one more "
     "client, logged in, sends a NOOP every half second: the rate of all clients together, Jain's fairness over "
     "their rates, and that client's slowest NOOP reply"),
    ("load", r"^(default|windowed): frames dropped by the receive path",
     "what the kit's receive path threw away over that mode's rounds (\"queue full\": a frame came while "
     "every slot of the packet driver's receive queue was taken; none: every frame was taken in)"),
    ("load", r"^50-client rounds",
     "over every 50-client round: the transfers that did not complete, and the slowest NOOP of the other client"),
    ("load", r"^windowed, 50 clients together",
     "the windowed mode's 50 clients together over one client alone (medians of the rounds): at least 1, adding "
     "clients costs no throughput"),
    ("fault", r"tried\s+\d+, completed",
     "per fault setting: transfers tried, completed byte for byte, failed with a clean error reply, corrupted "
     "(must be 0), partial uploads kept, without any reply; then the time the line took; replies: the error "
     "replies of the failed transfers (\"-\": none failed); descriptors: the server's open files before -> after"),
    ("fault", r"seconds per seed",
     "one download of the size the line names per seed of the fault generator, under the faults it names: "
     "seconds from RETR to the 226 reply / seconds of the whole session with login; a seed fixes which frames "
     "are hit, so a row can be run again"),
    ("fault", r"RETR to 226: median",
     "over the seeds of the row above: the median and the slowest time, and how many files arrived byte for byte"),
    ("fault", r"^broken off by the client",
     "a client that resets its connection in the middle of a transfer: how the server ended that transfer and "
     "the reply it gave"),
    ("idle", r"idle (polling|Net_Work) loop",
     "the kit's polling loop with nothing arriving: the processor time it takes while it waits"),
    ("stall", r"^\(g\) \d+ echo requests",
     "(g): echo requests from addresses nobody owns, sent from the broadcast Ethernet address, so that the kit "
     "must ask ARP for each sender; (h): portico's DHCP lease renewed against a server that no longer answers"),
    ("stall", r"^worst NOOP",
     "over every row: the well-behaved client's slowest NOOP, and its slowest download over the download alone"),
    ("stall", r"^beyond the limit",
     "more clients than --max-sessions allows at once: those beyond it are told 421 and closed"),
    ("stall", r"^\(i\) one address holds",
     "(i): one address opens more connections than it may hold, never logs in and trickles a byte into each "
     "now and then: what it got, and how a user from another address fared meanwhile (logins, NOOP replies)"),
    ("stall", r"^\(j\) 50 parallel sessions",
     "(j): 50 sessions from one address guess passwords: the guesses answered per second for the whole "
     "address, and how a user from another address with the right password fared meanwhile"),
    ("stall", r"^well-behaved client",
     "a client that behaves, measured while one misbehaving client (each row) is at work: its NOOP replies and "
     "its 1 MiB download, and that download's time over the time it takes alone"),
    ("stall", r"^connect to greeting",
     "time from a connection request to the server's greeting, while the row's load is on"),
    ("stall", r"^a PASS \(crypt",
     "the time a correct password takes to check (a deliberately slow hash), beside a NOOP's"),
]

NUMBER = r"(\d+(?:\.\d+)?)"


TARGET = re.compile(r"\(target (?:(under|below|at most|at least) )?" + NUMBER + r"\s*(x)?[^)]*\)")


def _meets(figure, qualifier, target, slowdown):
    """Whether a figure meets its target: under/below strictly, at most, at least; a bare
    target is a floor, except for a slow-down ("1.2 x alone (target 1.5)"), where it is a ceiling."""
    if qualifier in ("under", "below"):
        return figure < target
    if qualifier == "at most" or (qualifier is None and slowdown):
        return figure <= target
    return figure >= target


def _wording(qualifier, slowdown):
    if qualifier in ("under", "below"):
        return "is not under"
    if qualifier == "at most" or (qualifier is None and slowdown):
        return "is above"
    return "is below"


def target_misses(line):
    """Messages for the figures on a line that miss the target the same line states. A target
    covers the clause before it (from the line's start or the previous target): with a target
    in x, every speed-up "LABEL 1.5x" there; otherwise the clause's last figure."""
    misses, clause_start = [], 0
    for m in TARGET.finditer(line):
        clause = line[clause_start:m.start()]
        clause_start = m.end()
        qualifier, target, times = m.group(1), float(m.group(2)), m.group(3)
        if times:
            for f in re.finditer(r"(?:(\w[\w-]*)\s+)?" + NUMBER + r"x\b", clause):
                if not _meets(float(f.group(2)), qualifier, target, False):
                    misses.append("%s%sx %s its target of %gx" % (f.group(1) + " " if f.group(1) else "", f.group(2),
                                                                 _wording(qualifier, False), target))
            continue
        figures = list(re.finditer(NUMBER + r"(?:\s*(ms|s|%)(?![\w/]))?", clause))
        if not figures:
            continue
        f = figures[-1]
        slowdown = clause[f.end():].lstrip().startswith("x alone")
        if not _meets(float(f.group(1)), qualifier, target, slowdown):
            unit = " " + f.group(2) if f.group(2) else (" x alone" if slowdown else "")
            misses.append("%s%s %s its target of %g" % (f.group(1), unit, _wording(qualifier, slowdown), target))
    # "corrupted 3 (must be 0)".
    for m in re.finditer(r"(\w+) " + NUMBER + r" \(must be " + NUMBER + r"\)", line):
        if float(m.group(2)) != float(m.group(3)):
            misses.append("%s %s, which must be %s" % (m.group(1), m.group(2), m.group(3)))
    if re.search(r"\(failed: see ", line):
        misses.append("this benchmark failed: no figures from it")
    return misses


def annotate(lines):
    """The report's lines with explanations and flags; also the number of flags."""
    out, given, section, flags = [], set(), None, 0
    for line in lines:
        m = re.match(r"^== (\S+)", line)
        if m:
            section = m.group(1)
        out.append(line)
        for i, (where, pattern, text) in enumerate(EXPLANATIONS):
            if i in given or (where and where != section) or not re.search(pattern, line):
                continue
            given.add(i)
            out.append(NOTE + text)
        for miss in target_misses(line):
            out.append(FLAG + "MISSED TARGET: " + miss)
            flags += 1
    return out, flags


# --- Figures for the chart -------------------------------------------------------------------------------------

FTP_LABELS = {
    "kit": "portico default TCP",
    "kit-win": "portico --tcp-window",
    "kit-thr": "portico default TCP, receive thread",
    "kit-off": "portico, offload",
    "kit-win-off": "portico --tcp-window, offload",
    "ref": "pyftpdlib (Linux TCP, veth)",
    "link": "link's limit (TAP relay)",
    "link-off": "link's limit, offload",
}


PING_LABELS = {"kit": "kernel->kit", "TAP": "TAP relay", "kernel": "veth only"}


def figures(lines):
    f = {"ftp": [], "ping": [], "load": [], "load_win": [], "fault": {}, "fault_title": None}
    section, table, ping_size = None, None, None
    for line in lines:
        m = re.match(r"^== (\S+)", line)
        if m:
            section, table = m.group(1), None
            continue
        if section == "ping":
            m = re.search(r"echo requests of (\d+) data bytes", line)
            if m:
                ping_size = m.group(1)
            m = re.search(r"kernel -> (kit over TAP|TAP - bench_tap_relay - TAP -> kernel|kernel over veth):"
                          r"\s+(?:median\s+)?" + NUMBER + " ms", line)
            if m and ping_size:
                who = PING_LABELS[m.group(1).split()[0]]
                f["ping"].append(("ping %s B, %s" % (ping_size, who), float(m.group(2))))
        elif section == "ftp_server":
            m = re.match(r"^(\S+)\s+RETR\s+" + NUMBER + r" MiB/s\s+STOR\s+" + NUMBER + r" MiB/s\s+NOOP median\s+"
                         + NUMBER + " ms", line)
            if m:
                f["ftp"].append((m.group(1), float(m.group(2)), float(m.group(3)), float(m.group(4))))
        elif section == "load":
            if re.match(r"^clients\s+portico KiB/s \(fairness\)\s+reference", line):
                table = "load"
                continue
            if re.match(r"^clients\s+portico KiB/s \(fairness\)\s+of one", line):
                table = "load_win"
                continue
            m = re.match(r"^(\d+)\s+" + NUMBER + r" \(" + NUMBER + r"\)\s+" + NUMBER + r" \(" + NUMBER + r"\)", line)
            if m and table == "load":
                f["load"].append(tuple(float(x) for x in m.groups()))
                continue
            m = re.match(r"^(\d+)\s+" + NUMBER + r" \(" + NUMBER + r"\)", line)
            if m and table == "load_win":
                f["load_win"].append(tuple(float(x) for x in m.groups()))
        elif section == "fault":
            m = re.match(r"^(\d+)-byte RETR under (\S+),", line)
            if m:
                f["fault_title"] = "%s RETR under %s" % (size_words(int(m.group(1))), m.group(2))
            m = re.match(r"^\s+(default|windowed)\s+(\S.*)$", line)
            if m and "/" in m.group(2):
                seeds = re.findall(r"(" + NUMBER + r"|-)/(?:" + NUMBER + r"|-)( \([^)]*\))?", m.group(2))
                f["fault"][m.group(1)] = [(None if s[0] == "-" else float(s[0]), bool(s[3])) for s in seeds]
    return f


def size_words(n):
    """16777216 -> "16 MiB"."""
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size and n % size == 0:
            return "%d %s" % (n // size, unit)
    return "%d bytes" % n


def write_data(path, rows):
    with open(path, "w") as out:
        for row in rows:
            out.write(" ".join(str(x) for x in row) + "\n")


def gnuplot_script(f, d, terminal, output):
    """Four panels; a panel without figures says so."""
    s = [terminal, 'set output "%s"' % output,
         'set multiplot layout 2,2 title "netkit benchmarks: portico beside its references (same run)" '
         'font ",14"',
         'set style fill solid 0.85 border -1', 'set grid ytics lc rgb "#dddddd"', 'set key top left',
         'set datafile separator "|"']

    def empty(title):
        return ['set title "%s"' % title, 'unset xtics', 'unset ytics', 'unset logscale', 'set xrange [0:1]',
                'set yrange [0:1]', 'set label 1 "no figures in this report" at 0.5,0.5 center',
                'plot NaN notitle', 'unset label 1', 'set xtics', 'set ytics', 'set autoscale']

    # 1: FTP throughput.
    if f["ftp"]:
        write_data(d + "/ftp.dat", [("%s|%g|%g" % (FTP_LABELS.get(k, k), r, w),) for k, r, w, _ in f["ftp"]])
        s += ['set title "FTP throughput, 16 MiB file (MiB/s, log scale; higher is better)"',
              'set style data histograms', 'set style histogram clustered gap 1', 'set boxwidth 0.9',
              'set logscale y', 'set yrange [1:*]', 'set xtics rotate by -30 font ",9" nomirror',
              'set ylabel "MiB/s"',
              'plot "%s/ftp.dat" using 2:xtic(1) title "RETR (download)" lc rgb "#1f77b4", '
              '"" using 3 title "STOR (upload)" lc rgb "#ff7f0e"' % d,
              'unset logscale y', 'set autoscale y', 'unset ylabel']
    else:
        s += empty("FTP throughput")
    # 2: latency.
    lat = [("NOOP, " + FTP_LABELS.get(k, k), n) for k, _, _, n in f["ftp"] if k in ("kit", "kit-win", "ref")]
    lat += f["ping"]
    if lat:
        write_data(d + "/latency.dat", [("%s|%g" % row,) for row in lat])
        s += ['set title "Latency: NOOP reply and ping round trip (ms, median; lower is better)"',
              'set style data histograms', 'set style histogram clustered gap 1', 'set boxwidth 0.8',
              'set yrange [0:*]', 'set xtics rotate by -30 font ",9" nomirror', 'set ylabel "ms"',
              'plot "%s/latency.dat" using 2:xtic(1) notitle lc rgb "#2ca02c", '
              '"" using 0:2:(sprintf("%%.3f", $2)) with labels offset 0,0.7 font ",8" notitle' % d,
              'set autoscale y', 'unset ylabel']
    else:
        s += empty("Latency")
    # 3: load and fairness.
    if f["load"] or f["load_win"]:
        write_data(d + "/load.dat", [("%g|%g|%g|%g|%g" % row,) for row in f["load"]])
        write_data(d + "/loadwin.dat", [("%g|%g|%g" % row,) for row in f["load_win"]])
        plots = []
        if f["load"]:
            plots += ['"%s/load.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" '
                      'title "portico default TCP"' % d,
                      '"" using 1:2:(sprintf("fair %.2f", $3)) with labels offset 0,1 font ",8" notitle',
                      '"" using 1:4 with linespoints lw 2 pt 5 lc rgb "#7f7f7f" title "pyftpdlib"',
                      '"" using 1:4:(sprintf("fair %.2f", $5)) with labels offset 0,1 font ",8" notitle']
        if f["load_win"]:
            plots += ['"%s/loadwin.dat" using 1:2 with linespoints lw 2 pt 9 lc rgb "#ff7f0e" '
                      'title "portico --tcp-window"' % d,
                      '"" using 1:2:(sprintf("fair %.2f", $3)) with labels offset 0,-1 font ",8" notitle']
        s += ['set title "Load: download rate per client with N clients at once (KiB/s, log; fairness 1 = equal)"',
              'set style data linespoints', 'set logscale y', 'set logscale x', 'set xrange [0.8:30]',
              'set yrange [*:*]', 'set xtics ("1" 1, "5" 5, "20" 20) rotate by 0 font ",10"',
              'set xlabel "clients at once"', 'set ylabel "KiB/s per client"', 'set key bottom right',
              'plot ' + ", ".join(plots),
              'unset logscale', 'unset xlabel', 'unset ylabel', 'set autoscale', 'set key top left']
    else:
        s += empty("Load and fairness")
    # 4: lossy transfers per seed.
    if f["fault"]:
        plots = []
        for mode, colour in (("default", "#1f77b4"), ("windowed", "#ff7f0e")):
            rows = f["fault"].get(mode, [])
            if not rows:
                continue
            write_data("%s/fault_%s.dat" % (d, mode),
                       [("%d|%s|%d" % (i + 1, "NaN" if t is None else "%g" % t, 1 if bad else 0),)
                        for i, (t, bad) in enumerate(rows)])
            plots.append('"%s/fault_%s.dat" using 1:2 with linespoints lw 2 pt 7 ps 1.2 lc rgb "%s" '
                         'title "%s"' % (d, mode, colour, "portico default TCP" if mode == "default"
                                         else "portico --tcp-window"))
            if any(bad for _, bad in rows):
                plots.append('"%s/fault_%s.dat" using 1:($3 > 0 ? 0.01 : NaN) with points pt 2 ps 2.5 lw 3 '
                             'lc rgb "red" title "%s: not complete"' % (d, mode, mode))
        s += ['set title "%s: seconds per seed (log; lower is better)"' % (f["fault_title"] or "Lossy RETR"),
              'set style data linespoints', 'set logscale y',
              'set xrange [0.5:%g]' % (max(len(r) for r in f["fault"].values()) + 0.5), 'set yrange [0.005:*]',
              'set xtics 1 font ",10"', 'set key center right',
              'set xlabel "the n-th seed of the run (each seed fixes which frames are hit)"',
              'set ylabel "seconds, RETR to 226"',
              'plot ' + ", ".join(plots), 'unset logscale', 'unset xlabel', 'unset ylabel', 'set autoscale']
    else:
        s += empty("Lossy transfers per seed")
    s += ['unset multiplot', 'set output']
    return "\n".join(s) + "\n"


def chart(f, out_dir):
    """chart.svg and chart.png from the figures; the paths written (none without gnuplot)."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return [], "gnuplot is not installed (Debian: gnuplot-nox); no chart"
    data = os.path.join(out_dir, "chart-data")
    os.makedirs(data, exist_ok=True)
    made, problems = [], []
    for name, terminal in (("chart.svg", 'set terminal svg size 1500,1050 dynamic font "sans,11" background "white"'),
                           ("chart.png", 'set terminal pngcairo size 1500,1050 font "sans,10" background "white"')):
        path = os.path.join(out_dir, name)
        script = os.path.join(data, name + ".gp")
        with open(script, "w") as g:
            g.write(gnuplot_script(f, data, terminal, path))
        run = subprocess.run([gnuplot, script], capture_output=True, text=True, timeout=120)
        if run.returncode == 0 and os.path.getsize(path) > 0:
            made.append(path)
        else:
            problems.append("%s: %s" % (name, run.stderr.strip()[-300:]))
    return made, "; ".join(problems)


def main():
    raw, out_dir = sys.argv[1], sys.argv[2]
    with open(raw) as f:
        lines = f.read().splitlines()
    annotated, flags = annotate(lines)
    made, problem = chart(figures(lines), out_dir)
    annotated.append("")
    annotated.append("figures that missed their own target: %d%s" % (flags, " (marked !!)" if flags else ""))
    annotated.append("chart: " + (", ".join(made) if made else problem))
    if made and problem:
        annotated.append("chart problems: " + problem)
    with open(os.path.join(out_dir, "report.txt"), "w") as f:
        f.write("\n".join(annotated) + "\n")


if __name__ == "__main__":
    main()
