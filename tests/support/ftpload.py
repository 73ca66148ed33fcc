"""FTP clients for the fault and load runs (run with /usr/bin/python3, inside
the lab namespace: the server is the kit at 128.128.1.217, active mode).

Each transfer ends in one of these outcomes:
    complete    the server said 226 and the bytes are exactly the file's
    corrupted   the server said 226 but the bytes differ (must never happen)
    failed      the server gave a failure reply (446, 552, ...), and for an
                upload the partial file is gone from the drive
    partial     a failed upload left its partial file behind (must never happen)
    noreply     no reply in time or the control connection broke (the wire
                lost more than the server's retries cover)

As a program it runs one scenario and prints one JSON line of results:
    ftpload.py faults ROOT COUNT SIZE [SEED]
    ftpload.py aborts ROOT SIZE
    ftpload.py load ROOT CLIENTS SIZE
    ftpload.py concurrency ROOT CLIENTS SIZE
    ftpload.py busy ROOT CLIENTS SIZE
ROOT is the host directory the server shows as C:\\ (for the upload checks).
"""
import ftplib
import json
import os
import random
import re
import socket
import statistics
import struct
import sys
import threading
import time

# The server: the kit, unless FTPLOAD_HOST/FTPLOAD_PORT name a reference server.
KIT_ADDR = os.environ.get("FTPLOAD_HOST", "128.128.1.217")
FTP_PORT = int(os.environ.get("FTPLOAD_PORT", "21"))
USER, PASSWORD = "anna", "secret"
REPLY_TIMEOUT = 60  # seconds a reply or a data read may take under faults


# The server refuses a connection request (RST) when its list of pending
# ones is full of connections not yet accepted, as under a burst. A client
# that behaves tries again a little later, as a user would, for
# CONNECT_PATIENCE seconds; the count of such refusals is kept.
CONNECT_PATIENCE = 45
refused = {"count": 0}
_refused_lock = threading.Lock()


def patiently(connect):
    """connect(), again while the server refuses, for CONNECT_PATIENCE seconds."""
    give_up = time.monotonic() + CONNECT_PATIENCE
    while True:
        try:
            return connect()
        except ConnectionRefusedError:
            with _refused_lock:
                refused["count"] += 1
            if time.monotonic() > give_up:
                raise
            time.sleep(0.1 + random.random() * 0.3)


def session(timeout=REPLY_TIMEOUT):
    ftp = ftplib.FTP()
    patiently(lambda: ftp.connect(KIT_ADDR, FTP_PORT, timeout=timeout))
    ftp.login(USER, PASSWORD)
    ftp.set_pasv(False)  # the server connects to us
    ftp.voidcmd("TYPE I")
    return ftp


def _reply_after_data(ftp):
    try:
        return ftp.getresp()
    except (ftplib.error_temp, ftplib.error_perm, ftplib.error_reply) as e:
        return str(e)


def _note_retr_sent(ftp, sent):
    """Makes ftp record in sent[0] the moment its RETR command goes out."""
    putcmd = ftp.putcmd

    def timed(line):
        if line.startswith("RETR "):
            sent[0] = time.monotonic()
        putcmd(line)

    ftp.putcmd = timed


def retr(name, expected, timeout=REPLY_TIMEOUT, ready=None):
    """Downloads name; the outcome and the seconds it took, login included
    ("seconds"), and from the RETR command to the reply after the data
    ("transfer_seconds", None without a reply). With ready, a callable that
    returns once every client is logged in, "seconds" counts from then."""
    start = time.monotonic()
    ftp = None
    sent, replied = [None], None
    try:
        ftp = session(timeout)
        if ready:
            ready()
            start = time.monotonic()
        _note_retr_sent(ftp, sent)
        conn = ftp.transfercmd("RETR " + name)
        conn.settimeout(timeout)
        chunks = []
        while True:
            b = conn.recv(65536)
            if not b:
                break
            chunks.append(b)
        conn.close()
        reply = _reply_after_data(ftp)
        replied = time.monotonic()
        data = b"".join(chunks)
        if reply.startswith("226"):
            outcome = "complete" if data == expected else "corrupted"
        elif reply[:1] in "45":
            outcome = "failed"
        else:
            outcome = "noreply"
    except (ftplib.error_temp, ftplib.error_perm) as e:
        outcome, reply = "failed", str(e)
    except (OSError, EOFError, ftplib.Error) as e:
        outcome, reply = "noreply", repr(e)
    finally:
        _quit(ftp)
    transfer = replied - sent[0] if replied and sent[0] else None
    return {"op": "RETR", "outcome": outcome, "reply": reply[:80], "seconds": time.monotonic() - start,
            "transfer_seconds": transfer}


