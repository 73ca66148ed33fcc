"""A client that half-closes: it sends ten commands to portico at once and
shuts down its sending side (as nc -N, HTTP-style clients and scripts do).
The peer's FIN must not throw the server's queued replies away: the client
reads the banner, all ten replies and then the end of the connection, in the
default mode and in the windowed one.
"""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import KIT_ADDR, Lab, portico_accounts  # noqa: E402

COMMANDS = 10


def read_to_end(s, seconds):
    data, end = b"", time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.1, end - time.monotonic()))
        try:
            b = s.recv(65536)
        except socket.timeout:
            return data, False
        if not b:
            return data, True
        data += b
    return data, False


def exchange():
    s = socket.create_connection((KIT_ADDR, 21), timeout=30)
    s.sendall(b"HELP\r\n" * COMMANDS)
    s.shutdown(socket.SHUT_WR)
    data, ended = read_to_end(s, 60)
    s.close()
    return data.decode(errors="replace"), ended


def main():
    for label, extra in (("default", []), ("windowed", ["--tcp-window", "65535"])):
        with Lab("halfclose") as lab:
            root = os.path.join(lab.dir, "root")
            os.mkdir(root)
            lab.start_kit("portico", "--drive", "C=" + root, "--accounts", portico_accounts(lab.dir, "half-close"),
                          *extra)
            up = lab.wait_for(lambda: lab.run("nc -z -w5 %s 21" % KIT_ADDR, timeout=10).returncode == 0, 60)
            assert up, "portico does not listen:\n" + lab.kit_log()
            time.sleep(0.5)  # the probe's session ends
            lab.enter()
            text, ended = exchange()
            lab.leave()
            finals = [line for line in text.split("\r\n") if re.match(r"^\d{3} ", line)]
            print(label, len(finals), "final reply lines, end seen:", ended)
            assert finals and finals[0].startswith("220"), label + ": no banner:\n" + text
            assert len(finals) == 1 + COMMANDS, label + ": %d replies of %d:\n%s" % (len(finals) - 1, COMMANDS, text)
            assert ended, label + ": the connection did not end after the replies"
            assert lab.stop_kit() == 0, "portico did not end cleanly:\n" + lab.kit_log()
    print("half-close: ok")


if __name__ == "__main__":
    main()
