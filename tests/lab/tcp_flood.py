#!/usr/bin/python3
"""Memory that a peer controls stays bounded: portico under two floods.

In a lab namespace, portico serves drive C: on 128.128.1.217. From two
made-up hosts on the TAP (frames written and read with a packet socket, so
the kernel's own TCP never interferes):
  - 100 MiB of TCP data at port 21 without any connection (it reaches the
    listening socket, whose buffer nobody reads);
  - a connection to port 21 that is opened properly and then pushes data far
    beyond the window the kit advertises, going back to the kit's
    acknowledged number whenever it has run 256 KiB ahead.
Meanwhile a real FTP client (ftplib, active mode) logs in and fetches a file
again and again. portico's resident memory is sampled all along: it stays
under 16 MiB (a sanitizer build starts above that and may grow by less than
16 MiB; without the bound either build grows by well over 100 MiB), and every
FTP session succeeds.
"""
import ftplib
import io
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("KIT_SRC", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "tests", "support"))
from kitlab import HOST_ADDR, KIT_ADDR, Lab  # noqa: E402

KIT_MAC = bytes.fromhex("020000000217")
FLOOD_MAC, FLOOD_IP = bytes.fromhex("020000000101"), "128.128.1.101"
PUSH_MAC, PUSH_IP = bytes.fromhex("020000000102"), "128.128.1.102"
ETH_P_ALL, ETH_P_IP = 0x0003, 0x0800
SYN, RST, PSH, ACK = 0x02, 0x04, 0x08, 0x10
FLOOD_BYTES = 100 * 1024 * 1024
PUSH_BYTES = 20 * 1024 * 1024
PUSH_AHEAD = 256 * 1024
PAYLOAD = 1400
RSS_LIMIT_KB = 16 * 1024
SANITIZED_GROWTH_KB = 16 * 1024
USER, PASSWORD = "tester", "flood-test-password"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s & 0xFFFF) + (s >> 16)
    s += s >> 16
    return ~s & 0xFFFF


def frame(src_mac, src_ip, sport, seq, ack, flags, payload=b"", window=65535):
    sip, dip = socket.inet_aton(src_ip), socket.inet_aton(KIT_ADDR)
    tcp = struct.pack("!HHIIBBHHH", sport, 21, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 0x50, flags, window, 0, 0)
    pseudo = sip + dip + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp + payload)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), random.randint(1, 65535), 0, 64, 6, 0,
                     sip, dip)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return KIT_MAC + src_mac + struct.pack("!H", ETH_P_IP) + ip + tcp + payload


def arp_request_to_kit(src_mac, src_ip):
    """Who has the kit's address, tell src_ip: the kit learns src_mac from it, as from any real host."""
    arp = struct.pack("!HHBBH", 1, ETH_P_IP, 6, 4, 1) + src_mac + socket.inet_aton(src_ip) + b"\0" * 6 + \
        socket.inet_aton(KIT_ADDR)
    return b"\xff" * 6 + src_mac + struct.pack("!H", 0x0806) + arp + b"\0" * 18


def parse_from_kit(f, to_mac, to_port):
    """(seq, ack, flags, payload) of a kit segment to (to_mac, to_port), or None."""
    if len(f) < 54 or f[0:6] != to_mac or f[12:14] != b"\x08\x00" or f[23] != 6:
        return None
    ihl = (f[14] & 0x0F) * 4
    total = struct.unpack("!H", f[16:18])[0]
    t = 14 + ihl
    if t + 20 > len(f) or 14 + total > len(f):
        return None
    sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", f[t:t + 14])
    if sport != 21 or dport != to_port:
        return None
    return seq, ack, flags, f[t + (off >> 4) * 4:14 + total]


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, rss_kb(self.pid))
            except OSError:
                return
            time.sleep(0.05)


def ftp_session():
    ftp = ftplib.FTP(timeout=30)
    ftp.connect(KIT_ADDR, 21)
    ftp.login(USER, PASSWORD)
    ftp.set_pasv(False)
    ftp.voidcmd("NOOP")
    out = io.BytesIO()
    ftp.retrbinary("RETR readme.txt", out.write)
    ftp.quit()
    return out.getvalue()


class Client(threading.Thread):
    """A real FTP client, one session after another, until told to stop."""

    def __init__(self, expected):
        super().__init__(daemon=True)
        self.expected, self.ok, self.failures, self.stop = expected, 0, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                if ftp_session() == self.expected:
                    self.ok += 1
                else:
                    self.failures.append("file arrived changed")
            except Exception as e:  # reported by the test
                self.failures.append(repr(e))
            time.sleep(0.2)


def packet_socket(tap):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((tap, 0))
    return s


def flood(tap):
    """FLOOD_BYTES of data to port 21 without a connection, paced in bursts."""
    s = packet_socket(tap)
    body = b"F" * PAYLOAD
    sent = 0
    while sent < FLOOD_BYTES:
        for _ in range(32):
            s.send(frame(FLOOD_MAC, FLOOD_IP, random.randint(1024, 65535), random.getrandbits(32),
                         random.getrandbits(32), PSH | ACK, body))
            sent += PAYLOAD
        time.sleep(0.001)
    s.close()
    return sent


