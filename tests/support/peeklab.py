"""Helpers for lab scripts that watch wirepeek: its dump read back into frames,
classic pcap files read back, and tcpdump capturing on the lab's TAP."""
import os
import re
import signal
import struct
import subprocess

from kitlab import Lab

LINE = re.compile(r"^([0-9a-f]{4})  ((?:[0-9a-f]{2} ){1,16})")


def parse_dump(text):
    frames = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        if m.group(1) == "0000":
            frames.append(bytearray())
        elif not frames or int(m.group(1), 16) != len(frames[-1]):
            raise AssertionError("dump line out of place: " + line)
        frames[-1] += bytes.fromhex(m.group(2).replace(" ", ""))
    return [bytes(f) for f in frames]


def read_pcap_records(path):
    """(seconds, microseconds, frame) of every record of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    records, at = [], 24
    while at + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        records.append((sec, usec, data[at + 16:at + 16 + incl]))
        at += 16 + incl
    return records


def read_pcap(path):
    return [frame for _, _, frame in read_pcap_records(path)]


def is_subsequence(shown, captured):
    it = iter(captured)
    return all(any(f == c for c in it) for f in shown)


class Capture:
    """tcpdump on the lab's TAP, writing a pcap file. The snapshot length is small (every frame
    on this TAP is 1514 bytes at most) and the buffer large, so that a burst fits in the
    kernel's capture ring: with the default 64 KiB per frame it held only about 32 frames, and
    tcpdump lost the rest of a burst."""

    def __init__(self, lab):
        self.path = os.path.join(lab.dir, "capture.pcap")
        self.log = os.path.join(lab.dir, "capture.log")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns, "tcpdump", "-i", lab.tap, "-U", "--immediate-mode", "-n",
             "-s", "2048", "-B", "8192", "-w", self.path], stdout=subprocess.DEVNULL, stderr=open(self.log, "wb"))
        ok = Lab.wait_for(lambda: b"listening on" in open(self.log, "rb").read(), 30)
        assert ok, "tcpdump did not start: " + open(self.log, "rb").read().decode(errors="replace")

    def stop(self, holds=lambda frames: True):
        """Stops tcpdump once the file holds what `holds` looks for (bounded): frames still in
        the kernel's buffer when tcpdump is told to stop would be lost."""
        Lab.wait_for(lambda: holds(read_pcap(self.path)), 30)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        return read_pcap(self.path)
