"""wirepeek under bursts on a TAP in a lab namespace.

- During `ping -s 3000` (three fragments per request, back to back) and 100
  UDP datagrams sent as fast as the kernel takes them, wirepeek shows every
  frame tcpdump captured on the same TAP, byte for byte and in order, except
  exactly as many as it reports in "N frames were lost.".
- `wirepeek FILE` writes the same frames to FILE, which tshark reads.
- A session stopped with SIGTERM while wirepeek runs starts no later program
  and ends with a non-zero exit code."""
import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import Lab, KIT_ADDR  # noqa: E402
from peeklab import Capture, is_subsequence, parse_dump, read_pcap_records  # noqa: E402

KIT_MAC = "02:00:00:00:02:17"
DISCARD_PORT = 9
BURST = 100
LOST = re.compile(r"^(\d+) frames were lost\.$", re.M)


def udp_payload(frame):
    """The payload of an IPv4 UDP frame to the discard port, or None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    ihl = (frame[14] & 0x0F) * 4
    at = 14 + ihl
    if frame[at + 2:at + 4] != DISCARD_PORT.to_bytes(2, "big"):
        return None
    return frame[at + 8:]


def send_udp(lab, payloads):
    """Sends each payload as one datagram to the card, from inside the namespace, back to back."""
    lab.enter()
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        for p in payloads:
            s.sendto(p, (KIT_ADDR, DISCARD_PORT))
        s.close()
    finally:
        lab.leave()


def is_marker(frame, name):
    return (udp_payload(frame) or b"").startswith(f"wirepeek {name} ".encode())


def marker_until_shown(lab, name, seconds=90):
    """Sends marker datagrams (each one unique) until wirepeek shows one of them."""
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        n += 1
        send_udp(lab, [f"wirepeek {name} {n}".encode()])
        if Lab.wait_for(lambda: any(is_marker(f, name) for f in parse_dump(lab.kit_log())), 2):
            return
    raise AssertionError(f"no {name} marker shown:\n{lab.kit_log()[-2000:]}")


def find_capture_file(directory, name):
    for entry in os.listdir(directory):
        if entry.lower() == name.lower():
            return os.path.join(directory, entry)
    raise AssertionError(f"{name} not written in {directory}: {os.listdir(directory)}")


def tshark_frames(path):
    """The frames tshark reads from a pcap file, as bytes."""
    out = subprocess.run(["tshark", "-r", path, "-T", "json", "-x"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, f"tshark -r failed: {out.stderr}"
    return [bytes.fromhex(p["_source"]["layers"]["frame_raw"][0]) for p in json.loads(out.stdout or "[]")]


def check_burst_shown_or_counted_and_captured():
    with Lab("wirepeekburst") as lab:
        lab.run(f"ip neigh replace {KIT_ADDR} lladdr {KIT_MAC} dev {lab.tap} nud permanent")
        capture = Capture(lab)
        lab.start_kit("wirepeek", "--drive", "C=" + lab.dir, "C:\\PEEK.PCAP")
        marker_until_shown(lab, "start")
        ping = lab.run(f"ping -s 3000 -c 20 -i 0.1 -W 1 {KIT_ADDR}", timeout=60)
        assert "20 packets transmitted" in ping.stdout, ping.stdout + ping.stderr
        send_udp(lab, [b"burst %03d " % i + bytes(range(i % 200)) for i in range(BURST)])
        marker_until_shown(lab, "end")
        lab.keys(b"q")
        status = lab.wait_kit(60)
        log = lab.kit_log()
        assert status == 0, f"exit status {status}\n{log[-2000:]}"
        shown = parse_dump(log)
        m = LOST.search(log)
        lost = int(m.group(1)) if m else 0
        assert not m or lost > 0, "a loss of 0 is not reported"
        assert is_marker(shown[0], "start") and is_marker(shown[-1], "end"), "shown from a start to an end marker"
        captured = capture.stop(lambda frames: shown[-1] in frames)

        # The frames on the TAP from the first shown to the last shown (markers are unique).
        first, last = captured.index(shown[0]), captured.index(shown[-1])
        window = captured[first:last + 1]
        fragments = [f for f in window if f[12:14] == b"\x08\x00" and f[23] == 1]
        bursts = [f for f in window if (udp_payload(f) or b"").startswith(b"burst ")]
        assert len(fragments) >= 60 and len(bursts) == BURST, \
            f"{len(fragments)} fragments and {len(bursts)} datagrams captured: {open(capture.log).read()}"
        assert is_subsequence(shown, window), "a frame shown differs from the capture, or is out of order"
        assert len(window) - len(shown) == lost, \
            f"{len(window)} frames on the TAP, {len(shown)} shown, but {lost} reported lost"

        pcap = find_capture_file(lab.dir, "PEEK.PCAP")
        records = read_pcap_records(pcap)
        assert [f for _, _, f in records] == shown, "the capture file holds other frames than the dump"
        times = [(s, u) for s, u, _ in records]
        assert times == sorted(times) and all(u < 1000000 for _, u in times), "times out of order"
        assert tshark_frames(pcap) == shown, "tshark reads other frames from the capture file"
        print(f"burst: {len(window)} frames on the TAP ({len(fragments)} ICMP fragments, {len(bursts)} UDP), "
              f"{len(shown)} shown byte for byte, {lost} reported lost; tshark reads the {len(records)} frames "
              "of the capture file")


def check_sigterm_ends_the_session():
    with Lab("sessionterm") as lab:
        lab.run(f"ip neigh replace {KIT_ADDR} lladdr {KIT_MAC} dev {lab.tap} nud permanent")
        lab.start_kit("session", "tavrin", "--then", "wirepeek", "--then", "tavcall", "ff" * 6 + "00" * 36)
        marker_until_shown(lab, "running")
        status = lab.stop_kit(60)
        log = lab.kit_log()
        assert "Tavrin" in log, log[-2000:]
        assert not any(t in log for t in ("Interface address", "Sent", "Frame:")), "tavcall ran after the signal:\n" + log[-2000:]
        assert status is not None and status != 0, f"exit status {status} after SIGTERM\n{log[-2000:]}"
        assert "did not start" in log, log[-2000:]
        print(f"session: SIGTERM during wirepeek, tavcall not started, exit status {status}")


check_burst_shown_or_counted_and_captured()
check_sigterm_ends_the_session()
print("wirepeek burst lab: ok")