def push_ignoring_window(tap, seconds=30):
    """A connection that sends far beyond the kit's window; acknowledges the kit's data."""
    s = packet_socket(tap)
    s.setblocking(False)
    port, isn = 45678, 700000
    s.send(arp_request_to_kit(PUSH_MAC, PUSH_IP))
    s.send(frame(PUSH_MAC, PUSH_IP, port, isn, 0, SYN))
    kit_next = None  # next byte expected from the kit
    end = time.monotonic() + 10
    while kit_next is None and time.monotonic() < end:
        try:
            seg = parse_from_kit(s.recv(2048), PUSH_MAC, port)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        if seg and seg[2] & SYN:
            kit_next = seg[0] + 1
    if kit_next is None:
        return {"error": "no SYN+ACK from the kit"}
    acked = isn + 1  # the kit's expected number, as its segments tell
    nxt = acked
    s.send(frame(PUSH_MAC, PUSH_IP, port, nxt, kit_next, ACK))
    body = (b"X " * PAYLOAD)[:PAYLOAD]
    sent = refused_rounds = 0
    reset = False
    end = time.monotonic() + seconds
    while sent < PUSH_BYTES and time.monotonic() < end and not reset:
        for _ in range(200):
            try:
                seg = parse_from_kit(s.recv(2048), PUSH_MAC, port)
            except BlockingIOError:
                break
            if not seg:
                continue
            seq, ack, flags, payload = seg
            if flags & RST:
                reset = True
                break
            acked = max(acked, ack)
            if payload and seq + len(payload) > kit_next:
                kit_next = seq + len(payload)
                s.send(frame(PUSH_MAC, PUSH_IP, port, acked, kit_next, ACK))
        if nxt - acked > PUSH_AHEAD:
            nxt = acked
            refused_rounds += 1
        for _ in range(16):
            s.send(frame(PUSH_MAC, PUSH_IP, port, nxt, kit_next, PSH | ACK, body))
            nxt += PAYLOAD
            sent += PAYLOAD
        time.sleep(0.0005)
    s.send(frame(PUSH_MAC, PUSH_IP, port, acked, kit_next, RST | ACK))
    s.close()
    return {"sent": sent, "taken": acked - isn - 1, "rewinds": refused_rounds, "reset_by_kit": reset}


def main():
    failures = []
    with Lab("tcpflood") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        expected = bytes(random.getrandbits(8) for _ in range(3000))
        with open(os.path.join(root, "readme.txt"), "wb") as f:
            f.write(expected)
        digest = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD, capture_output=True,
                                text=True, timeout=20, check=True).stdout.strip()
        accounts = os.path.join(lab.dir, "accounts")
        with open(accounts, "w") as f:
            f.write("%s:%s\n" % (USER, digest))
        os.chdir(lab.dir)  # the driver's handle file lands here
        binary = os.path.join(os.environ.get("KIT_BIN", "."), "portico")
        sanitized = b"asan" in subprocess.run(["ldd", binary], capture_output=True, timeout=20).stdout
        if sanitized:  # keep the sanitizer's quarantine of freed blocks from counting as growth
            opts = os.environ.get("ASAN_OPTIONS", "")
            os.environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=4"
        kit = lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts)
        if not lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % KIT_ADDR).returncode == 0, 60):
            print("portico does not listen:\n" + lab.kit_log())
            return 1
        lab.enter()
        if ftp_session() != expected:
            failures.append("the first session fetched a changed file")
        base = rss_kb(kit.pid)
        sampler = Sampler(kit.pid)
        sampler.start()
        client = Client(expected)
        client.start()
        t = time.monotonic()
        flooded = flood(lab.tap)
        flood_s = time.monotonic() - t
        t = time.monotonic()
        push = push_ignoring_window(lab.tap)
        push_s = time.monotonic() - t
        time.sleep(1)
        client.stop.set()
        client.join(60)
        sampler.stop.set()
        sampler.join(5)
        if ftp_session() != expected:
            failures.append("the last session fetched a changed file")
        peak = max(sampler.peak, rss_kb(kit.pid))
        print("portico resident memory: %d KiB at the start, %d KiB at the peak%s" %
              (base, peak, " (sanitizer build)" if sanitized else ""))
        print("flood without connection: %d MiB to port 21 in %.1f s" % (flooded >> 20, flood_s))
        print("window-ignoring connection: %s in %.1f s" % (push, push_s))
        print("FTP sessions during the floods: %d good, %d failed" % (client.ok, len(client.failures)))
        if "error" in push:
            failures.append("window-ignoring sender: " + push["error"])
        if sanitized:
            if peak - base >= SANITIZED_GROWTH_KB:
                failures.append("resident memory grew by %d KiB" % (peak - base))
        elif peak >= RSS_LIMIT_KB:
            failures.append("resident memory reached %d KiB" % peak)
        if client.failures:
            failures.append("FTP sessions failed: %s" % client.failures[:3])
        if client.ok < 2:
            failures.append("only %d FTP sessions completed during the floods" % client.ok)
        if kit.poll() is not None:
            failures.append("portico ended with %s" % kit.returncode)
        lab.leave()
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
