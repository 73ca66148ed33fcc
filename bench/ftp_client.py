"""One FTP benchmark run against one server, in active mode with ftplib:
the median of NOOP round trips, then ROUNDS times (default 1) RETR and STOR
of the same file, each timed from the command to the final reply; the
medians are reported, beside every round's time. Prints one JSON line."""
import ftplib
import hashlib
import io
import json
import os
import statistics
import sys
import time

host, user, size, noops = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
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

def retr():
    digest = hashlib.sha256()

    def take(chunk):
        digest.update(chunk)

    t = time.perf_counter()
    ftp.retrbinary("RETR bench.bin", take, blocksize=65536)
    return time.perf_counter() - t, digest.hexdigest()


def stor():
    data = os.urandom(size)
    t = time.perf_counter()
    ftp.storbinary("STOR upload.bin", io.BytesIO(data), blocksize=65536)
    return time.perf_counter() - t, hashlib.sha256(data).hexdigest()


retr_runs, stor_runs = [], []
for _ in range(rounds):
    retr_runs.append(retr())
    stor_runs.append(stor())
ftp.close()
retr_sums = {d for _, d in retr_runs}
print(json.dumps({"noop_median_ms": statistics.median(rtts) * 1000,
                  "retr_s": statistics.median(t for t, _ in retr_runs),
                  "stor_s": statistics.median(t for t, _ in stor_runs),
                  "retr_runs_s": [t for t, _ in retr_runs], "stor_runs_s": [t for t, _ in stor_runs],
                  # every download must have the same bytes; the upload left is the last one
                  "retr_sha256": retr_sums.pop() if len(retr_sums) == 1 else "differs between rounds",
                  "stor_sha256": stor_runs[-1][1]}))
