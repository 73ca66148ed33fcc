"""portico --dhcp against dnsmasq in its default configuration (no
--dhcp-broadcast) on 128.128.1.100, in a lab namespace over TAP.

portico takes its address from dnsmasq, serves Python's ftplib (active mode)
at the leased address, and gives the lease back when it ends: dnsmasq's lease
file no longer holds it.
"""
import ftplib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import Lab, portico_accounts  # noqa: E402

KIT_MAC = "02:00:00:00:02:17"
PASSWORD = "lab-" + os.urandom(6).hex()
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def main():
    with Lab("dhcpportico") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        content = b"served at a leased address\r\n" * 50
        with open(os.path.join(root, "lease.txt"), "wb") as f:
            f.write(content)
        leases = os.path.join(lab.dir, "leases")
        log = os.path.join(lab.dir, "dnsmasq.log")
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--interface=" + lab.tap, "--bind-interfaces", "--user=root",
             "--dhcp-range=128.128.1.150,128.128.1.199,1h", "--dhcp-leasefile=" + leases,
             "--pid-file=" + os.path.join(lab.dir, "dnsmasq.pid"), "--no-resolv", "--no-hosts", "--port=0",
             "--log-dhcp", "--log-facility=-"],
            stdout=open(log, "wb"), stderr=subprocess.STDOUT)
        try:
            check(lab.wait_for(lambda: "DHCP, IP range" in read(log), 60), "dnsmasq started")
            accounts = portico_accounts(lab.dir, PASSWORD)
            lab.start_kit("portico", "--dhcp", "--drive", "C=" + root, "--accounts", accounts)
            got = lab.wait_for(lambda: KIT_MAC in read(leases), 90)
            check(got, "portico took a lease")
            if not got:
                return
            address = [line.split()[2] for line in read(leases).splitlines() if KIT_MAC in line][0]
            check(re.match(r"^128\.128\.1\.(1[5-9][0-9])$", address) is not None, "leased address in range: " + address)
            check(lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % address).returncode == 0, 60),
                  "portico listens at " + address)

            lab.enter()
            ftp = ftplib.FTP()
            ftp.connect(address, 21, timeout=60)
            ftp.set_pasv(False)
            ftp.login("anna", PASSWORD)
            chunks = []
            resp = ftp.retrbinary("RETR lease.txt", chunks.append)
            check(resp.startswith("226"), "RETR completed: " + resp)
            check(b"".join(chunks) == content, "file received byte for byte")
            ftp.quit()
            ftp.close()
            lab.leave()

            lab.keys(b"\x1b")
            status = lab.wait_kit(60)
            check(status == 0, "portico ended with 0 after Esc, got %r" % status)
            check(lab.wait_for(lambda: KIT_MAC not in read(leases), 60), "lease given back: " + read(leases))
            check("DHCPRELEASE(" in read(log), "dnsmasq saw the release")
            print("portico --dhcp: leased %s, served %d bytes, released" % (address, len(content)))
        finally:
            lab.leave()
            dnsmasq.terminate()
            try:
                dnsmasq.wait(timeout=5)
            except subprocess.TimeoutExpired:
                dnsmasq.kill()
            if failures:
                print("--- portico:\n" + lab.kit_log())
                print("--- dnsmasq:\n" + read(log))


if __name__ == "__main__":
    main()
    if failures:
        sys.exit(1)
    print("dhcp_portico: ok")
