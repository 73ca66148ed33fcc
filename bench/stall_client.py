#!/usr/bin/python3
"""Clients for bench/stall.sh, one role per run, every wait bounded.

  good HOST SECONDS FILE     a well-behaved client: NOOP every 100 ms on one session for SECONDS,
                             while a second session fetches FILE once; prints one JSON line
  greet HOST COUNT           connect-to-greeting times of COUNT connections, one after another; JSON
  idle HOST COUNT            COUNT sessions that connect, read the greeting and stay silent (until killed)
  beyond HOST COUNT          COUNT more connections at once; JSON: how many got 421
  stopread HOST FILE         logs in, starts RETR FILE and never reads the data connection
  vanish HOST FILE MARK      logs in, starts RETR FILE, reads 256 KiB, creates MARK and sleeps
                             (the script then cuts its namespace off the network)
  synhole HOST PORT          a listener on PORT whose full accept queue drops SYNs; sends PORT to it
                             and RETR again and again
  badpass HOST               USER and a wrong PASS again and again, reconnecting when closed
  synflood HOST SOURCE RATE  SYNs to port 21 from the silent address SOURCE, RATE per second (scapy)
  passcost HOST COUNT        PASS-to-230 times of COUNT correct logins; JSON
  trickle HOST COUNT EVERY   tries to hold COUNT connections that never log in, each sent one byte
                             (no line end) every EVERY seconds; a closed one is opened again; prints
                             one JSON line of what the server did when killed (SIGTERM)
  user HOST SECONDS          a real user for SECONDS: a fresh login every 0.5 s (connect, USER, PASS,
                             QUIT) while another session sends NOOP every 100 ms; JSON
  guessers HOST COUNT SECONDS  COUNT parallel sessions guessing passwords for SECONDS, reconnecting
                             when closed; JSON with the guesses the server answered
  earlyabort HOST SECONDS RIGHT  guesses in turn from a list whose RIGHT-th password is the right one:
                             PASS, 60 ms for a 230, else hang up and reconnect; JSON: when it got in
  patient HOST SECONDS RIGHT the same list, each answer waited for; JSON: when it got in
  pingflood HOST IFACE RATE  echo requests to HOST from addresses nobody owns on its network, each from
                             the broadcast Ethernet address (so HOST must ask ARP for every sender),
                             RATE per second, sent on IFACE (scapy)
"""
import ftplib
import json
import os
import socket
import statistics
import sys
import threading
import time

USER, PASSWORD = "anna", "secret"
TIMEOUT = 60


def session(host):
    ftp = ftplib.FTP()
    ftp.connect(host, 21, timeout=TIMEOUT)
    ftp.set_pasv(False)
    return ftp


def logged_in(host):
    ftp = session(host)
    ftp.login(USER, PASSWORD)
    ftp.voidcmd("TYPE I")
    return ftp


def noop_prober(host, latencies, errors):
    """A thread that sends NOOP every 100 ms on one session until its event is set."""
    stop = threading.Event()

    def prober():
        try:
            ftp = logged_in(host)
            while not stop.is_set():
                t = time.monotonic()
                ftp.voidcmd("NOOP")
                latencies.append(time.monotonic() - t)
                stop.wait(0.1)
            ftp.quit()
        except Exception as e:  # noqa: BLE001 - reported in the figures
            errors.append(f"noop: {e}")

    probe = threading.Thread(target=prober)
    probe.start()
    return probe, stop


