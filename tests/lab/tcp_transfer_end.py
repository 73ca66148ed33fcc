"""A download ends by what was delivered: a client that closes the data
connection the moment it has the last byte, before the server's FIN (its
kernel then answers the server's late segments with a reset), still gets
226 every time, and the bytes are the file's. Default and windowed modes.
"""
import ftplib
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import KIT_ADDR, Lab, portico_accounts  # noqa: E402

PASSWORD = "transfer-end"
ROUNDS = 25
SIZE = 50000


def read_exactly_and_close(conn, size):
    data = b""
    conn.settimeout(30)
    while len(data) < size:
        b = conn.recv(size - len(data))
        if not b:
            break
        data += b
    conn.close()  # at once: the server's FIN has not been read
    return data


def rounds(expected):
    replies = []
    ftp = ftplib.FTP()
    ftp.connect(KIT_ADDR, 21, timeout=30)
    ftp.login("anna", PASSWORD)
    ftp.set_pasv(False)  # the server connects to us
    ftp.voidcmd("TYPE I")
    for _ in range(ROUNDS):
        conn = ftp.transfercmd("RETR file.bin")
        data = read_exactly_and_close(conn, len(expected))
        reply = ftp.getresp()
        replies.append((reply[:3], data == expected))
    ftp.quit()
    return replies


def main():
    expected = random.Random(5).randbytes(SIZE)
    for label, extra in (("default", []), ("windowed", ["--tcp-window", "65535"])):
        with Lab("xferend") as lab:
            root = os.path.join(lab.dir, "root")
            os.mkdir(root)
            with open(os.path.join(root, "file.bin"), "wb") as f:
                f.write(expected)
            lab.start_kit("portico", "--drive", "C=" + root, "--accounts", portico_accounts(lab.dir, PASSWORD),
                          *extra)
            up = lab.wait_for(lambda: lab.run("nc -z -w5 %s 21" % KIT_ADDR, timeout=10).returncode == 0, 60)
            assert up, "portico does not listen:\n" + lab.kit_log()
            time.sleep(0.5)
            lab.enter()
            try:
                got = rounds(expected)
            except (OSError, EOFError, ftplib.Error) as e:
                raise AssertionError(label + ": " + repr(e) + "\n" + lab.kit_log())
            finally:
                lab.leave()
            print(label, "replies:", " ".join(r for r, _ in got))
            assert all(ok for _, ok in got), label + ": a download arrived changed"
            assert all(r == "226" for r, _ in got), label + ": not 226 every time: %s" % got
            assert lab.stop_kit() == 0, "portico did not end cleanly:\n" + lab.kit_log()
    print("transfer end: ok")


if __name__ == "__main__":
    main()
