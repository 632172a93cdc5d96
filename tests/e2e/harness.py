"""Runs the built api the way a user does: in a scratch folder, with a query
file, reading the exact bytes it writes and stopping its final wait with real
signals.

API_EXE names the tool. API_EMULATOR, when set, is a qemu-user command line
(split as a shell would) that every run of the tool goes through: the tests
of a cross build for another architecture run the target's tool on this
machine. `native_only` (or `EMULATED`) marks the tests that cannot apply there."""

import contextlib
import hashlib
import os
import shlex
import signal
import subprocess
import tempfile
import time
import unittest

API = os.environ.get("API_EXE", "")
EMULATOR = shlex.split(os.environ.get("API_EMULATOR", ""))
EMULATED = bool(EMULATOR)
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)
MASK = b"******"


def native_only(reason):
    """Skips a test when the tool runs under an emulator, saying why (for
    example: limits on the address space, which the emulator needs too)."""
    return unittest.skipIf(EMULATED, f"under an emulator: {reason}")


def md5(data: bytes) -> bytes:
    return hashlib.md5(data).hexdigest().encode()


def signed_lines(echo: bytes, signing: bytes, secret: bytes, result_without_token: bytes):
    """The four lines of a successful run. `signing` is the signing string in
    the clear; its echo shows `secret` masked at its first "secret=" pair."""
    token = md5(signing)
    pair = b"secret=" + secret
    at = signing.index(pair) if signing.startswith(pair) else signing.index(b"&" + pair) + 1
    masked = signing[:at] + b"secret=" + MASK + signing[at + len(pair):]
    sep = b"&" if result_without_token else b""
    return (b"read src query string: [" + echo + b"] \n"
            + b"wait to calculate md5: [" + masked + b"] \n"
            + b"end token: [" + token + b"] \n"
            + b"end dist query string: [" + result_without_token + sep + b"token=" + token + b"] \n")


class Scratch:
    """A scratch working folder, removed afterwards."""

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="api-e2e-")
        return self._tmp.name

    def __exit__(self, *exc):
        self._tmp.cleanup()


def command(args=(), program=None):
    """The words that start the tool with `args`, through the emulator if
    there is one. `program`, if given, is the first word the tool sees: under
    qemu-user its -0 option says so; natively the caller passes
    executable=API, as run_once does."""
    if EMULATOR:
        return [*EMULATOR, *(["-0", program] if program else []), API, *args]
    return [program or API, *args]


def run_once(cwd, args=(), stdout=subprocess.PIPE, timeout=30, program=None):
    """Runs a path that must end by itself, with `program` as the program
    name if given. Returns (rc, stdout, stderr)."""
    p = subprocess.run(command(args, program), executable=None if EMULATOR else API, cwd=cwd,
                       stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def start(cwd, args=(), stdout=subprocess.PIPE):
    return subprocess.Popen(command(args), cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)


@contextlib.contextmanager
def reaped(proc):
    """`proc`, killed if the test leaves it still running."""
    with proc:
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def running(cwd, args=(), stdout=subprocess.PIPE):
    """A started api that is killed if the test leaves it still running."""
    return reaped(start(cwd, args, stdout=stdout))


def read_lines(proc, count, timeout=60):
    """Reads standard output until `count` line feeds have arrived."""
    fd = proc.stdout.fileno()
    data = b""
    deadline = time.monotonic() + timeout
    while data.count(b"\n") < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"only {data!r}")
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        data += chunk
    return data


def in_sigtimedwait(pid):
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read().startswith("do_sigtimedwait")
    except FileNotFoundError:
        return False


def stop_signals_registered(pid):
    """True once the process has taken SIGINT, SIGTERM and SIGQUIT over for its
    wait (they show as caught; sigwaitinfo unblocks them while it sleeps).
    An emulator catches every signal itself from its start, so there the
    sign is the final wait itself: the emulator sleeping in the kernel's
    sigtimedwait on the tool's behalf."""
    if EMULATOR:
        return in_sigtimedwait(pid)
    want = sum(1 << (s - 1) for s in STOP_SIGNALS)
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & want == want
    except FileNotFoundError:
        pass
    return False


def wait_until_waiting(proc, timeout=30):
    deadline = time.monotonic() + timeout
    while not stop_signals_registered(proc.pid):
        if proc.poll() is not None:
            raise AssertionError(f"process ended early with {proc.returncode}")
        if time.monotonic() > deadline:
            raise TimeoutError("the process never reached its final wait")
        time.sleep(0.005)
    # The signals are taken over just before the result line goes out, and
    # one that comes before the wait ends the run without that line: on a
    # loaded machine a test could signal in between. Where the kernel tells
    # what a process sleeps in, wait for the wait itself (for a moment only
    # where it does not).
    settle = time.monotonic() + 2
    while not in_sigtimedwait(proc.pid) and time.monotonic() < settle:
        if proc.poll() is not None:
            return
        time.sleep(0.005)
