#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<seed>.

Each seed is a well-formed input of the target's own format (see the comment
at the top of fuzz/<target>.cpp), so that fuzzing starts from the paths a
real peer takes. Run it after changing a format; the files are kept in git.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
KIT_IP = bytes([128, 128, 1, 217])
PEER_IP = bytes([128, 128, 1, 100])
KIT_MAC = bytes([2, 0, 0, 0, 2, 0x17])
PEER_MAC = bytes([2, 0, 0, 0, 0, 0x64])
BROADCAST_MAC = b"\xff" * 6


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def record(data):
    return struct.pack(">H", len(data)) + data


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip(proto, payload, src=PEER_IP, dst=KIT_IP, ident=0x1234, frag=0):
    h = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, frag, 64, proto, 0, src, dst)
    h = h[:10] + struct.pack(">H", checksum(h)) + h[12:]
    return h + payload


def tcp(sport, dport, seq, ack, flags, data=b"", window=8192, options=b""):
    hlen = (20 + len(options)) // 4 << 4
    return struct.pack(">HHIIBBHHH", sport, dport, seq, ack, hlen, flags, window, 0, 0) + options + data


def udp(sport, dport, data, src=PEER_IP, dst=KIT_IP):
    u = struct.pack(">HHHH", sport, dport, 8 + len(data), 0) + data
    pseudo = src + dst + struct.pack(">BBH", 0, 17, len(u))
    s = checksum(pseudo + u) or 0xFFFF
    return u[:6] + struct.pack(">H", s) + u[8:]


def eth(dst, typ, payload, src=PEER_MAC):
    return dst + src + typ + payload


def arp(op, sha, spa, tha, tpa):
    return struct.pack(">HHBBH", 1, 0x0800, 6, 4, op) + sha + spa + tha + tpa


# ---- stack_frames: op byte, then a record.
OP_RAW, OP_IP, OP_CLOCK, OP_ACCEPT, OP_READ, OP_SEND, OP_CLOSE, OP_ECHO = range(8)
FIX_ADDR, FIX_IPH, FIX_SUM, FIX_ACK, FIX_SEQ = 0x08, 0x10, 0x20, 0x40, 0x80
FIXED = OP_IP | FIX_ADDR | FIX_IPH | FIX_SUM
IN_STREAM = FIXED | FIX_ACK | FIX_SEQ
SYN, FIN, RST, PSH, ACK = 2, 1, 4, 8, 16


def step(op, data=b""):
    return bytes([op]) + record(data)


# ---- tap_offload: a virtio-net header (little-endian), then the frame.
def vnet(flags, gso_type, hdr_len, gso_size, csum_start, csum_offset):
    return struct.pack("<BBHHHH", flags, gso_type, hdr_len, gso_size, csum_start, csum_offset)


def offload_seeds():
    data = bytes(range(256)) * 16
    large = eth(KIT_MAC, b"\x08\x00", ip(6, tcp(21, 40000, 1000, 2000, ACK | PSH | FIN, data)))
    write("tap_offload", "large_segment", vnet(1, 1, 54, 1460, 34, 16) + large)
    small = eth(KIT_MAC, b"\x08\x00", ip(17, udp(53, 40000, b"answer")))
    write("tap_offload", "udp_checksum_left", vnet(1, 0, 0, 0, 34, 6) + small)
    write("tap_offload", "finished", vnet(0, 0, 0, 0, 0, 0) + small)


