"""portico --passive with the clients' own defaults, its log, and login throttling, over TAP in a lab namespace.

With --passive and --log: curl without -P (EPSV, and PASV with --disable-epsv), lftp with its defaults, busybox
ftpget/ftpput and ftplib with set_pasv(True) list, fetch and upload byte for byte. A connection to a passive
port from another address (128.128.1.101 on the same TAP) is reset and the client's own transfer still works.
Two clients from two addresses at once: the log names each session with its own address and port, counts the
bytes of every transfer, never holds the password, and is complete after a SIGTERM. Four wrong passwords: each
refusal comes about a second after its PASS while another client's NOOPs are answered meanwhile; the third
closes the session with 421. Without --passive, PASV and EPSV get 502 again
and FEAT leaves EPSV out.
"""
import ftplib
import hashlib
import io
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import HOST_ADDR, KIT_ADDR, Lab, portico_accounts  # noqa: E402

PASSWORD = "lab-" + os.urandom(6).hex()
OTHER_ADDR = "128.128.1.101"  # a second host address on the TAP, for a client that is not the one logged in
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    else:
        print("ok:", what, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def start_portico(lab, root, accounts, *extra):
    lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts, *extra)
    if not lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % KIT_ADDR).returncode == 0, 60):
        print(lab.kit_log())
        sys.exit("portico did not listen on port 21")


# --- Stock clients with their defaults --------------------------------------------------------------------------

def curl_clients(lab, root, got):
    url = "ftp://%s" % KIT_ADDR
    auth = "--user anna:%s" % PASSWORD
    for tag, extra in (("epsv", ""), ("pasv", "--disable-epsv")):
        base = "curl -sS --max-time 60 %s %s" % (auth, extra)
        out = lab.run("%s %s/" % (base, url), timeout=90)
        check(out.returncode == 0 and " big.bin" in out.stdout, "curl %s LIST: %s" % (tag, out.stderr.strip()))
        out = lab.run("%s -o %s/curl.%s %s/big.bin" % (base, got, tag, url), timeout=90)
        check(out.returncode == 0 and read("%s/curl.%s" % (got, tag)) == read(root + "/big.bin"),
              "curl %s RETR byte-exact: %s" % (tag, out.stderr.strip()))
        out = lab.run("%s -T %s/up.bin %s/curl_up.%s" % (base, got, url, tag), timeout=90)
        check(out.returncode == 0 and read("%s/curl_up.%s" % (root, tag)) == read(got + "/up.bin"),
              "curl %s STOR byte-exact: %s" % (tag, out.stderr.strip()))


def lftp_defaults(lab, root, got):
    script = ("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; set xfer:clobber yes; "
              "open -u anna,%s ftp://%s; cls -1; get big.bin -o %s/lftp.big; put %s/up.bin -o lftp_up.bin; bye"
              % (PASSWORD, KIT_ADDR, got, got))
    out = lab.run("lftp -c '%s'" % script, timeout=120)
    check(out.returncode == 0 and "big.bin" in out.stdout, "lftp defaults: listing (%s)" % out.stderr.strip())
    check(os.path.exists(got + "/lftp.big") and read(got + "/lftp.big") == read(root + "/big.bin"),
          "lftp defaults: RETR byte-exact")
    check(os.path.exists(root + "/lftp_up.bin") and read(root + "/lftp_up.bin") == read(got + "/up.bin"),
          "lftp defaults: STOR byte-exact")


def busybox_clients(lab, root, got):
    login = "-u anna -p %s %s" % (PASSWORD, KIT_ADDR)
    out = lab.run("busybox ftpget %s %s/bb.big big.bin" % (login, got), timeout=90)
    check(out.returncode == 0 and read(got + "/bb.big") == read(root + "/big.bin"),
          "busybox ftpget byte-exact: %s" % out.stderr.strip())
    out = lab.run("busybox ftpput %s bb_up.bin %s/up.bin" % (login, got), timeout=90)
    check(out.returncode == 0 and read(root + "/bb_up.bin") == read(got + "/up.bin"),
          "busybox ftpput byte-exact: %s" % out.stderr.strip())


