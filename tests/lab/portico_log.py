"""portico's log as an operator reads it, over TAP in a lab namespace, with ftplib as the client.

Two portico runs append to one log file: each run writes a start line and a stop line with its cause; the
second run's sessions are numbered after the first's, so a number names one session in the file. Transfer
lines carry the user as typed and a duration in milliseconds that agrees with the client's own timing (from
the command to the 226 reply) within 20 ms. A client turned away by --max-sessions 1 gets its line with its
address. In the second run the file is renamed during a transfer and portico gets SIGHUP: a new file at the
log's path takes the lines after it, the running transfer completes, and the server goes on serving.
"""
import ftplib
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import HOST_ADDR, KIT_ADDR, Lab, portico_accounts  # noqa: E402

PASSWORD = "lab-" + os.urandom(6).hex()
TOLERANCE_MS = 20
failures = []

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\d+|-) (\d+\.\d+\.\d+\.\d+:\d+|-) (.+)$")
TRANSFER = re.compile(r"^transfer (RETR|STOR|LIST|NLST) (\S+) (sent|received) (\d+) bytes (\d+\.\d) ms "
                      r"(\d+|-) kB/s (complete|aborted) (.+)$")


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    else:
        print("ok:", what, flush=True)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def parse(text):
    """(session, who, event) for every line; a line of another form is a failure."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        check(m is not None, "log line of the expected form: %r" % line)
        if m:
            out.append(m.groups()[1:])
    return out


def sessions_open(log):
    """Sessions in the log that have a connection line and no end line yet."""
    opened = set()
    for line in read_text(log).splitlines():
        m = LINE.match(line)
        if m and m.group(2) != "-":
            if m.group(4) == "connection":
                opened.add(m.group(2))
            elif m.group(4).startswith("end "):
                opened.discard(m.group(2))
    return opened


def start_portico(lab, root, accounts, log):
    lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts, "--passive", "--log", log,
                  "--max-sessions", "1", "--tcp-window", "65535")
    if not lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % KIT_ADDR).returncode == 0, 60):
        print(lab.kit_log())
        sys.exit("portico did not listen on port 21")
    # The probe took the one session there is: the next client is let in once
    # portico has seen the probe's end, not before.
    if not lab.wait_for(lambda: not sessions_open(log), 20):
        print(lab.kit_log())
        sys.exit("the probe's session did not end")


def login(user="Anna"):
    ftp = ftplib.FTP()
    ftp.connect(KIT_ADDR, 21, timeout=60)
    ftp.login(user, PASSWORD)
    ftp.set_pasv(True)
    return ftp


def data_connection(ftp):
    host, port = ftp.makepasv()
    return socket.create_connection((host, port), timeout=60)


def timed_retr(ftp, name, between=None):
    """RETR with the client's own timing, from sending the command to reading 226; (bytes, ms)."""
    conn = data_connection(ftp)
    start = time.monotonic()
    ftp.sendcmd("RETR " + name)
    got = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += chunk
        if between and len(got) >= 65536:
            between()
            between = None
    conn.close()
    ftp.voidresp()
    return bytes(got), (time.monotonic() - start) * 1000


def timed_stor(ftp, name, data):
    conn = data_connection(ftp)
    start = time.monotonic()
    ftp.sendcmd("STOR " + name)
    conn.sendall(data)
    conn.close()
    ftp.voidresp()
    return (time.monotonic() - start) * 1000


def transfers(events):
    """Transfer events as (verb, user, direction, bytes, ms, outcome, path)."""
    out = []
    for _, _, event in events:
        m = TRANSFER.match(event)
        if m:
            verb, user, direction, size, ms, _, outcome, path = m.groups()
            out.append((verb, user, direction, int(size), float(ms), outcome, path))
    return out


def agrees(logged, client_ms, what):
    check(logged is not None and abs(logged - client_ms) <= TOLERANCE_MS,
          "%s: logged %s ms, client %.1f ms (within %d ms)" % (what, logged, client_ms, TOLERANCE_MS))
    print("figure: %s logged %s ms, client %.1f ms" % (what, logged, client_ms), flush=True)