def stor(root, name, data, timeout=REPLY_TIMEOUT):
    """Uploads data as name; a failed upload must leave no file behind."""
    start = time.monotonic()
    ftp = None
    path = os.path.join(root, name)
    try:
        ftp = session(timeout)
        conn = ftp.transfercmd("STOR " + name)
        conn.settimeout(timeout)
        conn.sendall(data)
        conn.close()
        reply = _reply_after_data(ftp)
        if reply.startswith("226"):
            with open(path, "rb") as f:
                outcome = "complete" if f.read() == data else "corrupted"
        elif reply[:1] in "45":
            outcome = "failed" if not os.path.exists(path) else "partial"
        else:
            outcome = "noreply"
    except (ftplib.error_temp, ftplib.error_perm) as e:
        outcome, reply = ("failed" if not os.path.exists(path) else "partial"), str(e)
    except (OSError, EOFError, ftplib.Error) as e:
        outcome, reply = "noreply", repr(e)
    finally:
        _quit(ftp)
    return {"op": "STOR", "outcome": outcome, "reply": reply[:80], "seconds": time.monotonic() - start}


def _reset(conn):
    """Closes with a reset (RST), as a client that gives up does."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def retr_abort(name, keep=4096, timeout=REPLY_TIMEOUT):
    """Starts a download and resets the data connection after `keep` bytes:
    the server must answer with a failure reply."""
    ftp = None
    try:
        ftp = session(timeout)
        conn = ftp.transfercmd("RETR " + name)
        conn.settimeout(timeout)
        got = 0
        while got < keep:
            b = conn.recv(keep - got)
            if not b:
                break
            got += len(b)
        _reset(conn)
        reply = _reply_after_data(ftp)
        outcome = "failed" if reply[:1] in "45" else ("complete" if reply.startswith("226") else "noreply")
    except (OSError, EOFError, ftplib.Error) as e:
        outcome, reply = "noreply", repr(e)
    finally:
        _quit(ftp)
    return {"op": "RETR-reset", "outcome": outcome, "reply": reply[:80]}


def stor_abort(root, name, data, timeout=REPLY_TIMEOUT):
    """Sends half of an upload and resets the data connection: the server
    must answer with a failure reply and delete what it received."""
    ftp = None
    path = os.path.join(root, name)
    try:
        ftp = session(timeout)
        conn = ftp.transfercmd("STOR " + name)
        conn.settimeout(timeout)
        conn.sendall(data[: len(data) // 2])
        time.sleep(1)  # what was sent has arrived
        _reset(conn)
        reply = _reply_after_data(ftp)
        if reply.startswith("226"):
            outcome = "false-success"
        elif reply[:1] in "45":
            outcome = "failed" if not os.path.exists(path) else "partial"
        else:
            outcome = "noreply"
    except (OSError, EOFError, ftplib.Error) as e:
        outcome, reply = "noreply", repr(e)
    finally:
        _quit(ftp)
    return {"op": "STOR-reset", "outcome": outcome, "reply": reply[:80]}


def _quit(ftp):
    if ftp is None:
        return
    try:
        ftp.sock.settimeout(5)
        ftp.quit()
    except Exception:
        ftp.close()


def tally(results):
    out = {"tried": len(results)}
    for k in ("complete", "corrupted", "failed", "partial", "noreply", "false-success"):
        out[k] = sum(1 for r in results if r["outcome"] == k)
    out["replies"] = sorted({r["reply"][:3] for r in results if r["outcome"] != "complete"})
    out["ok"] = out["corrupted"] == 0 and out["partial"] == 0 and out["false-success"] == 0
    return out


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def put_file(root, name, data):
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)


def scenario_faults(root, count, size, seed=1):
    """count transfers in turn, downloads and uploads alternating."""
    results = []
    for i in range(count):
        data = payload(size, seed * 1000 + i)
        if i % 2 == 0:
            put_file(root, f"down{i}.bin", data)
            results.append(retr(f"down{i}.bin", data))
        else:
            name = f"up{i}.bin"
            results.append(stor(root, name, data))
            if os.path.exists(os.path.join(root, name)) and results[-1]["outcome"] == "complete":
                os.remove(os.path.join(root, name))
    return {"scenario": "faults", **tally(results), "results": results}


def scenario_aborts(root, size):
    """Transfers the client breaks off: each must end with a failure reply,
    and the broken upload must leave nothing behind."""
    data = payload(size, 9)
    put_file(root, "abort.bin", data)
    results = [retr_abort("abort.bin"), stor_abort(root, "broken.bin", data)]
    return {"scenario": "aborts", **tally(results), "results": results}


def _parallel(jobs):
    results = [None] * len(jobs)

    def run(i):
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(REPLY_TIMEOUT * 10)
    return [r or {"op": "?", "outcome": "noreply", "reply": "thread did not end", "seconds": 0} for r in results]


def scenario_concurrency(root, clients, size):
    """clients downloads at once: aggregate rate and fairness (Jain's index).
    Every client logs in first; the downloads start together (the logins,
    one password check after the other, would otherwise spread the starts
    over more time than a fast download takes)."""
    data = payload(size, 7)
    put_file(root, "same.bin", data)
    gate = threading.Barrier(clients, timeout=REPLY_TIMEOUT * 2)
    released = []

    def ready():
        try:
            if gate.wait() == 0:
                released.append(time.monotonic())
        except threading.BrokenBarrierError:
            pass  # a client that could not log in: the others go on

    start = time.monotonic()
    results = _parallel([lambda: retr("same.bin", data, timeout=600, ready=ready)] * clients)
    wall = time.monotonic() - (released[0] if released else start)
    rates = [size / r["seconds"] for r in results if r["outcome"] == "complete" and r["seconds"] > 0]
    jain = (sum(rates) ** 2) / (len(rates) * sum(x * x for x in rates)) if rates else 0
    return {"scenario": "concurrency", "clients": clients, **tally(results), "wall_seconds": wall,
            "refused_then_tried_again": refused["count"],
            "aggregate_bytes_per_s": size * len(rates) / wall if wall > 0 else 0,
            "client_rate_min": min(rates, default=0), "client_rate_median": statistics.median(rates) if rates else 0,
            "client_rate_max": max(rates, default=0), "jain": jain}


def scenario_busy(root, clients, size):
    """scenario_concurrency, with one more client logged in beforehand that
    sends a NOOP every half second all along: the worst time the server took
    to answer it while the downloads ran ("noop_worst_seconds")."""
    ftp = session()
    stop = threading.Event()
    probe = {"ok": 0, "failed": 0, "worst": 0.0}

    def prober():
        while not stop.is_set():
            start = time.monotonic()
            try:
                ftp.voidcmd("NOOP")
                probe["ok"] += 1
                probe["worst"] = max(probe["worst"], time.monotonic() - start)
            except Exception:
                probe["failed"] += 1
                return
            stop.wait(0.5)

    pt = threading.Thread(target=prober)
    pt.start()
    try:
        out = scenario_concurrency(root, clients, size)
    finally:
        stop.set()
        pt.join(REPLY_TIMEOUT * 2)
        _quit(ftp)
    out.update({"scenario": "busy", "noop_ok": probe["ok"], "noop_failed": probe["failed"],
                "noop_worst_seconds": probe["worst"]})
    return out


def noop_latency(timeout=REPLY_TIMEOUT):
    """Seconds from login to a NOOP answered, for a client that behaves."""
    start = time.monotonic()
    ftp = session(timeout)
    ftp.voidcmd("NOOP")
    _quit(ftp)
    return time.monotonic() - start


def burst(count, wait=30):
    """count connection attempts at once; how each ended."""
    socks, outcome = [], {"greeted": 0, "refused": 0, "reset": 0, "hung": 0}
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((KIT_ADDR, FTP_PORT))
        except BlockingIOError:
            pass
        socks.append(s)
    end = time.monotonic() + wait
    pending = list(socks)
    import select
    while pending and time.monotonic() < end:
        _, w, _ = select.select([], pending, [], 0.5)
        for s in w:
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            pending.remove(s)
            if err == 0:
                outcome["greeted"] += 1  # connected; the greeting may follow once accepted
            elif err == 111:
                outcome["refused"] += 1
            else:
                outcome["reset"] += 1
    outcome["hung"] = len(pending)
    leave_after_greeting(socks, time.monotonic() + wait)
    return outcome


def leave_after_greeting(socks, deadline):
    """Each client that got in reads the server's greeting (or its refusal) to
    the end of the reply before it closes, so the close is a FIN, which the
    kernel sends again until it is taken. With the greeting unread the close
    is a reset, sent once: a hundred of them at once can overrun the server's
    receive slots on a busy machine, and a lost reset leaves its session
    waiting for a command until the idle time-out."""
    for s in socks:
        got = b""
        try:
            s.setblocking(True)
            while not re.search(rb"(^|\n)\d{3} [^\n]*\n", got):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass  # refused, reset or never connected: nothing to read
        s.close()


def scenario_load(root, clients, size):
    """The load run: concurrent downloads, a burst of connection attempts,
    silent clients, a client that stops reading, malformed and oversized
    commands; a client that behaves is served throughout."""
    out = {"scenario": "load"}
    data = payload(size, 3)
    put_file(root, "load.bin", data)
    big = payload(max(size * 8, 1 << 20), 4)
    put_file(root, "big.bin", big)

    # A client that behaves, once a second, all along.
    stop = threading.Event()
    probe = {"ok": 0, "failed": 0, "worst_seconds": 0.0}

    def prober():
        while not stop.is_set():
            try:
                t = noop_latency()
                probe["ok"] += 1
                probe["worst_seconds"] = max(probe["worst_seconds"], t)
            except Exception as e:
                probe["failed"] += 1
                probe.setdefault("errors", []).append(repr(e)[:80])
            stop.wait(1)

    pt = threading.Thread(target=prober)
    pt.start()
    try:
        _load_steps(out, clients, data)
    finally:  # also when a step fails: the prober must not keep the process alive
        stop.set()
        pt.join(REPLY_TIMEOUT * 2)
    out["probe"] = probe
    return _judge(out, clients, probe)


def _load_steps(out, clients, data):
    """The steps of the load run, their outcomes into out."""
    results = _parallel([lambda: retr("load.bin", data, timeout=600)] * clients)
    out["downloads"] = tally(results)
    out["downloads"]["refused_then_tried_again"] = refused["count"]

    out["burst"] = burst(100)

    # Right after the burst the server may still hold its pending list full.
    silent = []
    for _ in range(5):
        s = patiently(lambda: socket.create_connection((KIT_ADDR, FTP_PORT), timeout=10))
        silent.append(s)
    out["served_while_silent"] = tally([retr("load.bin", data)])

    # Stops reading mid-transfer: a small receive buffer that is never read.
    ftp = session()
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind(("", 0))
    ls.listen(1)
    port = ls.getsockname()[1]
    host = ftp.sock.getsockname()[0]
    ftp.sendcmd("PORT " + ",".join(host.split(".") + [str(port >> 8), str(port & 255)]))
    ftp.sock.sendall(b"RETR big.bin\r\n")
    ls.settimeout(30)
    stalled, _ = ls.accept()
    served = tally([retr("load.bin", data, timeout=600)])
    out["served_while_stalled"] = served
    stalled.close()
    ls.close()
    _quit(ftp)

    # Malformed and oversized commands, each on a session of its own.
    bad = [b"\x00\xff\xfe garbage\r\n", b"A" * 70000 + b"\r\n", b"\r\n" * 1000, b"USER " + b"x" * 5000 + b"\r\n",
           b"PORT 999,1,1,1,1,1\r\n", b"RETR ../../../etc/passwd\r\n", b"\n\n\r\r\n", b"STOR\r\n" * 50]
    answered = 0
    for text in bad:
        try:
            s = patiently(lambda: socket.create_connection((KIT_ADDR, FTP_PORT), timeout=20))
            s.recv(4096)
            s.sendall(text)
            s.settimeout(10)
            if s.recv(4096):
                answered += 1
            s.close()
        except OSError:
            pass
    out["malformed"] = {"sent": len(bad), "answered": answered}
    out["served_after_malformed"] = tally([retr("load.bin", data)])

    leave_after_greeting(silent, time.monotonic() + REPLY_TIMEOUT)


def _judge(out, clients, probe):
    """The load run's verdict: out with its problems and "ok"."""
    problems = []
    if out["downloads"]["complete"] != clients:
        problems.append("not every concurrent download completed")
    if out["burst"]["hung"]:
        problems.append("connection attempts of the burst hung")
    for k in ("served_while_silent", "served_while_stalled", "served_after_malformed"):
        if out[k]["complete"] != 1:
            problems.append(k + ": the client that behaves was not served")
    if probe["failed"] or not probe["ok"]:
        problems.append("the NOOP client was not answered every time")
    if any(out[k]["corrupted"] for k in ("downloads", "served_while_silent", "served_while_stalled")):
        problems.append("corrupted transfer")
    out["problems"] = problems
    out["ok"] = not problems
    return out


if __name__ == "__main__":
    name, root = sys.argv[1], sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    if name == "faults":
        result = scenario_faults(root, *args)
    elif name == "aborts":
        result = scenario_aborts(root, *args)
    elif name == "load":
        result = scenario_load(root, *args)
    elif name == "concurrency":
        result = scenario_concurrency(root, *args)
    elif name == "busy":
        result = scenario_busy(root, *args)
    else:
        sys.exit("unknown scenario " + name)
    print(json.dumps(result), flush=True)
