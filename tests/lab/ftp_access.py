"""Accounts with a root and a permission, and anonymous logins, with ftplib
over TAP in a lab namespace.

portico serves a drive with a secret file at its top and a directory pub; its
accounts file has reader (read-only, the whole drive) and uploader (rooted at
/pub, may write); --anonymous /pub lets anonymous and ftp in. Listings and
downloads work for every one of them; every write command of a read-only
login gets 550 and nothing on the disk changes; a rooted login sees its root
as "/" and reaches nothing above it.
"""
import ftplib
import io
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import KIT_ADDR, Lab  # noqa: E402

PASSWORD = "lab-" + os.urandom(6).hex()
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def account_line(name, *fields):
    portico = os.path.join(os.environ["KIT_BIN"], "portico")
    args = [portico, "--passwd", name]
    if fields:
        args += ["--root", fields[0]] + (["--permission", fields[1]] if len(fields) > 1 else [])
    out = subprocess.run(args, input=PASSWORD + "\n", capture_output=True, text=True, timeout=30, check=True)
    return out.stdout


def tree(root):
    """Every path, size and modification time below root."""
    seen = []
    for top, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(top, n)
            st = os.stat(p)
            seen.append((os.path.relpath(p, root), st.st_size, st.st_mtime_ns))
    return sorted(seen)


def login(user, password, passive):
    ftp = ftplib.FTP()
    ftp.connect(KIT_ADDR, 21, timeout=60)
    ftp.set_pasv(passive)
    ftp.login(user, password)
    return ftp


def fetch(ftp, name):
    data = bytearray()
    ftp.retrbinary("RETR " + name, data.extend)
    return bytes(data)


def refused(ftp, label, call):
    try:
        call()
    except ftplib.error_perm as e:
        check(str(e).startswith("550"), f"{label}: {e}")
        return
    check(False, f"{label}: accepted")


def read_only_checks(ftp, who, existing):
    for label, call in (
        ("STOR", lambda: ftp.storbinary("STOR new.bin", io.BytesIO(b"x"))),
        ("APPE", lambda: ftp.storbinary("APPE " + existing, io.BytesIO(b"x"))),
        ("DELE", lambda: ftp.delete(existing)),
        ("MKD", lambda: ftp.mkd("newdir")),
        ("RMD", lambda: ftp.rmd("docs")),
        ("RNFR", lambda: ftp.rename(existing, "renamed")),
        ("MFMT", lambda: ftp.sendcmd("MFMT 20200101000000 " + existing)),
        ("SITE CHMOD", lambda: ftp.sendcmd("SITE CHMOD 777 " + existing)),
    ):
        refused(ftp, f"{who} {label}", call)


def main():
    with Lab("access") as lab:
        root = os.path.join(lab.dir, "root")
        os.makedirs(os.path.join(root, "pub", "docs"))
        with open(os.path.join(root, "secret.txt"), "wb") as f:
            f.write(b"above every root\n")
        public = os.urandom(200000)
        with open(os.path.join(root, "pub", "public.bin"), "wb") as f:
            f.write(public)
        accounts = os.path.join(lab.dir, "accounts")
        with open(accounts, "w") as f:
            f.write(account_line("reader", "/", "read") + account_line("uploader", "/pub"))
        os.chmod(accounts, 0o600)
        os.chdir(lab.dir)  # the driver's handle file lands here, outside the drive
        lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts, "--passive", "--anonymous", "/pub")
        if not lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % KIT_ADDR).returncode == 0, 60):
            print("portico does not listen:\n" + lab.kit_log())
            return 1
        lab.enter()
        before = tree(root)

        for user, passive in (("anonymous", False), ("ftp", True)):
            ftp = login(user, "guest@example.org", passive)
            check(ftp.pwd() == "/", f"{user}: PWD {ftp.pwd()}")
            check(sorted(ftp.nlst()) == ["docs", "public.bin"], f"{user}: NLST {ftp.nlst()}")
            check(fetch(ftp, "public.bin") == public, f"{user}: RETR public.bin")
            ftp.cwd("..")
            check(ftp.pwd() == "/", f"{user}: CWD .. left the root: {ftp.pwd()}")
            refused(ftp, f"{user} RETR ../secret.txt", lambda: fetch(ftp, "../secret.txt"))
            read_only_checks(ftp, user, "public.bin")
            ftp.quit()

        ftp = login("reader", PASSWORD, False)
        check(fetch(ftp, "secret.txt") == b"above every root\n", "reader: RETR secret.txt")
        check(sorted(ftp.nlst()) == ["pub", "secret.txt"], f"reader: NLST {ftp.nlst()}")
        ftp.cwd("pub")
        read_only_checks(ftp, "reader", "public.bin")
        ftp.quit()
        check(tree(root) == before, "a read-only login changed the disk")

        ftp = login("uploader", PASSWORD, True)
        check(ftp.pwd() == "/", f"uploader: PWD {ftp.pwd()}")
        ftp.storbinary("STOR up.bin", io.BytesIO(b"uploaded"))
        check(open(os.path.join(root, "pub", "up.bin"), "rb").read() == b"uploaded", "uploader: STOR")
        ftp.cwd("/../..")
        check(ftp.pwd() == "/", f"uploader: CWD /../.. {ftp.pwd()}")
        refused(ftp, "uploader RETR ../secret.txt", lambda: fetch(ftp, "../secret.txt"))
        refused(ftp, "uploader DELE ../secret.txt", lambda: ftp.delete("../secret.txt"))
        check(os.path.exists(os.path.join(root, "secret.txt")), "uploader deleted a file above its root")
        ftp.mkd("../made")
        check(os.path.isdir(os.path.join(root, "pub", "made")) and not os.path.exists(os.path.join(root, "made")),
              "uploader: MKD ../made not below its root")
        ftp.quit()
        lab.leave()
        lab.stop_kit()
    print("all access checks passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
