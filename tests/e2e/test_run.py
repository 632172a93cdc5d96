"""End-to-end tests of a run: the query file, the exact lines on standard
output, nothing on standard error, exit status 0, and the final wait ended by
real signals."""

import os
import random
import signal
import subprocess
import time
import unittest

from harness import (MASK, STOP_SIGNALS, Scratch, read_lines, run_once, running,
                     signed_lines, wait_until_waiting)

EXAMPLE = (b"start_time=1724774400000&end_time=1724860799999&channel=0"
           b"&t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92")
EXAMPLE_OUT = (
    b"read src query string: [start_time=1724774400000&end_time=1724860799999"
    b"&channel=0&t=1724844092298&secret=******] \n"
    b"wait to calculate md5: [channel=0&end_time=1724860799999&secret=******"
    b"&start_time=1724774400000&t=1724844092298] \n"
    b"end token: [a0edd87ff699ece6333ad8b69760fbfc] \n"
    b"end dist query string: [channel=0&end_time=1724860799999"
    b"&start_time=1724774400000&t=1724844092298"
    b"&token=a0edd87ff699ece6333ad8b69760fbfc] \n")


def write(folder, data, name="api.txt"):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


class SignAndWait(unittest.TestCase):
    """Runs that sign and then wait for a stop signal."""

    def sign(self, query: bytes, expected: bytes, stop=(signal.SIGINT,)):
        with Scratch() as d:
            write(d, query)
            with running(d) as p:
                out = read_lines(p, expected.count(b"\n"))
                self.assertEqual(out, expected)
                wait_until_waiting(p)
                for sig in stop:
                    p.send_signal(sig)
                rest, err = p.communicate(timeout=30)
            self.assertEqual(rest, b"", "nothing is printed after the result line")
            self.assertEqual(err, b"")
            self.assertEqual(p.returncode, 0)

    def test_the_tools_own_example(self):
        self.sign(EXAMPLE + b"\n", EXAMPLE_OUT)

    def test_each_stop_signal_ends_the_wait(self):
        for sig in STOP_SIGNALS:
            with self.subTest(signal=sig.name):
                self.sign(EXAMPLE, EXAMPLE_OUT, stop=(sig,))

    def test_bursts_of_mixed_signals_end_the_wait_with_status_zero(self):
        rng = random.Random(7)
        for _ in range(10):
            burst = [rng.choice(STOP_SIGNALS) for _ in range(rng.randint(2, 40))]
            self.sign(EXAMPLE, EXAMPLE_OUT, stop=burst)

    def test_inputs_that_sign(self):
        big = b"v" * (1 << 20)
        many_t = b"&".join(b"t=%d" % i for i in range(5000))
        cases = [
            # (query file, source echo, signing string, secret, result before token)
            (b"secret=s&t=1\r\n", b"secret=" + MASK + b"&t=1", b"secret=s&t=1", b"s", b"t=1"),
            # Empty token passes and is signed as an empty pair; its values are replaced.
            (b"secret=s&t=1&token&token=zzz", b"secret=" + MASK + b"&t=1&token&token=zzz",
             b"secret=s&t=1&token=", b"s", b"t=1"),
            # First values are signed; every value is written back.
            (b"t=2&secret=a&t=1&secret=b", b"t=2&secret=" + MASK + b"&t=1&secret=" + MASK,
             b"secret=a&t=2", b"a", b"t=2&t=1"),
            # A secret holding "&" and "=" after decoding is masked whole.
            (b"secret=a%26t%3D9&t=1", b"secret=" + MASK + b"&t=1",
             b"secret=a&t=9&t=1", b"a&t=9", b"t=1"),
            # NUL bytes, invalid UTF-8, a lone 0xA0 that trimming keeps, "%" echoed as is.
            (b"secret=\x00\xff&t=1\xa0&p=100%25", b"secret=" + MASK + b"&t=1\xa0&p=100%25",
             b"p=100%&secret=\x00\xff&t=1\xa0", b"\x00\xff", b"p=100%25&t=1%A0"),
            # U+3000 and U+00A0 around the text are trimmed.
            ("\u3000secret=s&t=1\u00a0".encode(), b"secret=" + MASK + b"&t=1",
             b"secret=s&t=1", b"s", b"t=1"),
            # A secret written with escapes in its name.
            (b"%73ecret=s&t=1", b"%73ecret=" + MASK + b"&t=1", b"secret=s&t=1", b"s", b"t=1"),
            (b"secret=s&t=1&a=" + big, b"secret=" + MASK + b"&t=1&a=" + big,
             b"a=" + big + b"&secret=s&t=1", b"s", b"a=" + big + b"&t=1"),
            (b"secret=s&" + many_t, b"secret=" + MASK + b"&" + many_t,
             b"secret=s&t=0", b"s", many_t),
            (b"secret=s&t=1&" + b"n" * 100000 + b"=1", b"secret=" + MASK + b"&t=1&" + b"n" * 100000 + b"=1",
             b"n" * 100000 + b"=1&secret=s&t=1", b"s", b"n" * 100000 + b"=1&t=1"),
        ]
        for query, echo, signing, secret, result in cases:
            with self.subTest(query=query[:60]):
                self.sign(query, signed_lines(echo, signing, secret, result))

    def test_the_wait_survives_a_closed_or_full_standard_output(self):
        for target in ("closed pipe", "/dev/full"):
            with self.subTest(stdout=target), Scratch() as d:
                write(d, EXAMPLE)
                if target == "closed pipe":
                    r, out = os.pipe()
                    os.close(r)
                else:
                    out = os.open(target, os.O_WRONLY)
                with running(d, stdout=out) as p:
                    os.close(out)
                    wait_until_waiting(p)
                    time.sleep(0.1)
                    self.assertIsNone(p.poll())
                    p.send_signal(signal.SIGINT)
                    _, err = p.communicate(timeout=30)
                self.assertEqual(err, b"")
                self.assertEqual(p.returncode, 0)

    def test_output_to_a_file_has_the_same_bytes(self):
        with Scratch() as d:
            write(d, EXAMPLE)
            with open(os.path.join(d, "out"), "wb") as out, running(d, stdout=out) as p:
                wait_until_waiting(p)
                p.send_signal(signal.SIGTERM)
                p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0)
            with open(os.path.join(d, "out"), "rb") as f:
                self.assertEqual(f.read(), EXAMPLE_OUT)

    def test_a_fifo_is_read_to_its_end(self):
        with Scratch() as d:
            os.mkfifo(os.path.join(d, "api.txt"))
            with running(d) as p:
                with open(os.path.join(d, "api.txt"), "wb") as fifo:
                    fifo.write(EXAMPLE[:40])
                    fifo.flush()
                    time.sleep(0.05)
                    fifo.write(EXAMPLE[40:])
                self.assertEqual(read_lines(p, 4), EXAMPLE_OUT)
                wait_until_waiting(p)
                p.send_signal(signal.SIGINT)
                p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0)

    def test_stop_signals_keep_their_default_action_before_the_wait(self):
        # Blocked on a FIFO nobody writes to: the run has not reached its wait.
        with Scratch() as d:
            os.mkfifo(os.path.join(d, "api.txt"))
            with running(d) as p:
                time.sleep(0.2)
                p.send_signal(signal.SIGTERM)
                p.communicate(timeout=30)
            self.assertEqual(p.returncode, -signal.SIGTERM)


