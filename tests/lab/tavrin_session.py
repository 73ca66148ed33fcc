"""tavrin resident in a session on a TAP in a lab namespace: a second start
finds the first copy, and tavcall, run after it in the same session, sends
frames through interrupt 0x65 that the kernel answers (an ARP request, then an
ICMP echo request) and takes the answers with function 3."""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import Lab, HOST_ADDR, KIT_ADDR  # noqa: E402

KIT_MAC = bytes.fromhex("020000000217")
BROADCAST = b"\xff" * 6


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def arp_request():
    return (BROADCAST + KIT_MAC + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + KIT_MAC
            + ip4(KIT_ADDR) + b"\0" * 6 + ip4(HOST_ADDR))


def echo_request(host_mac, ident, seq):
    payload = b"tavrin lab echo"
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0x4242, 0, 64, 1, 0, ip4(KIT_ADDR), ip4(HOST_ADDR))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return host_mac + KIT_MAC + b"\x08\x00" + ip + icmp


def taken_frames(log):
    """The frames tavcall showed, each checked against the length the service gave."""
    frames = []
    for h, n in re.findall(r"^Frame: ([0-9a-f]+) \((\d+) bytes\)$", log, re.M):
        assert len(h) == 2 * int(n), f"{n} bytes announced, {len(h) // 2} shown"
        frames.append(bytes.fromhex(h))
    return frames


with Lab("tavrin") as lab:
    link = subprocess.run(["ip", "-n", lab.ns, "-o", "link", "show", lab.tap], capture_output=True, text=True,
                          timeout=20).stdout
    host_mac = bytes.fromhex(re.search(r"link/ether ([0-9a-f:]{17})", link).group(1).replace(":", ""))
    ident, seq = 0x7461, 1
    lab.start_kit("session", "tavrin", "--then", "tavrin", "--then", "tavcall", arp_request().hex(),
                  "--then", "tavcall", echo_request(host_mac, ident, seq).hex())
    status = lab.wait_kit(120)
    log = lab.kit_log()
    assert status == 0, f"exit status {status}\n{log}"

    banner = "Tavrin 1.2 (c) 2026 the netkit authors"
    assert log.count(banner) == 2, log
    assert "Interface to Packet-Drivers for Protected Mode Installed.\r\n" \
           "  Succesfully attached to: Emulated Ethernet\r\n" in log, log
    assert "ERROR: TAVRIN already loaded.\r\n" in log, log
    assert log.count("Interface address: 02:00:00:00:02:17\n") == 2, log
    assert "Sent 42 bytes." in log, log

    mine = [f for f in taken_frames(log) if f[:6] == KIT_MAC]
    assert len(mine) == 2, f"expected two answers addressed to the card:\n{log}"
    arp, echo = mine
    # The kernel's ARP reply: from the TAP's address, 128.128.1.100 is at host_mac.
    assert arp[6:12] == host_mac and arp[12:14] == b"\x08\x06", arp.hex()
    assert struct.unpack("!H", arp[20:22])[0] == 2, "ARP operation is a reply"
    assert arp[22:28] == host_mac and arp[28:32] == ip4(HOST_ADDR), arp.hex()
    assert arp[32:38] == KIT_MAC and arp[38:42] == ip4(KIT_ADDR), arp.hex()
    # The kernel's echo reply, with our identifier, sequence and data.
    assert echo[12:14] == b"\x08\x00" and echo[23] == 1, echo.hex()
    assert echo[26:30] == ip4(HOST_ADDR) and echo[30:34] == ip4(KIT_ADDR), echo.hex()
    assert echo[34] == 0 and struct.unpack("!HH", echo[38:42]) == (ident, seq), echo.hex()
    assert echo[42:] == b"tavrin lab echo", echo.hex()
    print("tavrin lab: second start found the first copy; ARP reply and echo reply taken through int 0x65")