def passive_ftp(source=HOST_ADDR):
    ftp = ftplib.FTP(source_address=(source, 0))
    ftp.connect(KIT_ADDR, 21, timeout=60)
    ftp.set_pasv(True)
    ftp.login("anna", PASSWORD)
    return ftp


def ftplib_passive(root, got):
    ftp = passive_ftp()
    listing = []
    ftp.retrlines("LIST", listing.append)
    check(any(line.endswith(" big.bin") for line in listing), "ftplib PASV LIST: %r" % listing)
    check("big.bin" in ftp.nlst(), "ftplib PASV NLST")
    chunks = []
    resp = ftp.retrbinary("RETR big.bin", chunks.append)
    check(resp.startswith("226") and b"".join(chunks) == read(root + "/big.bin"), "ftplib PASV RETR byte-exact")
    resp = ftp.storbinary("STOR ftplib_up.bin", io.BytesIO(read(got + "/up.bin")))
    check(resp.startswith("226") and read(root + "/ftplib_up.bin") == read(got + "/up.bin"),
          "ftplib PASV STOR byte-exact")
    ftp.quit()


def intruder_is_reset(root):
    """Another address connects to the passive port first: it is reset; the client's own connection then
    carries the file."""
    ftp = passive_ftp()
    resp = ftp.sendcmd("PASV")
    fields = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", resp).groups()
    check(".".join(fields[:4]) == KIT_ADDR, "227 names portico's own address: " + resp)
    port = int(fields[4]) * 256 + int(fields[5])
    intruder = socket.socket()
    intruder.settimeout(30)
    intruder.bind((OTHER_ADDR, 0))
    taken = b""
    try:
        intruder.connect((KIT_ADDR, port))
        while True:
            piece = intruder.recv(65536)
            if not piece:
                break
            taken += piece
        outcome = "closed without a reset"
    except ConnectionRefusedError:
        outcome = "refused"
    except ConnectionResetError:
        outcome = "reset"
    except socket.timeout:
        outcome = "left hanging"
    intruder.close()
    check(outcome in ("reset", "refused") and taken == b"", "a connection from %s is %s (%d bytes)"
          % (OTHER_ADDR, outcome, len(taken)))
    data = socket.create_connection((KIT_ADDR, port), timeout=30, source_address=(HOST_ADDR, 0))
    ftp.sendcmd("TYPE I")
    ftp.putcmd("RETR big.bin")
    first = ftp.getresp()
    body = b""
    while True:
        piece = data.recv(65536)
        if not piece:
            break
        body += piece
    data.close()
    check(first[:3] in ("125", "150") and ftp.voidresp().startswith("226") and body == read(root + "/big.bin"),
          "the client's own transfer after the intruder, byte-exact")
    ftp.quit()


# --- The log ---------------------------------------------------------------------------------------------------

def two_clients_at_once(root):
    """Two clients from two addresses fetch and upload at the same time; returns what each should have logged."""
    size = len(read(root + "/big.bin"))
    upload = os.urandom(300000)
    seen = {}
    ready = threading.Barrier(2, timeout=60)

    def client(source):
        try:
            ftp = passive_ftp(source)
            seen[source] = "%s:%d" % ftp.sock.getsockname()
            ready.wait()
            chunks = []
            ftp.retrbinary("RETR big.bin", chunks.append)
            ftp.storbinary("STOR two_%s.bin" % source, io.BytesIO(upload))
            ok = b"".join(chunks) == read(root + "/big.bin") and read("%s/two_%s.bin" % (root, source)) == upload
            seen[source + " ok"] = ok
            ftp.quit()
        except Exception as e:  # noqa: BLE001
            seen[source + " ok"] = repr(e)

    threads = [threading.Thread(target=client, args=(a,)) for a in (HOST_ADDR, OTHER_ADDR)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    for source in (HOST_ADDR, OTHER_ADDR):
        check(seen.get(source + " ok") is True, "concurrent client %s: %r" % (source, seen.get(source + " ok")))
    return {seen[a]: (size, len(upload), a) for a in (HOST_ADDR, OTHER_ADDR) if a in seen}


LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+|-) (\d+\.\d+\.\d+\.\d+:\d+|-) (.+)$")


