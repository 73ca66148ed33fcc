"""portico over a TAP whose card loses, doubles and reorders frames
(--link-faults), with Python ftplib clients in the lab namespace: every
transfer the server reports complete is byte for byte the file, none that
fails leaves a partial upload or is reported as complete, and the server goes
on serving. Without faults, transfers the client breaks off (a reset of the
data connection) end with the failure reply and leave nothing behind. The
portico process holds no more descriptors at the end than at the start.

The same with windowed TCP (--tcp-window 65535), whose transfers are larger
so that whole windows travel; and the option's refusal of a window outside
its range, before anything starts.

A short run for make check; bench/fault.sh runs the long one (1 % and 5 %).
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
import ftpload  # noqa: E402
from kitlab import Lab  # noqa: E402

TRANSFERS = 4
SIZE = 32768
WINDOWED_SIZE = 300000


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptors_back(lab, pid, before):
    """The sessions' descriptors go once the sessions end; on a busy machine that can take a while."""
    return lab.wait_for(lambda: fds(pid) <= before, 60)


def accounts(directory):
    line = subprocess.run(["openssl", "passwd", "-6", ftpload.PASSWORD], capture_output=True, text=True,
                          check=True, timeout=20).stdout.strip()
    path = os.path.join(directory, "accounts")
    with open(path, "w") as f:
        f.write(f"{ftpload.USER}:{line}\n")
    return path


def portico(lab, root, *extra):
    kit = lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts(lab.dir), *extra)
    up = lab.wait_for(lambda: lab.run("nc -z -w5 128.128.1.217 21", timeout=10).returncode == 0, 60)
    assert up, "portico does not listen:\n" + lab.kit_log()
    time.sleep(0.5)  # the probe's session ends
    return kit


def served(lab):
    """A client that behaves gets an answer (a few tries: the wire loses frames)."""
    for _ in range(3):
        try:
            ftpload.noop_latency(timeout=30)
            return True
        except Exception:
            time.sleep(1)
    return False


def check(result, label):
    print(label, {k: v for k, v in result.items() if k != "results"})
    for r in result.get("results", []):
        if r["outcome"] != "complete":
            print("  ", r)
    assert result["corrupted"] == 0, label + ": a transfer reported complete is not the file"
    assert result["partial"] == 0, label + ": a failed upload left its partial file"
    assert result["false-success"] == 0, label + ": a broken upload was reported complete"


def main():
    with Lab("faults") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        kit = portico(lab, root, "--link-faults", "drop=0.05,dup=0.01,reorder=0.01,seed=11")
        lab.enter()
        before = fds(kit.pid)
        result = ftpload.scenario_faults(root, TRANSFERS, SIZE, seed=11)
        check(result, "5 % loss")
        assert served(lab), "the server stopped serving under faults"
        assert descriptors_back(lab, kit.pid, before), \
            f"portico holds {fds(kit.pid)} descriptors, {before} before the transfers"
        lab.leave()
        assert lab.stop_kit() == 0, "portico did not end cleanly:\n" + lab.kit_log()

    out = subprocess.run([os.path.join(os.environ.get("KIT_BIN", "."), "portico"), "--tcp-window", "2000"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2, f"portico took --tcp-window 2000 (exit {out.returncode})"
    assert "--tcp-window takes 0" in out.stderr and "'2000'" in out.stderr, out.stderr

    with Lab("windowed") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        kit = portico(lab, root, "--tcp-window", "65535", "--link-faults", "drop=0.05,dup=0.05,reorder=0.05,seed=13")
        lab.enter()
        before = fds(kit.pid)
        result = ftpload.scenario_faults(root, TRANSFERS, WINDOWED_SIZE, seed=13)
        check(result, "windowed, 5 % loss, duplication and reordering")
        assert result["noreply"] == 0, "a windowed transfer hung without a reply"
        assert served(lab), "the windowed server stopped serving under faults"
        assert descriptors_back(lab, kit.pid, before), \
            f"portico holds {fds(kit.pid)} descriptors, {before} before the transfers"
        lab.leave()
        assert lab.stop_kit() == 0, "portico did not end cleanly:\n" + lab.kit_log()

    with Lab("aborts") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        kit = portico(lab, root)
        lab.enter()
        before = fds(kit.pid)
        result = ftpload.scenario_aborts(root, 200000)
        check(result, "broken off")
        assert result["failed"] == result["tried"], "a broken transfer did not end with its failure reply"
        assert served(lab), "the server stopped serving after broken transfers"
        assert descriptors_back(lab, kit.pid, before), \
            f"portico holds {fds(kit.pid)} descriptors, {before} before the transfers"
        lab.leave()
        assert lab.stop_kit() == 0, "portico did not end cleanly:\n" + lab.kit_log()
    print("fault transfers: ok")


if __name__ == "__main__":
    main()
