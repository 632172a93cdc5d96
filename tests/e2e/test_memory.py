"""The secret in the tool's memory during the final wait, which may last for
hours: no readable page holds its bytes, decoded or as written, and no other
process of the same user may read the process's memory."""

import os
import pwd
import shutil
import signal
import subprocess
import unittest
from urllib.parse import unquote_to_bytes

from harness import EMULATED, Scratch, command, reaped, wait_until_waiting

# Fresh secrets for every run, none that the tool's own files hold (its help
# shows an example secret): any 12 bytes of one found in memory are a copy.
SECRET = os.urandom(16).hex().encode()
# Escapes of "&", "=", "+" and "%" between fresh bytes.
ESCAPED = b"%26".join(os.urandom(6).hex().encode() for _ in range(2)) + b"%3D%2B%25" \
    + os.urandom(8).hex().encode()
WINDOW = 12
SANITIZED = os.environ.get("API_SANITIZED") == "1"


def decoded(written: bytes) -> bytes:
    return unquote_to_bytes(written.replace(b"+", b" "))


def readable_memory(pid):
    """(mapping name, bytes) of every readable mapping of process `pid`."""
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if fields[1][0] != "r":
                continue
            name = fields[5] if len(fields) > 5 else ""
            if name in ("[vvar]", "[vsyscall]"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue
            yield name, data


def fresh(n):
    """n fresh letters and digits."""
    alnum = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    return bytes(alnum[b % len(alnum)] for b in os.urandom(n))


def copies(pid, needles):
    """Where any WINDOW bytes of any of `needles` (a shorter needle whole)
    lie in the memory of `pid`."""
    windows = {n[i:i + WINDOW] for n in needles for i in range(max(1, len(n) - WINDOW + 1))}
    found = []
    for name, data in readable_memory(pid):
        for w in windows:
            at = data.find(w)
            if at >= 0:
                found.append((name or "anonymous", at, w))
    return found


@unittest.skipIf(EMULATED, "the emulator's own memory is not the tool's")
@unittest.skipIf(SANITIZED, "the sanitizers map terabytes of shadow memory to read through")
@unittest.skipUnless(os.geteuid() == 0, "reading another process's memory needs root")
class NoSecretInMemoryDuringTheWait(unittest.TestCase):
    def check(self, query, secrets):
        with Scratch() as d:
            with open(os.path.join(d, "api.txt"), "wb") as f:
                f.write(query)
            del query
            p = subprocess.Popen(command(), cwd=d, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            with reaped(p):
                wait_until_waiting(p)
                found = copies(p.pid, secrets)
                p.send_signal(signal.SIGINT)
                self.assertEqual(p.wait(timeout=60), 0)
            self.assertEqual(found, [])

    def test_a_short_file(self):
        self.check(b"start_time=1724774400000&end_time=1724860799999&channel=0"
                   b"&t=1724844092298&secret=" + SECRET, [SECRET])

    def test_an_escaped_secret(self):
        self.check(b"t=1724844092298&secret=" + ESCAPED + b"&a=1", [ESCAPED, decoded(ESCAPED)])

    def test_many_fields(self):
        fields = b"&".join(b"f%06d=v%d" % (i, i) for i in range(200_000))
        self.check(fields + b"&secret=" + SECRET + b"&t=1&" + fields.replace(b"f", b"g"), [SECRET])

    def test_long_values(self):
        value = b"v" * (16 << 20)
        self.check(b"a=" + value + b"&secret=" + SECRET + b"&t=1&b=" + value, [SECRET])

    def test_short_secrets(self):
        # One to three bytes, looked for with the text around them, as the
        # file and the signing string hold it: a short signing string fits a
        # string's own inline buffer.
        for n in (1, 2, 3):
            with self.subTest(bytes=n):
                secret = fresh(n)
                self.check(b"secret=" + secret + b"&t=1", [b"ecret=" + secret + b"&t=1"])

    def test_separators_in_the_secret(self):
        for sep in (b"%3B", b"%0D", b"%0A"):
            with self.subTest(sep=sep):
                head, tail = fresh(16), fresh(16)
                self.check(b"t=1&secret=" + head + sep + tail + b"&a=1",
                           [head, tail, decoded(head + sep + tail)])

    def test_a_line_break_in_the_secret_then_longer_names(self):
        # The echo's scan decodes the name after the line break, inside the
        # secret's value, then a longer one: its scratch grows.
        inside = fresh(16)
        self.check(b"secret=abc\nAAAAAAAAAAAAAAAAAAAA" + inside + b"t=1&t=1&" + b"b" * 80 + b"t=2",
                   [inside + b"t=1"])

    def test_a_secret_given_twice(self):
        # The second value is the user's secret too, though only the first signs.
        self.check(b"secret=" + SECRET + b"&t=1&secret=" + SECRET[::-1], [SECRET, SECRET[::-1]])


@unittest.skipIf(EMULATED, "the emulator's own memory is not the tool's")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class NotDumpable(unittest.TestCase):
    def test_an_unprivileged_run_is_not_dumpable(self):
        nobody = pwd.getpwnam("nobody")
        with Scratch() as d:
            os.chmod(d, 0o755)
            path = os.path.join(d, "api.txt")
            with open(path, "wb") as f:
                f.write(b"secret=" + SECRET + b"&t=1")
            os.chmod(path, 0o644)
            p = subprocess.Popen(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                                  "--clear-groups", *command()],
                                 cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            with reaped(p):
                wait_until_waiting(p)
                with open(f"/proc/{p.pid}/status") as f:
                    uids = [line.split()[1:] for line in f if line.startswith("Uid:")]
                owner = os.stat(f"/proc/{p.pid}/mem").st_uid
                p.send_signal(signal.SIGINT)
                self.assertEqual(p.wait(timeout=30), 0)
            # It runs as nobody, yet the kernel gives its /proc entries to
            # root: the sign of a process that is not dumpable.
            self.assertEqual(uids, [[str(nobody.pw_uid)] * 4])
            self.assertEqual(owner, 0)


if __name__ == "__main__":
    unittest.main()
