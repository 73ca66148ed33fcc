"""Password guessing against portico, over TAP in a lab namespace.

Two guessers go through the same list of passwords, the right one fifth,
each against a fresh portico for the same time:
  - a patient one waits for every answer (and reconnects after the 421 that
    ends a session's third failure);
  - an early-abort one sends PASS, waits 60 ms for a 230 and otherwise hangs
    up and reconnects with the next password: a right password would be
    answered at once, a wrong one only after the hold, so without care the
    hang-up tells the two apart at line speed.
The guesses the server decided (its replies to wrong passwords on the
console) per second: the early-abort one gets no more than the patient one,
and finds the password no sooner (if at all).
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.environ["KIT_SRC"], "tests", "support"))
from kitlab import KIT_ADDR, Lab, portico_accounts  # noqa: E402

PASSWORD = "lab-" + os.urandom(6).hex()
RIGHT_AT = 5
SECONDS = 12
GUESSES = [f"wrong-{i}" for i in range(1, RIGHT_AT)] + [PASSWORD]
WRONG_REPLIES = ("530 You are not logged in.", "421 Too many failed logins.")


def greeted(timeout=5):
    s = socket.create_connection((KIT_ADDR, 21), timeout=timeout)
    f = s.makefile("rb")
    line = f.readline()
    while line and not line.startswith(b"220 "):
        line = f.readline()
    return s, f


def patient(deadline):
    """Each answer waited for; the time the right password got in, or None."""
    start = time.monotonic()
    i = 0
    while time.monotonic() < deadline:
        try:
            s, f = greeted()
            s.settimeout(max(1.0, deadline - time.monotonic()))
            while time.monotonic() < deadline:
                s.sendall(b"USER anna\r\n")
                f.readline()
                s.sendall(f"PASS {GUESSES[i % len(GUESSES)]}\r\n".encode())
                reply = f.readline()
                if reply.startswith(b"230"):
                    return time.monotonic() - start
                i += 1
                if not reply.startswith(b"530"):
                    break  # 421: the session's last try; a new one
            s.close()
        except OSError:
            time.sleep(0.05)
    return None


def early_abort(deadline):
    """PASS, 60 ms for a 230, else hang up and take the next password."""
    start = time.monotonic()
    i = 0
    while time.monotonic() < deadline:
        try:
            s, f = greeted()
            s.sendall(b"USER anna\r\n")
            f.readline()
            s.sendall(f"PASS {GUESSES[i % len(GUESSES)]}\r\n".encode())
            i += 1
            s.settimeout(0.06)
            try:
                if f.readline().startswith(b"230"):
                    return time.monotonic() - start
            except OSError:
                pass
            s.close()
        except OSError:
            time.sleep(0.05)
    return None


def decided(log):
    """Wrong guesses the server answered, from its console."""
    return sum(log.count(r) for r in WRONG_REPLIES)


def run(lab, root, accounts, guesser):
    lab.start_kit("portico", "--drive", "C=" + root, "--accounts", accounts)
    if not lab.wait_for(lambda: lab.run("nc -z -w1 %s 21" % KIT_ADDR).returncode == 0, 60):
        raise RuntimeError("portico does not listen:\n" + lab.kit_log())
    time.sleep(0.5)
    lab.enter()
    try:
        start = time.monotonic()
        found = guesser(start + SECONDS)
        took = time.monotonic() - start
    finally:
        lab.leave()
    time.sleep(1.5)  # replies still held are shown
    lab.stop_kit()
    wrong = decided(lab.kit_log())
    return found, wrong, took


def main():
    with Lab("guess") as lab:
        root = os.path.join(lab.dir, "root")
        os.mkdir(root)
        accounts = portico_accounts(lab.dir, PASSWORD)
        os.chdir(lab.dir)  # the driver's handle file lands here, outside the drive
        results = {}
        for name, guesser in (("patient", patient), ("early-abort", early_abort)):
            found, wrong, took = run(lab, root, accounts, guesser)
            guesses = wrong + (1 if found is not None else 0)
            results[name] = (found, guesses / took)
            print(f"{name}: {guesses} guesses decided in {took:.1f} s ({guesses / took:.2f}/s), "
                  f"right password {'found after %.1f s' % found if found is not None else 'not found'}")
        failures = []
        (p_found, p_rate), (a_found, a_rate) = results["patient"], results["early-abort"]
        if p_found is None:
            failures.append("the patient guesser did not get in with the right password")
        if a_rate > p_rate:
            failures.append(f"the early-abort guesser got {a_rate:.2f} guesses/s, the patient one {p_rate:.2f}")
        if a_found is not None and p_found is not None and a_found < p_found:
            failures.append(f"the early-abort guesser found the password sooner ({a_found:.1f} s, not {p_found:.1f} s)")
        for f in failures:
            print("FAIL:", f)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
