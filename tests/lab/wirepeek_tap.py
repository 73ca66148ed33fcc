"""wirepeek on a TAP in a lab namespace: it shows the kernel's ARP and ICMP
frames byte for byte as tcpdump captured them on the same TAP, ends on a key
or SIGTERM with exit code 0, and puts the receive mode back (pktinfo, run
before and after it in the same session, shows the same mode)."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import Lab, KIT_ADDR  # noqa: E402
from peeklab import Capture, is_subsequence, parse_dump  # noqa: E402

KIT_MAC = "02:00:00:00:02:17"
NOBODY = "128.128.1.218"


def is_arp_request_for(frame, addr):
    target = bytes(int(x) for x in addr.split("."))
    return len(frame) >= 42 and frame[12:14] == b"\x08\x06" and frame[20:22] == b"\x00\x01" and frame[38:42] == target


def is_echo_request_to(frame, addr):
    dst = bytes(int(x) for x in addr.split("."))
    return (len(frame) >= 42 and frame[12:14] == b"\x08\x00" and frame[23] == 1 and frame[30:34] == dst
            and frame[34] == 8)


def make_traffic(lab):
    lab.run(f"ip neigh replace {KIT_ADDR} lladdr {KIT_MAC} dev {lab.tap} nud permanent")
    lab.run(f"ping -c 3 -i 0.2 -W 1 {KIT_ADDR}", timeout=10)  # echo requests straight to the card
    lab.run(f"ping -c 2 -i 0.2 -W 1 {NOBODY}", timeout=10)    # ARP requests, broadcast


def traffic_until(lab, shown, seconds=90):
    """Makes traffic again until wirepeek shows it: wirepeek opens the card some time after
    it was started (later still on a busy machine), and frames before that it never sees."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        make_traffic(lab)
        if Lab.wait_for(shown, 2):
            return True
    return False


def check_key_ends_and_frames_match():
    with Lab("wirepeek") as lab:
        capture = Capture(lab)
        lab.start_kit("session", "pktinfo", "--then", "wirepeek", "--then", "pktinfo")
        assert Lab.wait_for(lambda: "Receive mode:" in lab.kit_log(), 60), lab.kit_log()
        shown_all = lambda: (any(is_arp_request_for(f, NOBODY) for f in parse_dump(lab.kit_log()))
                             and any(is_echo_request_to(f, KIT_ADDR) for f in parse_dump(lab.kit_log())))
        assert traffic_until(lab, shown_all), "ARP and ICMP frames not shown:\n" + lab.kit_log()
        lab.keys(b"q")
        status = lab.wait_kit(60)
        log = lab.kit_log()
        shown = parse_dump(log)
        captured = capture.stop(lambda frames: is_subsequence(shown, frames))
        assert status == 0, f"exit status {status}\n{log}"
        assert is_subsequence(shown, captured), "a dumped frame differs from the capture"
        modes = re.findall(r"^Receive mode: (\d+)$", log, re.M)
        assert len(modes) == 2 and modes[0] == modes[1], f"receive mode not restored: {modes}"
        print(f"key: {len(shown)} frames shown, all equal to the capture ({len(captured)} frames); "
              f"receive mode {modes[0]} before and after")


def check_sigterm_ends():
    with Lab("wirepeekterm") as lab:
        lab.start_kit("wirepeek")
        assert traffic_until(lab, lambda: len(parse_dump(lab.kit_log())) > 0), lab.kit_log()
        status = lab.stop_kit()
        assert status == 0, f"exit status {status} after SIGTERM\n{lab.kit_log()}"
        print("SIGTERM: exit status 0")


check_key_ends_and_frames_match()
check_sigterm_ends()
print("wirepeek lab: ok")
