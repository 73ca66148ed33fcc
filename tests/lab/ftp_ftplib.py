"""portico and Python's ftplib in active mode, over TAP in a lab namespace.

One client walks through every command (login, PWD, MKD, CWD, CDUP, LIST,
NLST, RETR of a small and a 5 MiB file, STOR of 1 MiB, SIZE, RNFR/RNTO, DELE,
RMD, QUIT) and checks every file byte for byte; then ten clients fetch 1 MiB
each at the same time; then SIGTERM during a download must give the client
"221 Goodbye.", leave no handle file and end portico with exit status 0.
"""
import ftplib
import hashlib
import os
import re
import time
import sys
import threading

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import KIT_ADDR, Lab, portico_accounts  # noqa: E402

PASSWORD = "lab-" + os.urandom(6).hex()
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def pwd(ftp):
    # The quoted directory follows the code, then some words of the server's own.
    resp = ftp.sendcmd("PWD")
    m = re.match(r'257 "([^"]*)" is the current directory \(\d+ Mb free\)\.$', resp)
    return m.group(1) if m else "unexpected reply " + resp


def connect():
    ftp = ftplib.FTP()
    ftp.connect(KIT_ADDR, 21, timeout=60)
    ftp.set_pasv(False)
    ftp.login("anna", PASSWORD)
    return ftp


def fetch(ftp, name):
    chunks = []
    resp = ftp.retrbinary("RETR " + name, chunks.append)
    return b"".join(chunks), resp


def walk_through(root):
    small = b"hello from the lab\r\n" * 7
    big = os.urandom(5 * 1024 * 1024)
    upload = os.urandom(1024 * 1024)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(small)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(big)

    ftp = connect()
    check(ftp.getwelcome().startswith("220-Brisca/DOS FTP Server ready."), "greeting: " + ftp.getwelcome())
    check(pwd(ftp) == "/", "PWD at the root")
    ftp.mkd("incoming")
    check(os.path.isdir(os.path.join(root, "incoming")), "MKD made the directory")
    ftp.cwd("incoming")
    check(pwd(ftp) == "/incoming", "CWD into it")
    ftp.sendcmd("CDUP")
    check(pwd(ftp) == "/", "CDUP back to the root")

    listing = []
    ftp.retrlines("LIST", listing.append)
    check(any(line.endswith(" small.txt") and line.startswith("-rw-rw-rw-") for line in listing),
          "LIST shows small.txt: %r" % listing)
    check(any(line.endswith(" incoming") and line.startswith("d") for line in listing), "LIST shows the directory")
    names = ftp.nlst()
    check(sorted(names) == ["big.bin", "incoming", "small.txt"], "NLST: %r" % names)

    data, resp = fetch(ftp, "small.txt")
    check(sha(data) == sha(small) and resp.startswith("226"), "RETR small byte-exact")
    data, resp = fetch(ftp, "big.bin")
    check(len(data) == len(big) and sha(data) == sha(big), "RETR 5 MiB byte-exact (%d bytes)" % len(data))

    resp = ftp.storbinary("STOR incoming/up.bin", __import__("io").BytesIO(upload))
    check(resp.startswith("226"), "STOR reply " + resp)
    with open(os.path.join(root, "incoming", "up.bin"), "rb") as f:
        check(sha(f.read()) == sha(upload), "STOR 1 MiB byte-exact")
    check(ftp.size("incoming/up.bin") == len(upload), "SIZE of the upload")
    check(ftp.size("big.bin") == len(big), "SIZE of the big file")

    ftp.rename("incoming/up.bin", "incoming/moved.bin")
    check(os.path.exists(os.path.join(root, "incoming", "moved.bin")), "RNFR/RNTO moved the file")
    ftp.delete("incoming/moved.bin")
    check(not os.path.exists(os.path.join(root, "incoming", "moved.bin")), "DELE removed it")
    ftp.rmd("incoming")
    check(not os.path.exists(os.path.join(root, "incoming")), "RMD removed the directory")

    resp = ftp.quit()
    check(resp == "221 Goodbye.", "QUIT: %r" % resp)


def ten_at_once(root):
    content = os.urandom(1024 * 1024)
    with open(os.path.join(root, "one.bin"), "wb") as f:
        f.write(content)
    results = [None] * 10
    # The kit's TCP keeps at most 5 connection requests waiting for the server's
    # accept (one per pass): the ten log in a little apart, then all fetch at once.
    ready = threading.Barrier(10, timeout=120)

    def client(i):
        try:
            time.sleep(0.05 * i)
            ftp = connect()
            ready.wait()
            data, resp = fetch(ftp, "one.bin")
            results[i] = (sha(data), resp)
            ftp.close()
        except Exception as e:  # noqa: BLE001
            results[i] = ("error", repr(e))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    want = sha(content)
    for i, r in enumerate(results):
        check(r is not None and r[0] == want and r[1].startswith("226"), "client %d of ten: %r" % (i, r))


def sigterm_during_transfer(lab, root, workdir):
    got = {"bytes": 0, "resp": None}
    started = threading.Event()
    ftp = connect()

    def reader(chunk):
        got["bytes"] += len(chunk)
        started.set()

    def run():
        try:
            got["resp"] = ftp.retrbinary("RETR big.bin", reader)
        except ftplib.error_temp as e:
            # The transfer cut short by the stop is said so first; the goodbye follows.
            got["resp"] = str(e)
            try:
                got["after"] = ftp.getline()
            except Exception as e2:  # noqa: BLE001
                got["after"] = repr(e2)
        except Exception as e:  # noqa: BLE001
            got["resp"] = repr(e)

    t = threading.Thread(target=run)
    t.start()
    check(started.wait(60), "the download started")
    lab.kit.send_signal(15)
    status = lab.wait_kit(60)
    t.join(60)
    check(status == 0, "exit status after SIGTERM: %r" % status)
    check(got["resp"] == "426 Server stopping. Transfer aborted." and got.get("after") == "221 Goodbye.",
          "client got 426 for its transfer, then the goodbye: %r, %r" % (got["resp"], got.get("after")))
    check(got["bytes"] < 5 * 1024 * 1024, "the download was cut short")
    check(not os.path.exists(os.path.join(workdir, "PktDrv.Hdl")), "no handle file left")
    ftp.close()


def main():
    with Lab("ftplib") as lab:
        root = os.path.join(lab.dir, "root")
        work = os.path.join(lab.dir, "work")
        os.mkdir(root)
        os.mkdir(work)
        accounts = portico_accounts(lab.dir, PASSWORD)
        os.chdir(work)
        # The ten clients come from the lab's one address: room for all of them.
        lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts, "--max-sessions-per-address", "20")
        ok = lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % KIT_ADDR).returncode == 0, 60)
        if not ok:
            print(lab.kit_log())
            sys.exit("portico did not listen on port 21")
        lab.enter()
        for step in (lambda: walk_through(root), lambda: ten_at_once(root),
                     lambda: sigterm_during_transfer(lab, root, work)):
            start = time.monotonic()
            step()
            print("step took %.1f s" % (time.monotonic() - start), flush=True)
        lab.leave()
        log = lab.kit_log()
        check(PASSWORD not in log, "the password is never on the console")
        check("PASS\r\n" in log, "the console shows the PASS verb")
        if failures:
            print(log[-3000:])
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("ftplib: all checks passed")


main()
