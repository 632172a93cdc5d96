"""End-to-end runs under faults and mistakes that must not cost the user a
secret or a clean end: secrets a reading does not take but the echo would
show, running out of memory, file-size limits, and a stop request while the
result line is blocked on a reader that does not drain it."""

import os
import resource
import signal
import subprocess
import time
import unittest

from harness import (MASK, STOP_SIGNALS, Scratch, command, native_only, reaped, run_once,
                     start, wait_until_waiting)

ECHO = b"read src query string: [%s] \n"
MISSING_SECRET = b"missing field [secret] \n"
SEMICOLON = b"parse src query string failed. [invalid semicolon separator in query] \n"
NO_MEMORY = os.strerror(12).encode()  # ENOMEM
SANITIZED = os.environ.get("API_SANITIZED") == "1"
SECRET = b"K7wQ9zXvT2"


def write(folder, data, name="api.txt"):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def limited(**limits):
    """A preexec_fn that sets resource limits (RLIMIT_<NAME>=bytes) in the child."""
    def apply():
        for name, value in limits.items():
            resource.setrlimit(getattr(resource, "RLIMIT_" + name.upper()), (value, value))
    return apply


class SecretsTheEchoWouldShow(unittest.TestCase):
    """Realistic mistakes in a query file: the run stops at the same line as
    ever, and no byte of the secret is shown."""

    def test_mistakes_show_no_byte_of_the_secret(self):
        bad_escape = b'parse src query string failed. [invalid URL escape "%' + MASK + b'"] \n'
        cases = [
            # (query file, expected output)
            (b"\xef\xbb\xbfsecret=" + SECRET + b"&t=1",
             ECHO % (b"\xef\xbb\xbfsecret=" + MASK + b"&t=1") + MISSING_SECRET),
            (b"start_time=1\nsecret=" + SECRET + b"\nt=1",
             ECHO % (b"start_time=1\nsecret=" + MASK + b"\nt=1") + MISSING_SECRET),
            (b"start_time=1\r\nsecret=" + SECRET + b"\r\nt=1\r\n",
             ECHO % (b"start_time=1\r\nsecret=" + MASK + b"\r\nt=1") + MISSING_SECRET),
            (b"a=1;secret=" + SECRET + b"&t=1", ECHO % (b"a=1;secret=" + MASK + b"&t=1") + SEMICOLON),
            (b"t=1&secret=K7w%Q9zXvT2", ECHO % (b"t=1&secret=" + MASK) + bad_escape),
            (b"t=1&secret=K7wQ9zXvT%2", ECHO % (b"t=1&secret=" + MASK) + bad_escape),
            (b"t=1\n secret = K7w%Q9zXvT2", ECHO % (b"t=1\n secret =" + MASK) + bad_escape),
            # A whole URL pasted in, the name in capitals, both.
            (b"https://api.example.com/v1/report?secret=" + SECRET + b"&t=1",
             ECHO % (b"https://api.example.com/v1/report?secret=" + MASK + b"&t=1") + MISSING_SECRET),
            (b"Secret=" + SECRET + b"&t=1", ECHO % (b"Secret=" + MASK + b"&t=1") + MISSING_SECRET),
            (b"t=1&SECRET=K7w%Q9zXvT2", ECHO % (b"t=1&SECRET=" + MASK) + bad_escape),
            (b"http://h/p?Secret=" + SECRET, ECHO % (b"http://h/p?Secret=" + MASK) + MISSING_SECRET),
            # Saved as UTF-16 (PowerShell 5.1's ">", Notepad's "Unicode"),
            # little-endian with its byte-order mark, and big-endian without.
            (b"\xff\xfe" + "secret=K7wQ9zXvT2\r\nt=1\r\n".encode("utf-16-le"),
             ECHO % (b"\xff\xfe" + "secret".encode("utf-16-le") + b"=" + MASK
                     + "\r\nt=1\r\n".encode("utf-16-le")) + MISSING_SECRET),
            ("t=1&secret=K7wQ9zXvT2".encode("utf-16-be"),
             ECHO % ("t=1&secret".encode("utf-16-be") + b"\0=" + MASK) + MISSING_SECRET),
        ]
        for query, expected in cases:
            with self.subTest(query=query), Scratch() as d:
                write(d, query)
                rc, out, err = run_once(d)
                self.assertEqual((rc, out, err), (0, expected, b""))
                for i in range(len(SECRET) - 1):
                    self.assertNotIn(SECRET[i:i + 2], out)

    def test_a_bad_escape_outside_the_secret_is_quoted_as_ever(self):
        with Scratch() as d:
            write(d, b"secret=" + SECRET + b"&t=%zz")
            self.assertEqual(run_once(d), (0, ECHO % (b"secret=" + MASK + b"&t=%zz")
                                           + b'parse src query string failed. [invalid URL escape "%zz"] \n',
                                           b""))