class RunsThatEnd(unittest.TestCase):
    """Runs that print their lines and end at once with status 0."""

    def check(self, query, expected):
        with Scratch() as d:
            if query is not None:
                write(d, query)
            rc, out, err = run_once(d)
        self.assertEqual(out, expected)
        self.assertEqual(err, b"")
        self.assertEqual(rc, 0)

    def test_file_failures(self):
        self.check(None, b"read failed. open api.txt: No such file or directory \n")
        with Scratch() as d:
            os.mkdir(os.path.join(d, "api.txt"))
            rc, out, err = run_once(d)
        self.assertEqual((rc, out, err), (0, b"read failed. read api.txt: Is a directory \n", b""))

    def test_field_checks_and_reading_failures(self):
        echo = b"read src query string: [%s] \n"
        missing_secret = b"missing field [secret] \n"
        missing_t = b"missing field [t] \n"
        cases = [
            (b"", echo % b"" + missing_secret),
            (b" \r\n\t\xe3\x80\x80 ", echo % b"" + missing_secret),
            (b"t=1", echo % b"t=1" + missing_secret),
            (b"secret=s", echo % (b"secret=" + MASK) + missing_t),
            (b"secret=&secret=x&t=1", echo % (b"secret=&secret=" + MASK + b"&t=1") + missing_secret),
            (b"secret=s&t=&t=2", echo % (b"secret=" + MASK + b"&t=&t=2") + missing_t),
            # Not the field, but the echo masks what was meant.
            (b"SECRET=x&t=1", echo % (b"SECRET=" + MASK + b"&t=1") + missing_secret),
            (b"token=abc", echo % b"token=abc" + missing_secret),
            (b"secret=s&t=1&token=abc", echo % (b"secret=" + MASK + b"&t=1&token=abc")
             + b"the src string cannot contain field [token] \n"),
            # A byte-order mark becomes part of the first name; the echo
            # still masks the secret that was meant.
            (b"\xef\xbb\xbfsecret=s&t=1", echo % (b"\xef\xbb\xbfsecret=" + MASK + b"&t=1")
             + missing_secret),
            # Fields on separate lines read as one value running over the
            # line ends; the secret on its line is masked.
            (b"t=1\r\nsecret=s\r\n", echo % (b"t=1\r\nsecret=" + MASK) + missing_secret),
            ("secret=s&t=1".encode("utf-16"),
             echo % "secret=s&t=1".encode("utf-16").replace(b"=\0s\0&", b"=" + MASK + b"&")
             + missing_secret),
            (b"secret=s&t=1;", echo % (b"secret=" + MASK + b"&t=1;")
             + b"parse src query string failed. [invalid semicolon separator in query] \n"),
            (b"secret=a;b&t=%zz", echo % (b"secret=" + MASK + b"&t=%zz")
             + b"parse src query string failed. [invalid semicolon separator in query] \n"),
            # A bad escape inside the secret quotes the mask, not its bytes.
            (b"secret=%zz&t=1", echo % (b"secret=" + MASK + b"&t=1")
             + b'parse src query string failed. [invalid URL escape "%' + MASK + b'"] \n'),
            (b"secret=s&t=50%", echo % (b"secret=" + MASK + b"&t=50%")
             + b'parse src query string failed. [invalid URL escape "%"] \n'),
            (b"secret=s&t=%\t1", echo % (b"secret=" + MASK + b"&t=%\t1")
             + b'parse src query string failed. [invalid URL escape "%\\t1"] \n'),
            (b"\x00" * 1000, echo % (b"\x00" * 1000) + missing_secret),
            (b"t=1&" + b"a=1&" * 50000, echo % (b"t=1&" + b"a=1&" * 50000) + missing_secret),
        ]
        for query, expected in cases:
            with self.subTest(query=query[:60]):
                self.check(query, expected)


if __name__ == "__main__":
    unittest.main()