def good(host, seconds, name):
    latencies, errors = [], []
    probe, stop = noop_prober(host, latencies, errors)
    time.sleep(0.5)
    retr, size = None, 0
    try:
        ftp = logged_in(host)
        t = time.monotonic()
        data = bytearray()
        ftp.retrbinary(f"RETR {name}", data.extend, blocksize=65536)
        retr, size = time.monotonic() - t, len(data)
        ftp.quit()
    except Exception as e:  # noqa: BLE001
        errors.append(f"retr: {e}")
    end = time.monotonic() + max(0.0, seconds - (retr or 0) - 0.5)
    while time.monotonic() < end and probe.is_alive():
        time.sleep(0.1)
    stop.set()
    probe.join(TIMEOUT)
    print(json.dumps({
        "noop_median_ms": statistics.median(latencies) * 1000 if latencies else None,
        "noop_max_ms": max(latencies) * 1000 if latencies else None,
        "noops": len(latencies), "retr_s": retr, "retr_bytes": size, "errors": errors}))


def greet(host, count):
    times = []
    for _ in range(count):
        t = time.monotonic()
        s = socket.create_connection((host, 21), timeout=TIMEOUT)
        f = s.makefile("rb")
        while True:  # the greeting's last line: "220 "
            line = f.readline()
            if not line or line.startswith(b"220 "):
                break
        times.append(time.monotonic() - t)
        s.sendall(b"QUIT\r\n")
        f.close()
        s.close()
        time.sleep(0.05)
    print(json.dumps({"median_ms": statistics.median(times) * 1000, "max_ms": max(times) * 1000}))


def idle(host, count):
    held = []
    for _ in range(count):
        s = socket.create_connection((host, 21), timeout=TIMEOUT)
        s.recv(4096)
        held.append(s)
    print(f"{len(held)} idle sessions", flush=True)
    time.sleep(3600)


def beyond(host, count):
    replies = []
    socks = []
    for _ in range(count):
        s = socket.create_connection((host, 21), timeout=TIMEOUT)
        socks.append(s)
    for s in socks:
        try:
            replies.append(s.recv(4096).decode(errors="replace"))
        except OSError as e:
            replies.append(f"error {e}")
    refused = [r for r in replies if r.startswith("421 Too many connections.")]
    print(json.dumps({"tried": count, "refused_421": len(refused)}))


def stopread(host, name):
    ftp = logged_in(host)
    conn = ftp.transfercmd(f"RETR {name}")
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    print("stopped reading", flush=True)
    time.sleep(3600)


def vanish(host, name, mark):
    ftp = logged_in(host)
    conn = ftp.transfercmd(f"RETR {name}")
    got = 0
    while got < 256 * 1024:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    open(mark, "w").close()
    time.sleep(3600)


def synhole(host, port):
    hole = socket.socket()
    hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    probe = socket.create_connection((host, 21), timeout=TIMEOUT)
    me = probe.getsockname()[0]
    probe.close()
    hole.bind((me, port))
    hole.listen(0)
    fillers = []
    for _ in range(2):  # the accept queue is full: the kernel drops further SYNs
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex((me, port))
        fillers.append(f)
    time.sleep(0.2)
    ftp = logged_in(host)
    a = me.split(".")
    while True:
        ftp.voidcmd(f"PORT {','.join(a)},{port >> 8},{port & 255}")
        ftp.putcmd("RETR big.bin")
        try:
            while True:
                ftp.getresp()  # 150, then 425 once the connect attempts are used up
        except ftplib.error_temp:
            pass


def badpass(host):
    while True:
        try:
            ftp = session(host)
            while True:
                ftp.sendcmd(f"USER {USER}")
                try:
                    ftp.sendcmd("PASS wrong")
                except ftplib.error_perm:
                    pass
        except (EOFError, OSError, ftplib.Error):
            time.sleep(0.01)


def synflood(host, source, rate):
    from scapy.all import IP, TCP, RandShort, conf, send  # noqa: PLC0415
    conf.verb = 0
    interval = 1.0 / rate
    while True:
        send(IP(src=source, dst=host) / TCP(sport=RandShort(), dport=21, flags="S", seq=12345))
        time.sleep(interval)