@native_only("the emulator needs more address space than these limits leave")
@unittest.skipIf(SANITIZED, "the sanitizers reserve terabytes of address space")
class OutOfMemory(unittest.TestCase):
    """Runs under an address-space limit: one line that names memory, status
    0, nothing on standard error, and no core file."""

    LIMIT = 100 << 20

    def run_limited(self, d, args=(), limit=LIMIT):
        p = subprocess.run(command(args), cwd=d, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120, preexec_fn=limited(AS=limit, CORE=resource.RLIM_INFINITY))
        return p.returncode, p.stdout, p.stderr

    def test_a_file_larger_than_memory_fails_to_read(self):
        with Scratch() as d:
            write(d, b"secret=s&t=1&a=" + b"v" * (60 << 20))
            self.assertEqual(self.run_limited(d, limit=40 << 20),
                             (0, b"read failed. read api.txt: " + NO_MEMORY + b" \n", b""))
            self.assertEqual(os.listdir(d), ["api.txt"])

    def test_an_endless_file_fails_to_read(self):
        with Scratch() as d:
            self.assertEqual(self.run_limited(d, ["-c", "/dev/zero"]),
                             (0, b"read failed. read /dev/zero: " + NO_MEMORY + b" \n", b""))

    def test_running_out_while_reading_the_fields(self):
        query = b"secret=s&t=1&" + b"a&" * (25 << 20)
        with Scratch() as d:
            write(d, query)
            rc, out, err = self.run_limited(d)
            self.assertEqual((rc, err), (0, b""))
            echo = ECHO % (b"secret=" + MASK + b"&t=1&" + b"a&" * (25 << 20))
            self.assertEqual(out[:len(echo)], echo)
            self.assertEqual(out[len(echo):], b"parse src query string failed. [" + NO_MEMORY + b"] \n")
            self.assertEqual(os.listdir(d), ["api.txt"])


class CoreFiles(unittest.TestCase):
    """The tool's memory holds the secret: it never allows a core file."""

    def test_the_run_allows_no_core_file(self):
        with Scratch() as d:
            write(d, b"secret=s&t=1")
            p = subprocess.Popen(command(), cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE,
                                 preexec_fn=limited(CORE=resource.RLIM_INFINITY))
            with reaped(p):
                wait_until_waiting(p)
                with open(f"/proc/{p.pid}/limits") as f:
                    core = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
                self.assertEqual(core, [["0", "0"]])
                p.send_signal(signal.SIGINT)
                self.assertEqual(p.wait(timeout=30), 0)


class FileSizeLimit(unittest.TestCase):
    """Standard output and error go to files that may not grow: the writes
    fail, and the run goes on as if they had not."""

    def run_to_files(self, d, args, limit):
        with open(os.path.join(d, "out"), "wb") as out, open(os.path.join(d, "err"), "wb") as err:
            p = subprocess.Popen(command(args), cwd=d, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, preexec_fn=limited(FSIZE=limit))
        return p

    def read(self, d, name):
        with open(os.path.join(d, name), "rb") as f:
            return f.read()

    def test_a_run_goes_on_to_its_wait(self):
        query = b"secret=s&t=1&a=" + b"v" * 3000
        with Scratch() as d:
            write(d, query)
            with reaped(self.run_to_files(d, [], 1024)) as p:
                wait_until_waiting(p)
                p.send_signal(signal.SIGINT)
                self.assertEqual(p.wait(timeout=30), 0)
            self.assertEqual(self.read(d, "out"), (ECHO % (b"secret=" + MASK + query[8:]))[:1024])
            self.assertEqual(self.read(d, "err"), b"")

    def test_help_version_and_errors_keep_their_status(self):
        for args, status in ((["-h"], 0), (["-v"], 0), (["-x"], 2), (["-c"], 2)):
            with self.subTest(args=args), Scratch() as d:
                with reaped(self.run_to_files(d, args, 0)) as p:
                    self.assertEqual(p.wait(timeout=30), status)
                self.assertEqual((self.read(d, "out"), self.read(d, "err")), (b"", b""))


def blocked_in_pipe_write(pid):
    """True once the process sleeps in a write to a full pipe (also when it
    runs under an emulator, which makes the write on its behalf)."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return "pipe_write" in f.read()
    except FileNotFoundError:
        return False


class StalledReader(unittest.TestCase):
    """The result line is larger than a pipe holds, and the reader stops
    reading after the token line: a stop request still ends the run at once."""

    def test_a_stop_ends_a_blocked_result_line(self):
        value = b"v" * (1 << 20)
        with Scratch() as d:
            write(d, b"secret=s&t=1&a=" + value)
            for sig in STOP_SIGNALS:
                with self.subTest(signal=sig.name):
                    with reaped(start(d)) as p:
                        # Read the first three lines, a little at a time, and
                        # leave the result line in the full pipe.
                        seen = b""
                        while seen.count(b"\n") < 3:
                            chunk = os.read(p.stdout.fileno(), 4096)
                            self.assertNotEqual(chunk, b"", "the run ended early")
                            seen += chunk
                        deadline = time.monotonic() + 30
                        while not blocked_in_pipe_write(p.pid):
                            self.assertLess(time.monotonic(), deadline)
                            time.sleep(0.005)
                        self.assertIsNone(p.poll())
                        p.send_signal(sig)
                        self.assertEqual(p.wait(timeout=10), 0)
                        self.assertEqual(p.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()
