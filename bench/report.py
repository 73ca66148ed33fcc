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
    ("ping", r"^ping RTT median",
     "RTT: the time from an ICMP echo request to its reply, the median of all; Linux pings the kit through "
     "the TAP device, and the veth line is Linux pinging Linux with no kit between (what the path itself costs)"),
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
    ("fault", r"tried\s+\d+, completed",
     "per fault setting: transfers tried, completed byte for byte, failed with a clean error reply, corrupted "
     "(must be 0), partial uploads kept, without any reply; then the time the line took; replies: the error "
     "replies of the failed transfers (\"-\": none failed); descriptors: the server's open files before -> after"),
    ("fault", r"seconds per seed",
     "one 1 MiB download per seed of the fault generator: seconds from RETR to the 226 reply / seconds of the "
     "whole session with login; a seed fixes which frames are lost, so a row can be run again"),
    ("fault", r"^broken off by the client",
     "a client that resets its connection in the middle of a transfer: how the server ended that transfer and "
     "the reply it gave"),
    ("idle", r"idle (polling|Net_Work) loop",
     "the kit's polling loop with nothing arriving: the processor time it takes while it waits"),
    ("stall", r"^well-behaved client",
     "a client that behaves, measured while one misbehaving client (each row) is at work: its NOOP replies and "
     "its 1 MiB download, and that download's time over the time it takes alone"),
    ("stall", r"^connect to greeting",
     "time from a connection request to the server's greeting, while the row's load is on"),
    ("stall", r"^a PASS \(crypt",
     "the time a correct password takes to check (a deliberately slow hash), beside a NOOP's"),
]

NUMBER = r"(\d+(?:\.\d+)?)"


def target_misses(line):
    """Messages for the figures on a line that miss the target the same line states."""
    misses = []
    # "RETR 9.7x, STOR 8.8x (target 10x)": every speed-up before the target must reach it.
    for m in re.finditer(r"\(target " + NUMBER + r"x\)", line):
        target = float(m.group(1))
        for f in re.finditer(r"(\w[\w-]*)\s+" + NUMBER + r"x\b", line[:m.start()]):
            if float(f.group(2)) < target:
                misses.append("%s %sx is below its target of %gx" % (f.group(1), f.group(2), target))
    # "worst NOOP 12.3 ms (target under 100 ms)": the figure just before must stay under it.
    for m in re.finditer(NUMBER + r"\s*(ms|s|%)?\s*\(target (?:under|below|at most) " + NUMBER, line):
        if float(m.group(1)) >= float(m.group(3)):
            misses.append("%s%s is not under its target of %s" % (m.group(1), " " + m.group(2) if m.group(2) else "",
                                                                    m.group(3)))
    # "worst RETR 1.20 x alone (target 1.5)": a slow-down, at most the target.
    for m in re.finditer(NUMBER + r" x alone \(target " + NUMBER + r"\)", line):
        if float(m.group(1)) > float(m.group(2)):
            misses.append("%s x alone is above its target of %s" % (m.group(1), m.group(2)))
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
    "kit-off": "portico, offload",
    "kit-win-off": "portico --tcp-window, offload",
    "ref": "pyftpdlib (Linux TCP, veth)",
    "link": "link's limit (TAP relay)",
    "link-off": "link's limit, offload",
}


def figures(lines):
    f = {"ftp": [], "ping": [], "load": [], "load_win": [], "fault": {}}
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
            m = re.search(r"kernel -> (kit over TAP|kernel over veth):\s+" + NUMBER + " ms", line)
            if m and ping_size:
                who = "kit" if m.group(1).startswith("kit") else "veth"
                f["ping"].append(("ping %s B, %s" % (ping_size, "kernel->kit" if who == "kit" else "veth only"),
                                  float(m.group(2))))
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
            m = re.match(r"^\s+(default|windowed)\s+(\S.*)$", line)
            if m and "/" in m.group(2):
                seeds = re.findall(r"(" + NUMBER + r"|-)/(?:" + NUMBER + r"|-)( \([^)]*\))?", m.group(2))
                f["fault"][m.group(1)] = [(None if s[0] == "-" else float(s[0]), bool(s[3])) for s in seeds]
    return f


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
        s += ['set title "1 MiB RETR with 5 % loss, 2 % duplicates, 2 % reordering: seconds per seed (log; lower is '
              'better)"',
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
