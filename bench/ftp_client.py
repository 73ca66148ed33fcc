"""One FTP benchmark run against one server, in active mode with ftplib:
the median of NOOP round trips, then RETR and STOR of the same file, each
timed from the command to the final reply. Prints one JSON line."""
import ftplib
import hashlib
import io
import json
import os
import statistics
import sys
import time

host, user, size, noops = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
password = os.environ["FTP_BENCH_PASSWORD"]
ftp = ftplib.FTP()
ftp.connect(host, 21, timeout=120)
ftp.set_pasv(False)
ftp.login(user, password)
ftp.voidcmd("TYPE I")
rtts = []
for _ in range(noops):
    t = time.perf_counter()
    ftp.voidcmd("NOOP")
    rtts.append(time.perf_counter() - t)

digest = hashlib.sha256()
got = [0]


def take(chunk):
    got[0] += len(chunk)
    digest.update(chunk)


t = time.perf_counter()
ftp.retrbinary("RETR bench.bin", take, blocksize=65536)
retr = time.perf_counter() - t
data = os.urandom(size)
t = time.perf_counter()
ftp.storbinary("STOR upload.bin", io.BytesIO(data), blocksize=65536)
stor = time.perf_counter() - t
ftp.close()
print(json.dumps({"noop_median_ms": statistics.median(rtts) * 1000, "retr_s": retr, "stor_s": stor,
                  "retr_bytes": got[0], "retr_sha256": digest.hexdigest(),
                  "stor_sha256": hashlib.sha256(data).hexdigest()}))