def stack_seeds():
    c = 40000
    session = (
        step(FIXED, ip(6, tcp(c, 21, 5000, 0, SYN)))
        + step(OP_ACCEPT)
        + step(FIXED | FIX_ACK, ip(6, tcp(c, 21, 5001, 0, ACK)))
        + step(IN_STREAM, ip(6, tcp(c, 21, 0, 0, PSH | ACK, b"USER anna\r\n")))
        + step(OP_READ)
        + step(OP_SEND, b"331 Password required for ANNA.\r\n")
        + step(IN_STREAM, ip(6, tcp(c, 21, 0, 0, ACK)))
        + step(IN_STREAM, ip(6, tcp(c, 21, 0, 0, FIN | ACK)))
        + step(OP_CLOSE)
        + step(IN_STREAM, ip(6, tcp(c, 21, 0, 0, ACK)))
    )
    write("stack_frames", "tcp_session", session)
    # Windowed (odd length): a SYN that permits SACK, data from the kit, an
    # ACK with SACK blocks, then time for the probe and the time-out.
    mss_sack = b"\x02\x04\x05\xb4\x01\x01\x04\x02"
    blocks = b"\x01\x01\x05\x12" + struct.pack(">IIII", 1461, 2921, 4381, 5841)
    sack = (
        step(FIXED, ip(6, tcp(c, 21, 9000, 0, SYN, options=mss_sack, window=65535)))
        + step(OP_ACCEPT)
        + step(FIXED | FIX_ACK, ip(6, tcp(c, 21, 9001, 0, ACK, window=65535)))
        + step(OP_SEND, b"x" * 6000)
        + step(IN_STREAM, ip(6, tcp(c, 21, 0, 0, ACK, window=65535, options=blocks)))
        + step(OP_CLOCK, b"\x07")
        + step(OP_CLOCK, b"\x08")
    )
    if len(sack) % 2 == 0:
        sack += b"\x02\x00\x01\x00"[:1]
    write("stack_frames", "tcp_sack_windowed", sack)
    write("stack_frames", "tcp_rst", step(FIXED, ip(6, tcp(c, 21, 7, 0, SYN))) + step(FIXED, ip(6, tcp(c, 21, 8, 0, RST))))
    icmp = struct.pack(">BBHHH", 8, 0, 0, 1, 1) + b"ping" * 8
    icmp = icmp[:2] + struct.pack(">H", checksum(icmp)) + icmp[4:]
    write("stack_frames", "icmp_echo", step(FIXED, ip(1, icmp)))
    write("stack_frames", "udp_echo", step(FIXED, ip(17, udp(5000, 7, b"hello"))) + step(OP_ECHO))
    who = eth(BROADCAST_MAC, b"\x08\x06", arp(1, PEER_MAC, PEER_IP, b"\0" * 6, KIT_IP))
    write("stack_frames", "arp_request", step(OP_RAW, who))
    whole = udp(5000, 7, bytes(range(256)) * 8)
    a, b = whole[:1480], whole[1480:]
    frags = step(FIXED & ~FIX_SUM, ip(17, a, frag=0x2000)) + step(FIXED & ~FIX_SUM, ip(17, b, frag=1480 // 8))
    write("stack_frames", "udp_fragments", frags + step(OP_ECHO))
    write("stack_frames", "reassembly_timeout", step(FIXED & ~FIX_SUM, ip(17, a, frag=0x2000)) + step(OP_CLOCK, b"\x0c"))


# ---- dns_reply: the whole input is a reply; read as records, the replies
# to the resolver's queries in turn.
def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_reply(qname, qtype, answers, auth=(), addit=()):
    h = struct.pack(">HBBHHHH", 0, 0x81, 0x80, 1, len(answers), len(auth), len(addit))
    q = dns_name(qname) + struct.pack(">HH", qtype, 1)
    rr = b"".join(answers) + b"".join(auth) + b"".join(addit)
    return h + q + rr


def rr(name, rtype, rdata):
    n = b"\xc0\x0c" if name is None else dns_name(name)
    return n + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata


def dns_seeds():
    a = dns_reply("www.example.org", 1, [rr(None, 1, bytes([10, 0, 0, 7]))])
    write("dns_reply", "a_reply", a)
    ns = dns_reply("www.example.org", 2, [rr(None, 2, dns_name("ns1.example.org"))],
                   addit=[rr("ns1.example.org", 1, PEER_IP)])
    cname = dns_reply("www.example.org", 1, [rr(None, 5, dns_name("web.example.net")),
                                             rr("web.example.net", 1, bytes([10, 0, 0, 8]))])
    write("dns_reply", "ns_then_cname", record(ns) + record(cname) + record(a))
    loop = dns_reply("www.example.org", 1, [b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, 2) + b"\xc0\x0c"])
    write("dns_reply", "cname_self", record(loop) + record(loop))


# ---- dhcp_reply: records (flag byte, message); then upkeep step bytes.
def dhcp_message(msg_type, yiaddr=bytes([128, 128, 1, 50]), lease=60):
    m = struct.pack(">BBBBIHH4s4s4s4s", 2, 1, 6, 0, 0, 0, 0x8000, b"\0" * 4, yiaddr, PEER_IP, b"\0" * 4)
    m += KIT_MAC + b"\0" * 10 + b"\0" * 64 + b"\0" * 128
    m += bytes([99, 130, 83, 99])
    m += bytes([53, 1, msg_type]) + bytes([54, 4]) + PEER_IP + bytes([1, 4, 255, 255, 255, 0])
    m += bytes([51, 4]) + struct.pack(">I", lease) + bytes([3, 4]) + PEER_IP + bytes([255])
    return m


def dhcp_seeds():
    patch = 0x03  # the request's transaction number, sent by broadcast
    offer = record(bytes([patch]) + dhcp_message(2))
    ack = record(bytes([patch]) + dhcp_message(5))
    nak = record(bytes([patch]) + dhcp_message(6))
    write("dhcp_reply", "lease_and_renew", offer + ack + ack + ack + bytes([5, 5, 6, 7]))
    write("dhcp_reply", "nak", offer + nak + bytes([3]))
    write("dhcp_reply", "unicast", record(bytes([0x01]) + dhcp_message(2)) + record(bytes([0x01]) + dhcp_message(5)))


# ---- dos_paths: op byte, then a record with the path(s).
def dos_seeds():
    def st(op, *paths):
        return bytes([op]) + record(b"\0".join(p.encode() for p in paths))
    find_all = 0x5D  # find first and next, with hidden, system and directories
    write("dos_paths", "reads", st(0, "C:\\README.TXT") + st(0, "C:\\up\\secret-outside.txt")
          + st(0, "C:\\..\\outside\\secret-outside.txt") + st(0, "C:\\SUB\\esc.txt") + st(0, "sub\\data.bin"))
    write("dos_paths", "finds", st(find_all, "C:\\*.*") + st(find_all, "C:\\abs\\*.*") + st(find_all, "C:\\SUB\\*.*")
          + st(find_all, "..\\*.*"))
    write("dos_paths", "changes", st(4, "C:\\NEW") + st(8, "C:\\NEW") + st(2, "FILE.TXT") + st(7, "FILE.TXT", "..\\MOVED.TXT")
          + st(6, "C:\\MOVED.TXT") + st(8, "..") + st(5, "C:\\NEW") + st(3, "C:\\up\\x.txt"))


# ---- ftp_control: op byte, then a record.
def ftp_seeds():
    def st(op, data=b""):
        return bytes([op]) + record(data)
    TEXT, UPLOAD, DATACLOSE, CLOCK, CTRLCLOSE, STALL, CONNFAIL, CLIENT = range(8)
    login = st(TEXT, b"USER anna\r\n") + st(TEXT, b"PASS secret\r\n")
    port = st(TEXT, b"PORT 10,0,0,5,4,1\r\n")
    write("ftp_control", "browse", login + st(TEXT, b"SYST\r\nPWD\r\nCWD pub\r\n") + port + st(TEXT, b"LIST\r\n")
          + port + st(TEXT, b"NLST ..\r\n") + st(TEXT, b"CDUP\r\nCWD /up\r\nSIZE readme.txt\r\nHELP\r\nSITE HELP\r\nNOOP\r\n"))
    write("ftp_control", "download", login + st(TEXT, b"TYPE I\r\n") + port + st(TEXT, b"RETR pub/odd.bin\r\n")
          + port + st(TEXT, b"RETR ../outside/secret-outside.txt\r\n") + port + st(TEXT, b"RETR /pub/esc.txt\r\n")
          + port + st(TEXT, b"RETR pub/block.bin\r\n") + st(STALL))
    write("ftp_control", "upload", login + port + st(TEXT, b"STOR new.bin\r\n") + st(UPLOAD, b"x" * 3000)
          + st(DATACLOSE) + port + st(TEXT, b"STOR part.bin\r\n") + st(UPLOAD, b"y" * 100) + st(CTRLCLOSE))
    write("ftp_control", "files", login + st(TEXT, b"MKD d1\r\nCWD d1\r\nMKD ../../x\r\nCWD ..\r\nRNFR readme.txt\r\n"
                                             b"RNTO d1/r.txt\r\nDELE d1/r.txt\r\nRMD d1\r\nDELE ../outside/secret-outside.txt\r\n"
                                             b"RNFR abs/secret-outside.txt\r\nRNTO stolen.txt\r\nQUIT\r\n"))
    write("ftp_control", "idle", st(TEXT, b"USER anna\r\n") + st(CLOCK, b"\x13") + st(CLOCK, b"\x13") + st(CLIENT)
          + st(TEXT, b"USER anna\r\nPASS wrong\r\n") + st(CONNFAIL) + port + st(TEXT, b"LIST\r\n"))
    write("ftp_control", "oversized", st(TEXT, b"USER " + b"A" * 3000 + b"\r\n") + st(TEXT, b"\x00\xff\r\rPORT 1,2,3\n"))


if __name__ == "__main__":
    ftp_seeds()
    dos_seeds()
    stack_seeds()
    dns_seeds()
    dhcp_seeds()
    offload_seeds()