def check_log(path, clients):
    text = read(path).decode(errors="replace")
    check(text.endswith("\n"), "the log ends with a whole line")
    check(PASSWORD not in text, "the password is not in the log")
    sessions = {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            check(False, "log line of the expected form: %r" % line)
            continue
        number, who, event = m.groups()
        if number == "-":
            continue  # portico's own lines (start, stop) and clients turned away
        if sessions.setdefault(number, who) != who:
            check(False, "session %s has one address throughout (%s, %s)" % (number, sessions[number], who))
        sessions.setdefault(number + " events", []).append(event)
    for who, (size, uploaded, source) in clients.items():
        numbers = [n for n, w in sessions.items() if w == who]
        check(len(numbers) == 1, "one session in the log for %s" % who)
        if not numbers:
            continue
        events = sessions[numbers[0] + " events"]
        check(events[0] == "connection" and events[-1] == "end QUIT", "%s: from connection to end QUIT" % who)
        check("command PASS" in events and "login anna ok" in events, "%s: PASS bare, login logged" % who)
        check(any(re.match(r"transfer RETR anna sent %d bytes [\d.]+ ms (\d+|-) kB/s complete /big\.bin$" % size, e)
                  for e in events), "%s: the RETR with its %d bytes" % (who, size))
        check(any(re.match(r"transfer STOR anna received %d bytes [\d.]+ ms (\d+|-) kB/s complete /two_%s\.bin$"
                           % (uploaded, re.escape(source)), e) for e in events),
              "%s: the STOR with its %d bytes" % (who, uploaded))
    # The hash work of a wrong password, from the PASS to its login line: the same for a known and an unknown name.
    stamps = {}
    for line in text.splitlines():
        m = re.match(r"^\S+T(\d\d):(\d\d):(\d\d\.\d{3})Z (\d+) \S+ (command PASS|login (\w+) failed)$", line)
        if m:
            at = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            if m.group(5) == "command PASS":
                stamps[m.group(4)] = at
            elif m.group(4) in stamps:
                print("figure: hash work of a wrong password for %s: %.0f ms"
                      % (m.group(6), (at - stamps[m.group(4)]) * 1000), flush=True)
    check("end server stop" in text, "the session open at SIGTERM ends with the server stop, in the log")
    check(re.search(r"login mallory failed", text) is not None, "failed logins are in the log, as typed")
    check("end login failures" in text, "the session closed for failed logins is in the log")


# --- Login throttling ------------------------------------------------------------------------------------------

def reply_of(f):
    line = f.readline()
    while len(line) > 3 and line[3:4] == "-":
        line = f.readline()
    return line


def wrong_passwords():
    """Four wrong passwords on one connection while another client sends NOOPs."""
    other = passive_ftp(OTHER_ADDR)
    noops = []
    stop = threading.Event()

    def noop_loop():
        while not stop.is_set():
            start = time.monotonic()
            resp = other.sendcmd("NOOP")
            noops.append((start, time.monotonic() - start, resp))
            time.sleep(0.1)

    t = threading.Thread(target=noop_loop)
    t.start()
    conn = socket.create_connection((KIT_ADDR, 21), timeout=30)
    f = conn.makefile("r", encoding="latin-1", newline="\r\n")
    reply_of(f)
    answers = []
    for i in range(4):
        conn.sendall(b"USER mallory\r\n")
        reply_of(f)
        sent = time.monotonic()
        try:
            conn.sendall(b"PASS guess%d\r\n" % i)
            line = reply_of(f)
        except OSError as e:
            line = repr(e)
        answers.append((sent, time.monotonic(), line.strip()))
        if not line:
            break
    f.close()
    conn.close()
    stop.set()
    t.join(30)
    other.quit()
    codes = [a[2][:3] for a in answers]
    check(codes[:3] == ["530", "530", "421"], "replies to three wrong passwords: %r" % codes)
    check(len(answers) == 3 or answers[3][2] in ("", ) or "Error" in answers[3][2],
          "the fourth PASS finds the session closed: %r" % (answers[3:],))
    delays = [round(done - sent, 3) for sent, done, _ in answers[:3]]
    print("figure: seconds from each wrong PASS to its reply: %r" % delays, flush=True)
    # The server holds each refusal until a second has passed on its clock (counted in timer ticks).
    check(all(d >= 0.9 for d in delays), "each refusal comes about a second after its PASS: %r" % delays)
    window = [n for n in noops if answers[0][0] < n[0] < answers[2][1]]
    print("figure: %d NOOP replies of the other client while the refusals were held, slowest %.3f s"
          % (len(window), max([n[1] for n in window] or [0])), flush=True)
    check(len(window) >= 2 and all(n[2].startswith("200") for n in window),
          "the other client's NOOPs are answered meanwhile (%d)" % len(window))


def unknown_and_known_names():
    """Figures only: a wrong password for a known and for an unknown name take the same path."""
    for name in ("anna", "nobody"):
        conn = socket.create_connection((KIT_ADDR, 21), timeout=30)
        f = conn.makefile("r", encoding="latin-1", newline="\r\n")
        reply_of(f)
        conn.sendall(b"USER %s\r\n" % name.encode())
        reply_of(f)
        start = time.monotonic()
        conn.sendall(b"PASS wrong\r\n")
        line = reply_of(f).strip()
        print("figure: wrong password for %s: %r after %.3f s" % (name, line, time.monotonic() - start), flush=True)
        conn.sendall(b"QUIT\r\n")
        reply_of(f)
        f.close()
        conn.close()


def main():
    with Lab("passive") as lab:
        root = os.path.join(lab.dir, "root")
        got = os.path.join(lab.dir, "got")
        work = os.path.join(lab.dir, "work")
        for d in (root, got, work):
            os.mkdir(d)
        with open(root + "/big.bin", "wb") as f:
            f.write(os.urandom(1024 * 1024 + 777))
        with open(got + "/up.bin", "wb") as f:
            f.write(os.urandom(512 * 1024 + 3))
        accounts = portico_accounts(lab.dir, PASSWORD)
        log = os.path.join(lab.dir, "portico.log")
        lab.run("ip addr add %s/24 dev %s" % (OTHER_ADDR, lab.tap))
        os.chdir(work)
        start_portico(lab, root, accounts, "--passive", "--log", log, "--log-level", "commands")
        curl_clients(lab, root, got)
        lftp_defaults(lab, root, got)
        busybox_clients(lab, root, got)
        lab.enter()
        ftplib_passive(root, got)
        intruder_is_reset(root)
        clients = two_clients_at_once(root)
        wrong_passwords()
        unknown_and_known_names()
        # One session stays open into the SIGTERM.
        staying = passive_ftp()
        lab.leave()
        check(lab.stop_kit(60) == 0, "portico ends with 0 after SIGTERM")
        staying.close()
        check_log(log, clients)
        console = lab.kit_log()
        check(PASSWORD not in console, "the password is never on the console")
        check(re.search(r"^\[\d+ 128\.128\.1\.101:\d+\] NOOP\r$", console, re.M) is not None,
              "console lines carry the session number and the client's address")

        start_portico(lab, root, accounts)
        lab.enter()
        ftp = ftplib.FTP()
        ftp.connect(KIT_ADDR, 21, timeout=60)
        ftp.login("anna", PASSWORD)
        for verb in ("PASV", "EPSV"):
            try:
                resp = ftp.sendcmd(verb)
            except ftplib.error_perm as e:
                resp = str(e)
            check(resp.startswith("502"), "without --passive %s gets 502: %s" % (verb, resp))
        feat = ftp.sendcmd("FEAT")
        check(feat.startswith("211-") and " EPRT" in feat and " EPSV" not in feat,
              "without --passive FEAT lists EPRT but not EPSV: %r" % feat)
        ftp.close()
        lab.leave()
        out = lab.run("curl -sS --max-time 30 --user anna:%s ftp://%s/" % (PASSWORD, KIT_ADDR), timeout=60)
        check(out.returncode != 0, "without --passive curl's default passive mode fails: %s" % out.stderr.strip())
        lab.stop_kit(60)
        if failures:
            print(lab.kit_log()[-3000:])
            print(read(log).decode(errors="replace")[-3000:])
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("passive, log and throttling: all checks passed")


main()
