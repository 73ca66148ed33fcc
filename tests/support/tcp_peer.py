#!/usr/bin/python3
"""A TCP peer for the lab and the benchmark, run inside a lab namespace.

  tcp_peer.py serve PORT NBYTES RESULT      accept one connection; read NBYTES,
                                            send NBYTES of the pattern, read to EOF
  tcp_peer.py connect HOST PORT NBYTES RESULT
                                            connect; send NBYTES of the pattern,
                                            read NBYTES, close first
  tcp_peer.py reset-reading PORT NBYTES RESULT
                                            accept; read NBYTES, then reset
  tcp_peer.py reset-sending PORT NBYTES RESULT
                                            accept; send up to NBYTES for a second,
                                            then reset
  tcp_peer.py sink PORT RESULT              accept; read to EOF
  tcp_peer.py source PORT NBYTES RESULT     accept; send NBYTES, then close
  tcp_peer.py half-close PORT NREQUEST NANSWER RESULT
                                            accept; send NREQUEST bytes and shut
                                            down the sending side; read the
                                            answer to EOF, check its NANSWER bytes

RESULT receives one JSON object; RESULT.ready appears once the peer listens.
The pattern is a 251-byte block, byte j = (7 j + 3) mod 256, repeated; the kit
builds the same one. Every wait is bounded by TIMEOUT seconds.
"""
import hashlib
import json
import os
import socket
import struct
import sys
import time

TIMEOUT = 120
BLOCK = bytes((7 * j + 3) & 0xFF for j in range(251))


def pattern(n):
    return (BLOCK * (n // len(BLOCK) + 1))[:n]


def write(path, obj):
    # Whole or not at all: the test waits for the file to appear.
    with open(path + ".tmp", "w") as f:
        json.dump(obj, f)
    os.rename(path + ".tmp", path)


def listen(port, result):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    s.settimeout(TIMEOUT)
    open(result + ".ready", "w").close()
    c, _ = s.accept()
    s.close()
    c.settimeout(TIMEOUT)
    return c


def read_exactly(c, n):
    chunks, got = [], 0
    while got < n:
        b = c.recv(min(65536, n - got))
        if not b:
            break
        chunks.append(b)
        got += len(b)
    return b"".join(chunks)


def read_to_eof(c):
    total = 0
    while True:
        b = c.recv(65536)
        if not b:
            return total
        total += len(b)


def reset(c):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def main(argv):
    mode = argv[1]
    out = {"mode": mode}
    result = argv[-1]
    try:
        if mode == "serve":
            port, n = int(argv[2]), int(argv[3])
            c = listen(port, result)
            data = read_exactly(c, n)
            out["received"] = len(data)
            out["received_ok"] = data == pattern(n)
            c.sendall(pattern(n))
            out["extra_before_eof"] = read_to_eof(c)
            out["eof"] = True
            c.close()
        elif mode == "connect":
            host, port, n = argv[2], int(argv[3]), int(argv[4])
            c = socket.create_connection((host, port), timeout=TIMEOUT)
            c.sendall(pattern(n))
            data = read_exactly(c, n)
            out["received"] = len(data)
            out["received_ok"] = data == pattern(n)
            c.close()
            out["closed"] = True
        elif mode == "reset-reading":
            port, n = int(argv[2]), int(argv[3])
            c = listen(port, result)
            out["received"] = len(read_exactly(c, n))
            reset(c)
        elif mode == "reset-sending":
            port, n = int(argv[2]), int(argv[3])
            c = listen(port, result)
            c.settimeout(1.0)
            try:
                c.sendall(pattern(n))
            except socket.timeout:
                pass
            reset(c)
        elif mode == "sink":
            c = listen(int(argv[2]), result)
            start = time.monotonic()
            out["received"] = read_to_eof(c)
            out["seconds"] = time.monotonic() - start
            c.close()
        elif mode == "source":
            port, n = int(argv[2]), int(argv[3])
            c = listen(port, result)
            c.sendall(pattern(n))
            c.close()
        elif mode == "half-close":
            port, n, answer = int(argv[2]), int(argv[3]), int(argv[4])
            c = listen(port, result)
            c.sendall(pattern(n))
            c.shutdown(socket.SHUT_WR)
            data = read_exactly(c, answer + 1)  # one more: the answer ends there
            out["received"] = len(data)
            out["received_ok"] = data == pattern(answer)
            c.close()
        else:
            out["error"] = "unknown mode"
    except Exception as e:  # reported to the test, which fails on it
        out["error"] = repr(e)
    write(result, out)
    return 0 if "error" not in out else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