def pingflood(host, iface, rate):
    from scapy.all import ICMP, IP, Ether, conf  # noqa: PLC0415
    conf.verb = 0
    link = conf.L2socket(iface=iface)
    interval = 1.0 / rate
    prefix = host.rsplit(".", 1)[0]
    n = 0
    next_at = time.monotonic()
    while True:
        sender = "%s.%d" % (prefix, 2 + n % 90)  # 128.128.1.2 to .91: nobody's
        n += 1
        link.send(Ether(src="ff:ff:ff:ff:ff:ff", dst="02:00:00:00:02:17") / IP(src=sender, dst=host) /
                  ICMP(id=n, seq=n))
        next_at += interval
        time.sleep(max(0.0, next_at - time.monotonic()))


def passcost(host, count):
    times = []
    for _ in range(count):
        ftp = session(host)
        ftp.sendcmd(f"USER {USER}")
        t = time.monotonic()
        ftp.sendcmd(f"PASS {PASSWORD}")
        times.append(time.monotonic() - t)
        ftp.quit()
    print(json.dumps({"median_ms": statistics.median(times) * 1000, "max_ms": max(times) * 1000}))


def trickle(host, count, every):
    import signal  # noqa: PLC0415
    stats = {"opened": 0, "refused_421_address": 0, "refused_421_other": 0, "closed_421_login": 0,
             "closed_other": 0, "most_held": 0}
    held = []
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def opened():
        try:
            s = socket.create_connection((host, 21), timeout=5)
            s.settimeout(5)
            first = s.recv(4096)
        except OSError:
            return None
        stats["opened"] += 1
        if first.startswith(b"421 Too many connections from your address."):
            stats["refused_421_address"] += 1
        elif first.startswith(b"421"):
            stats["refused_421_other"] += 1
        else:
            s.setblocking(False)
            return s
        s.close()
        return None

    while not done.is_set():
        while len(held) < count and not done.is_set():
            s = opened()
            if s is None:
                done.wait(0.5)  # refused: the next try a little later
                break
            held.append(s)
        for s in list(held):
            try:
                s.send(b" ")
                try:
                    got = s.recv(4096)
                except BlockingIOError:
                    continue
                if got.startswith(b"421") or b"\n421" in got:
                    stats["closed_421_login"] += 1
                else:
                    stats["closed_other"] += 1
            except OSError:
                stats["closed_other"] += 1
            held.remove(s)
            s.close()
        stats["most_held"] = max(stats["most_held"], len(held))  # those still open
        done.wait(every)
    print(json.dumps(stats), flush=True)


def user(host, seconds):
    latencies, errors = [], []
    tries = ok = 0
    login_times = []
    probe, stop = noop_prober(host, latencies, errors)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tries += 1
        t = time.monotonic()
        try:
            ftp = session(host)
            ftp.login(USER, PASSWORD)
            login_times.append(time.monotonic() - t)
            ok += 1
            ftp.quit()
        except Exception as e:  # noqa: BLE001
            errors.append(f"login: {e}")
        time.sleep(0.5)
    stop.set()
    probe.join(TIMEOUT)
    print(json.dumps({
        "tries": tries, "logins": ok,
        "login_max_ms": max(login_times) * 1000 if login_times else None,
        "noop_median_ms": statistics.median(latencies) * 1000 if latencies else None,
        "noop_max_ms": max(latencies) * 1000 if latencies else None, "errors": errors[:5]}))


def guessers(host, count, seconds):
    lock = threading.Lock()
    answered = [0]
    refused = [0]
    end = time.monotonic() + seconds

    def guesser(n):
        k = 0
        while time.monotonic() < end:
            try:
                s = socket.create_connection((host, 21), timeout=5)
                f = s.makefile("rb")
                s.settimeout(max(0.1, end - time.monotonic()))
                line = f.readline()
                if line.startswith(b"421"):
                    with lock:
                        refused[0] += 1
                    s.close()
                    time.sleep(0.2)
                    continue
                while not line.startswith(b"220 "):
                    line = f.readline()
                while time.monotonic() < end:
                    s.sendall(b"USER anna\r\n")
                    f.readline()
                    k += 1
                    s.sendall(f"PASS wrong{n}-{k}\r\n".encode())
                    reply = f.readline()
                    if reply.startswith(b"530") or reply.startswith(b"421 Too many failed"):
                        with lock:
                            answered[0] += 1
                    if not reply.startswith(b"530"):
                        break
                s.close()
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=guesser, args=(n,), daemon=True) for n in range(count)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 10)
    took = time.monotonic() - t0
    print(json.dumps({"sessions": count, "seconds": took, "guesses": answered[0],
                      "per_second": answered[0] / took, "refused_421": refused[0]}))