with Lab("log") as lab:
    root = os.path.join(lab.dir, "root")
    os.mkdir(root)
    big = os.urandom(3 * 1024 * 1024)
    small = os.urandom(300 * 1024)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(big)
    with open(os.path.join(root, "small file.bin"), "wb") as f:
        f.write(small)
    accounts = portico_accounts(lab.dir, PASSWORD)
    os.chmod(accounts, 0o600)
    log = os.path.join(lab.dir, "portico.log")
    rotated = log + ".1"
    timings = {}

    # --- The first run: transfers, a client turned away, SIGTERM. -------------------------------
    start_portico(lab, root, accounts, log)
    lab.enter()
    ftp = login()
    data, ms = timed_retr(ftp, "big.bin")
    check(data == big, "run 1: RETR big.bin byte for byte")
    timings[("RETR", "/big.bin", 1)] = ms
    data, ms = timed_retr(ftp, "small file.bin")
    check(data == small, "run 1: RETR of a name with a blank")
    timings[("RETR", "/small file.bin", 1)] = ms
    timings[("STOR", "/up.bin", 1)] = timed_stor(ftp, "up.bin", small)
    late = socket.create_connection((KIT_ADDR, 21), timeout=30)
    late_port = late.getsockname()[1]
    greeting = late.recv(200).decode(errors="replace")
    late.close()
    check(greeting.startswith("421 "), "a second client with --max-sessions 1 gets 421: %r" % greeting)
    ftp.quit()
    lab.leave()
    check(lab.stop_kit(30) == 0, "run 1 ends with 0 after SIGTERM")

    # --- The second run on the same file; the file renamed and SIGHUP during a transfer. ---------
    start_portico(lab, root, accounts, log)
    lab.enter()
    ftp = login("anna")

    def rotate():
        os.rename(log, rotated)
        lab.kit.send_signal(signal.SIGHUP)
        check(lab.wait_for(lambda: "log reopened (SIGHUP)" in read_text(log), 20),
              "after SIGHUP a new file at the log's path")

    data, ms = timed_retr(ftp, "big.bin", between=rotate)
    check(data == big, "run 2: the RETR running at SIGHUP completes byte for byte")
    timings[("RETR", "/big.bin", 2)] = ms
    timings[("STOR", "/up2.bin", 2)] = timed_stor(ftp, "up2.bin", small)
    ftp.quit()
    lab.leave()
    check(lab.kit.poll() is None, "portico still runs after SIGHUP")
    check(lab.stop_kit(30) == 0, "run 2 ends with 0 after SIGTERM")

    before, after = read_text(rotated), read_text(log)
    print("--- the log before the rename:\n" + before + "--- after:\n" + after, flush=True)
    old, new = parse(before), parse(after)
    everything = old + new

    starts = [e for s, w, e in everything if s == "-" and w == "-" and e.startswith("start ")]
    stops = [e for s, w, e in everything if s == "-" and w == "-" and e.startswith("stop ")]
    check(len(starts) == 2 and len(stops) == 2, "a start and a stop line for each run: %r %r" % (starts, stops))
    check(all("pid " in s and "address 128.128.1.217 (--ip)" in s and "port 21" in s and "drive C: " + root in s
              and "passive ports 50000-50099" in s and "TCP window 65535 bytes" in s and "at most 1 session" in s
              for s in starts), "the start lines name pid, address, port, drive, passive ports, window, limit")
    check(all(s.startswith("stop (SIGTERM); last session ") for s in stops), "the stop lines give the cause")
    check(any(e.startswith("start ") for _, _, e in old) and any(e.startswith("stop ") for _, _, e in new),
          "run 2 started in the file before the rename and stopped in the new one")
    check(any(e == "log closed for reopening (SIGHUP)" for _, _, e in old), "the old file says it was let go")

    # One number, one session: one connection line and one client address per number, in both files.
    connections = {}
    for session, who, event in everything:
        if session == "-":
            continue
        if event == "connection":
            check(session not in connections, "session %s has one connection line" % session)
            connections[session] = who
        check(connections.get(session) == who, "session %s has one client throughout" % session)
    numbers = sorted(int(n) for n in connections)
    check(numbers == list(range(1, len(numbers) + 1)) and len(numbers) >= 2,
          "session numbers run on across the restart: %r" % numbers)

    refused = [(w, e) for s, w, e in everything if s == "-" and w != "-"]
    check(("%s:%d" % (HOST_ADDR, late_port), "refused too many sessions (limit 1)") in refused,
          "the client turned away, with its address: %r" % refused)
    check(any(e == "login Anna ok" for _, _, e in old) and any(e == "login anna ok" for _, _, e in old),
          "logins with the name as typed")
    check(not any(e.startswith(("command", "reply")) for _, _, e in everything),
          "no commands or replies at the default level")
    check(PASSWORD not in before + after, "the password is not in the log")

    logged = transfers(everything)
    check(any(t[:4] == ("RETR", "anna", "sent", len(big)) and t[5] == "complete" for t in transfers(new)),
          "the transfer that ran at SIGHUP is complete in the new file")
    runs = {}
    for verb, user, direction, size, ms, outcome, path in logged:
        run = 1 if user == "Anna" else 2
        check(outcome == "complete", "%s %s complete" % (verb, path))
        runs.setdefault((verb, path, run), ms)
    for key, client_ms in timings.items():
        agrees(runs.get(key), client_ms, "%s %s (run %d)" % key)

if failures:
    sys.exit("%d failures:\n  %s" % (len(failures), "\n  ".join(failures)))
print("portico's log: runs, sessions, transfers, refusals and SIGHUP as they should be")
