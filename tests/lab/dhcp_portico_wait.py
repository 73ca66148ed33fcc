"""portico --dhcp started before any DHCP server runs, in a lab namespace.

portico says once that it waits for a lease and does not serve meanwhile;
dnsmasq starts a little later and portico gets its lease within RFC 2131's
back-off, shows the address, mask, gateway, server and lease time on the
console and in its log, and then starts FTP service: curl downloads a file
byte for byte from the leased address. The lease names a renewal time of a
few seconds (RFC 2132's T1 option), so the renewal runs during a long
download (curl reading slowly) while another client's NOOPs keep being
answered.
"""
import ftplib
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import Lab, portico_accounts  # noqa: E402

KIT_MAC = "02:00:00:00:02:17"
PASSWORD = "lab-" + os.urandom(6).hex()
RENEWAL_S = 6          # T1 the server names
LONG_BYTES = 3 * 1024 * 1024
LONG_RATE = "200k"     # curl's reading pace: the download lasts about 15 s
NOOP_LIMIT_S = 2.0     # generous for a sanitizer build; the benchmark measures
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start_dnsmasq(lab, leases, log):
    return subprocess.Popen(
        ["ip", "netns", "exec", lab.ns, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
         "--interface=" + lab.tap, "--bind-interfaces", "--user=root",
         "--dhcp-range=128.128.1.150,128.128.1.199,2m", "--dhcp-option=option:T1,%d" % RENEWAL_S,
         "--dhcp-option=option:T2,100", "--dhcp-leasefile=" + leases,
         "--pid-file=" + os.path.join(lab.dir, "dnsmasq.pid"), "--no-resolv", "--no-hosts", "--port=0",
         "--log-dhcp", "--log-facility=-"],
        stdout=open(log, "wb"), stderr=subprocess.STDOUT)


def acks(log):
    return len([line for line in read(log).splitlines() if "DHCPACK(" in line and KIT_MAC in line])


def main():
    with Lab("dhcpwait") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        small = b"served once the lease was there\r\n" * 40
        big = os.urandom(LONG_BYTES)
        for name, data in (("small.txt", small), ("big.bin", big)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        leases = os.path.join(lab.dir, "leases")
        log = os.path.join(lab.dir, "dnsmasq.log")
        kit_events = os.path.join(lab.dir, "portico-events.log")
        accounts = portico_accounts(lab.dir, PASSWORD)
        dnsmasq = None
        curl = None
        try:
            lab.start_kit("portico", "--dhcp", "--passive", "--drive", "C=" + root, "--accounts", accounts, "--log", kit_events)
            check(lab.wait_for(lambda: "waiting for a DHCP lease" in lab.kit_log(), 30), "portico says it waits")
            time.sleep(2)  # no server yet: portico keeps waiting and does not serve
            check("Iniciando" not in lab.kit_log(), "no FTP service before the lease")
            dnsmasq = start_dnsmasq(lab, leases, log)
            started = time.monotonic()
            got = lab.wait_for(lambda: "DHCP lease: address" in lab.kit_log(), 90)
            waited = time.monotonic() - started
            check(got, "portico shows its lease")
            if not got:
                return
            # dnsmasq may need a second or two to listen; the next discover
            # comes at most 5 s (4 s, a second late) after the first.
            check(waited < 20, "lease within the back-off, took %.1f s" % waited)
            text = lab.kit_log()
            check(text.count("waiting for a DHCP lease") == 1, "waiting shown once")
            m = re.search(r"DHCP lease: address (128\.128\.1\.1[5-9][0-9]), mask 255\.255\.255\.0, "
                          r"gateway 128\.128\.1\.100, server 128\.128\.1\.100, lease 120 s", text)
            check(m is not None, "lease line names address, mask, gateway, server and lease time: " + text)
            if not m:
                return
            address = m.group(1)
            check(lab.wait_for(lambda: m.group(0) in read(kit_events), 10), "the lease line is in the log too")
            check(lab.wait_for(lambda: "Iniciado" in lab.kit_log(), 30), "FTP service started after the lease")
            check(text.find("DHCP lease:") < lab.kit_log().find("Iniciando"), "service starts after the address")

            out = os.path.join(lab.dir, "small.out")
            r = lab.run("curl -s -S --max-time 60 -u anna:%s -o %s ftp://%s/small.txt" % (PASSWORD, out, address),
                        timeout=90)
            check(r.returncode == 0, "curl download: " + r.stderr)
            check(open(out, "rb").read() == small if os.path.exists(out) else False, "curl: byte for byte")

            # The long download and the renewal under it; another client's NOOPs.
            acks_before = acks(log)
            big_out = os.path.join(lab.dir, "big.out")
            curl = subprocess.Popen(["ip", "netns", "exec", lab.ns, "curl", "-s", "-S", "--max-time", "120",
                                     "--limit-rate", LONG_RATE, "-u", "anna:" + PASSWORD, "-o", big_out,
                                     "ftp://%s/big.bin" % address], stderr=subprocess.PIPE)
            lab.enter()
            ftp = ftplib.FTP()
            ftp.connect(address, 21, timeout=30)
            ftp.login("anna", PASSWORD)
            times = []
            end = time.monotonic() + 150
            while curl.poll() is None and time.monotonic() < end:
                t = time.monotonic()
                resp = ftp.voidcmd("NOOP")
                times.append(time.monotonic() - t)
                check(resp.startswith("200"), "NOOP answered: " + resp)
                time.sleep(0.1)
            ftp.quit()
            lab.leave()
            status = curl.wait(timeout=30)
            check(status == 0, "long download ended with %r: %s" % (status, curl.stderr.read().decode()))
            renewed = acks(log) - acks_before
            check(renewed >= 1, "the lease was renewed during the download (%d acknowledgements)" % renewed)
            data = open(big_out, "rb").read() if os.path.exists(big_out) else b""
            check(data == big, "long download byte for byte (%d of %d bytes)" % (len(data), len(big)))
            check(times and max(times) < NOOP_LIMIT_S, "NOOP maximum %.3f s" % (max(times) if times else -1))
            if times:
                print("NOOPs during the renewal: %d, median %.1f ms, maximum %.1f ms, %d renewals" %
                      (len(times), 1000 * statistics.median(times), 1000 * max(times), renewed))

            lab.keys(b"\x1b")
            status = lab.wait_kit(60)
            check(status == 0, "portico ended with 0 after Esc, got %r" % status)
            check(lab.wait_for(lambda: KIT_MAC not in read(leases), 60), "lease given back")
            print("portico --dhcp before dnsmasq: leased %s after %.1f s" % (address, waited))
        finally:
            lab.leave()
            if curl and curl.poll() is None:
                curl.kill()
            if dnsmasq:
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
    print("dhcp_portico_wait: ok")