def guess_list(right):
    return [f"wrong{i}" for i in range(1, right)] + [PASSWORD]


def earlyabort(host, seconds, right):
    """PASS, 60 ms for a 230, otherwise hang up and take the next password."""
    t0 = time.monotonic()
    tries = 0
    for password in guess_list(right):
        if time.monotonic() - t0 > seconds:
            break
        tries += 1
        try:
            s = socket.create_connection((host, 21), timeout=5)
            f = s.makefile("rb")
            line = f.readline()
            while line and not line.startswith(b"220 "):
                line = f.readline()
            s.sendall(b"USER anna\r\n")
            f.readline()
            s.sendall(f"PASS {password}\r\n".encode())
            s.settimeout(0.06)
            try:
                if f.readline().startswith(b"230"):
                    print(json.dumps({"found_s": time.monotonic() - t0, "tries": tries}))
                    return
            except OSError:
                pass
            s.close()
        except OSError:
            time.sleep(0.01)
    print(json.dumps({"found_s": None, "tries": tries}))


def patient(host, seconds, right):
    t0 = time.monotonic()
    tries = 0
    passwords = guess_list(right)
    while passwords and time.monotonic() - t0 <= seconds:
        try:
            ftp = ftplib.FTP()
            ftp.connect(host, 21, timeout=TIMEOUT)
            while passwords and time.monotonic() - t0 <= seconds:
                tries += 1
                try:
                    ftp.login(USER, passwords[0])
                    print(json.dumps({"found_s": time.monotonic() - t0, "tries": tries}))
                    return
                except ftplib.error_perm:
                    passwords.pop(0)
                except ftplib.error_temp as e:
                    if str(e).startswith("421 Too many failed"):
                        passwords.pop(0)  # the answer to a wrong password, and the close
                    raise
            ftp.close()
        except (EOFError, OSError, ftplib.Error):
            time.sleep(0.01)
    print(json.dumps({"found_s": None, "tries": tries}))


def main():
    role, args = sys.argv[1], sys.argv[2:]
    if role == "good":
        good(args[0], float(args[1]), args[2])
    elif role == "pingflood":
        pingflood(args[0], args[1], float(args[2]))
    elif role == "greet":
        greet(args[0], int(args[1]))
    elif role == "idle":
        idle(args[0], int(args[1]))
    elif role == "beyond":
        beyond(args[0], int(args[1]))
    elif role == "stopread":
        stopread(args[0], args[1])
    elif role == "vanish":
        vanish(args[0], args[1], args[2])
    elif role == "synhole":
        synhole(args[0], int(args[1]))
    elif role == "badpass":
        badpass(args[0])
    elif role == "synflood":
        synflood(args[0], args[1], float(args[2]))
    elif role == "passcost":
        passcost(args[0], int(args[1]))
    elif role == "trickle":
        trickle(args[0], int(args[1]), float(args[2]))
    elif role == "user":
        user(args[0], float(args[1]))
    elif role == "guessers":
        guessers(args[0], int(args[1]), float(args[2]))
    elif role == "earlyabort":
        earlyabort(args[0], float(args[1]), int(args[2]))
    elif role == "patient":
        patient(args[0], float(args[1]), int(args[2]))
    else:
        sys.exit(f"unknown role {role}")


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
