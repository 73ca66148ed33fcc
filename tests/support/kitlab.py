"""Lab helpers for Python script tests (run them with /usr/bin/python3).

A network namespace of its own with a TAP device whose host side is
128.128.1.100/24; a kit program runs inside it on that TAP; every wait is
bounded and everything is removed at the end. Needs root.

    import os, sys
    sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
    from kitlab import Lab

    with Lab("ftp") as lab:                       # lab.ns, lab.tap, lab.dir
        kit = lab.start_kit("portico", "--drive", "C=" + root)
        lab.wait_for(lambda: lab.run("nc -z -w1 128.128.1.217 21").returncode == 0, 10)
        out = lab.run("curl -s ftp://128.128.1.217/", timeout=20).stdout
        lab.keys(b"\\x1b")                        # Esc: the program shuts down in order
        status = lab.wait_kit(10)                 # exit status (None on time-out)

Code that must itself run inside the namespace (scapy, ftplib, sockets) can
call lab.enter(): the calling process moves into the namespace until
lab.leave() or the end of the with-block.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

HOST_ADDR = "128.128.1.100"
KIT_ADDR = "128.128.1.217"
CLONE_NEWNET = 0x40000000
_seq = 0


def portico_accounts(directory, password, name="anna"):
    """An accounts file for portico in directory, made by portico --passwd; its path."""
    portico = os.path.join(os.environ["KIT_BIN"], "portico")
    out = subprocess.run([portico, "--passwd", name], input=password + "\n", capture_output=True, text=True,
                         timeout=30)
    if out.returncode != 0 or password in out.stdout:
        raise RuntimeError("portico --passwd: %r %r" % (out.stdout, out.stderr))
    path = os.path.join(directory, "accounts")
    with open(path, "w") as f:
        f.write(out.stdout)
    return path


def _setns(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns failed")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, timeout=20, capture_output=True, text=True)


def sweep_stale():
    """Removes labs left by processes that no longer exist."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=20).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith("kitlab-"):
            continue
        parts = name.split("-")
        try:
            os.kill(int(parts[-2]), 0)
        except ProcessLookupError:
            _ip("netns", "del", name, check=False)
        except (ValueError, IndexError, PermissionError):
            pass


class Lab:
    def __init__(self, tag="lab"):
        global _seq
        _seq += 1
        tag = "".join(c for c in tag.lower() if c.isalnum())[:20] or "lab"
        self.ns = f"kitlab-{tag}-{os.getpid()}-{_seq}"
        self.tap = f"kt{os.getpid()}p{_seq}"
        self.dir = None
        self.kit = None
        self._keys = None
        self._saved_ns = None

    def __enter__(self):
        if os.geteuid() != 0:
            raise RuntimeError("lab scripts need root")
        sweep_stale()
        self.dir = tempfile.mkdtemp(prefix=self.ns + ".")
        try:
            _ip("netns", "add", self.ns)
            _ip("-n", self.ns, "link", "set", "lo", "up")
            subprocess.run(["ip", "netns", "exec", self.ns, "sysctl", "-qw",
                            "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
                           capture_output=True, timeout=20)
            _ip("-n", self.ns, "tuntap", "add", "dev", self.tap, "mode", "tap")
            _ip("-n", self.ns, "addr", "add", HOST_ADDR + "/24", "dev", self.tap)
            _ip("-n", self.ns, "link", "set", self.tap, "up")
        except Exception:
            self.destroy()
            raise
        return self

    def __exit__(self, *exc):
        self.destroy()
        return False

    def run(self, command, timeout=30, **kw):
        """A shell command inside the namespace; CompletedProcess with text output."""
        return subprocess.run(["ip", "netns", "exec", self.ns, "sh", "-c", command],
                              capture_output=True, text=True, timeout=timeout, **kw)

    def start_kit(self, program, *args):
        """KIT_BIN/program --link tap:TAP args..., inside the namespace, keys from a pipe."""
        path = os.path.join(os.environ.get("KIT_BIN", "."), program)
        log = open(os.path.join(self.dir, "kit.log"), "wb")
        self.kit = subprocess.Popen(["ip", "netns", "exec", self.ns, path, "--link", "tap:" + self.tap, *args],
                                    stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        self._keys = self.kit.stdin
        return self.kit

    def keys(self, data):
        self._keys.write(data)
        self._keys.flush()

    def kit_log(self):
        with open(os.path.join(self.dir, "kit.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_kit(self, seconds=10):
        try:
            return self.kit.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop_kit(self, seconds=10):
        if not self.kit or self.kit.poll() is not None:
            return self.kit.returncode if self.kit else None
        self.kit.send_signal(signal.SIGTERM)
        status = self.wait_kit(seconds)
        if status is None:
            self.kit.kill()
            self.kit.wait(timeout=5)
        return status

    @staticmethod
    def wait_for(condition, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if condition():
                return True
            time.sleep(0.05)
        return False

    def enter(self):
        if self._saved_ns is None:
            self._saved_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
            fd = os.open("/run/netns/" + self.ns, os.O_RDONLY)
            _setns(fd)
            os.close(fd)

    def leave(self):
        if self._saved_ns is not None:
            _setns(self._saved_ns)
            os.close(self._saved_ns)
            self._saved_ns = None

    def destroy(self):
        self.leave()
        if self._keys:
            try:
                self._keys.close()
            except OSError:
                pass
            self._keys = None
        if self.kit:
            self.stop_kit()
            self.kit = None
        _ip("netns", "del", self.ns, check=False)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
