"""End-to-end runs on hostile query files: NUL bytes, invalid UTF-8, UTF-16,
huge repetitions and huge names, files that arrive through pipes, /dev/stdin,
process substitution and /dev/null, and paths that cannot be read. Each run
gives exact lines, status 0 and nothing on standard error.

API_LONG_TESTS=1 adds runs on files of several hundred megabytes."""

import hashlib
import os
import signal
import socket
import subprocess
import threading
import unittest

from harness import (MASK, Scratch, command, md5, read_lines, reaped, run_once, start,
                     wait_until_waiting)

ECHO = b"read src query string: [%s] \n"
MISSING_SECRET = b"missing field [secret] \n"
SEMICOLON = b"parse src query string failed. [invalid semicolon separator in query] \n"
LONG_TESTS = os.environ.get("API_LONG_TESTS") == "1"


def signed(echo: bytes, signing: bytes, secret: bytes, result: bytes) -> bytes:
    """The four lines of a run that signs. `signing` is the signing string in
    the clear, with the pair "secret=`secret`" at its start or after an "&";
    `result` is the result query with TOKEN where the token stands."""
    token = md5(signing)
    pair = b"secret=" + secret
    at = 0 if signing.startswith(pair) else signing.index(b"&" + pair) + 1
    masked = signing[:at] + b"secret=" + MASK + signing[at + len(pair):]
    return (ECHO % echo
            + b"wait to calculate md5: [" + masked + b"] \n"
            + b"end token: [" + token + b"] \n"
            + b"end dist query string: [" + result.replace(b"TOKEN", token) + b"] \n")


def write(folder, data, name="api.txt"):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def stop(test, p, rest_timeout=60):
    """Stops a waiting run and checks how it ended."""
    try:
        wait_until_waiting(p)
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=rest_timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    test.assertEqual(rest, b"", "nothing is printed after the result line")
    test.assertEqual(err, b"")
    test.assertEqual(p.returncode, 0)


class HostileContent(unittest.TestCase):
    """Query files whose bytes are not what a query file should hold."""

    def sign(self, query, expected):
        with Scratch() as d:
            write(d, query)
            with reaped(start(d)) as p:
                self.assertEqual(read_lines(p, 4), expected)
                stop(self, p)

    def test_files_that_sign(self):
        many_n = b"&".join(b"n=%d" % i for i in range(100000))
        many_secrets = b"&".join(b"secret=v%d" % i for i in range(100000))
        big = 3 << 20
        cases = [
            # (query file, source echo, signing string, secret, result)
            # NUL bytes in names and values are ordinary bytes.
            (b"secret=s\x00x&t=1\x00&a\x00b=\x00",
             b"secret=" + MASK + b"&t=1\x00&a\x00b=\x00",
             b"a\x00b=\x00&secret=s\x00x&t=1\x00", b"s\x00x",
             b"a%00b=%00&t=1%00&token=TOKEN"),
            # Invalid UTF-8 stops trimming where it stands and is signed as
            # bytes; names at and above 0x80 sort after ASCII, also after "token".
            (b" \xe3\x80&secret=\xff\xfe&t=\xc3\x28&\xed\xa0\x80=\xf8\x88\x80\x80\x80&\x80 \t\r\n",
             b"\xe3\x80&secret=" + MASK + b"&t=\xc3\x28&\xed\xa0\x80=\xf8\x88\x80\x80\x80&\x80",
             b"secret=\xff\xfe&t=\xc3(&\x80=&\xe3\x80=&\xed\xa0\x80=\xf8\x88\x80\x80\x80",
             b"\xff\xfe", b"t=%C3%28&token=TOKEN&%80=&%E3%80=&%ED%A0%80=%F8%88%80%80%80"),
            # 100,000 values of one name: the first is signed, all are written.
            (b"secret=s&t=1&" + many_n, b"secret=" + MASK + b"&t=1&" + many_n,
             b"n=0&secret=s&t=1", b"s", many_n + b"&t=1&token=TOKEN"),
            # 100,000 secrets: every one is masked, the first is signed, none is written.
            (b"t=1&" + many_secrets,
             b"t=1&" + b"&".join([b"secret=" + MASK] * 100000),
             b"secret=v0&t=1", b"v0", b"t=1&token=TOKEN"),
            # 100,000 empty segments, then a name without a value.
            (b"secret=s&t=1" + b"&" * 100000 + b"e",
             b"secret=" + MASK + b"&t=1" + b"&" * 100000 + b"e",
             b"e=&secret=s&t=1", b"s", b"e=&t=1&token=TOKEN"),
            # A name of a few megabytes, plain and escaped.
            (b"secret=s&t=1&" + b"n" * big + b"=v", b"secret=" + MASK + b"&t=1&" + b"n" * big + b"=v",
             b"n" * big + b"=v&secret=s&t=1", b"s", b"n" * big + b"=v&t=1&token=TOKEN"),
            (b"%FF" * (big // 3) + b"=1&secret=s&t=1", b"%FF" * (big // 3) + b"=1&secret=" + MASK + b"&t=1",
             b"secret=s&t=1&" + b"\xff" * (big // 3) + b"=1", b"s",
             b"t=1&token=TOKEN&" + b"%FF" * (big // 3) + b"=1"),
            # A secret of a few megabytes shows as the same six stars.
            (b"secret=" + b"k" * big + b"&t=1", b"secret=" + MASK + b"&t=1",
             b"secret=" + b"k" * big + b"&t=1", b"k" * big, b"t=1&token=TOKEN"),
        ]
        for query, echo, signing, secret, result in cases:
            with self.subTest(query=query[:40]):
                self.sign(query, signed(echo, signing, secret, result))

    def test_files_that_end_at_once(self):
        le = b"\xff\xfe"
        be = b"\xfe\xff"
        cases = [
            # (query file, what it prints)
            # NUL is not white space: it stays, and makes the name another one
            # (the echo, which drops NULs from names, masks the value).
            (b"\x00secret=s&t=1\x00", ECHO % (b"\x00secret=" + MASK + b"&t=1\x00") + MISSING_SECRET),
            # UTF-16 is read as bytes: its names are not "secret", though the
            # echo masks the secret's value (the NULs around "s") all the
            # same. A trailing line feed is trimmed only where it is the last
            # byte (big-endian).
            (le + "secret=s&t=1\n".encode("utf-16-le"),
             ECHO % (le + "secret=s&t=1\n".encode("utf-16-le")).replace(b"=\0s\0&", b"=" + MASK + b"&")
             + MISSING_SECRET),
            (be + "secret=s&t=1\n".encode("utf-16-be"),
             ECHO % (be + "secret=s&t=1".encode("utf-16-be") + b"\x00").replace(
                 b"=\0s\0&", b"=" + MASK + b"&") + MISSING_SECRET),
            # An escape runs into the NUL half of a UTF-16 character.
            (le + "secret=s&t=%41".encode("utf-16-le"),
             ECHO % (le + "secret=s&t=%41".encode("utf-16-le")).replace(b"=\0s\0&", b"=" + MASK + b"&")
             + b'parse src query string failed. [invalid URL escape "%\\x004"] \n'),
            (be + "t=%41&secret=s".encode("utf-16-be"),
             ECHO % (be + "t=%41&secret".encode("utf-16-be") + b"\0=" + MASK)
             + b'parse src query string failed. [invalid URL escape "%\\x004"] \n'),
            (le + "secret=s;t=1".encode("utf-16-le"),
             ECHO % (le + "secret=s;t=1".encode("utf-16-le")).replace(b"=\0s\0;", b"=" + MASK + b";")
             + SEMICOLON),
            # Invalid UTF-8 inside a bad escape is quoted byte by byte.
            (b"secret=s&t=%\xff\xfe", ECHO % (b"secret=" + MASK + b"&t=%\xff\xfe")
             + b'parse src query string failed. [invalid URL escape "%\\xff\\xfe"] \n'),
            (b"secret=s&t=%\xe3\x80\x80x", ECHO % (b"secret=" + MASK + b"&t=%\xe3\x80\x80x")
             + b'parse src query string failed. [invalid URL escape "%\\xe3\\x80"] \n'),
        ]
        for query, expected in cases:
            with self.subTest(query=query[:40]):
                with Scratch() as d:
                    write(d, query)
                    rc, out, err = run_once(d)
                self.assertEqual((rc, out, err), (0, expected, b""))


QUERY = b"t=1724844092298&channel=0&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92"
QUERY_OUT = signed(b"t=1724844092298&channel=0&secret=" + MASK,
                   b"channel=0&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92&t=1724844092298",
                   b"3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92", b"channel=0&t=1724844092298&token=TOKEN")


class SpecialFiles(unittest.TestCase):
    """Query files that are pipes, devices and paths that cannot be read."""

    def test_dev_stdin_fed_by_a_pipe(self):
        big_value = b"v" * (1 << 20)  # far more than a pipe holds at once
        cases = [
            (QUERY, QUERY_OUT),
            (b"secret=s&t=1&a=" + big_value + b"\n",
             signed(b"secret=" + MASK + b"&t=1&a=" + big_value, b"a=" + big_value + b"&secret=s&t=1",
                    b"s", b"a=" + big_value + b"&t=1&token=TOKEN")),
        ]
        for query, expected in cases:
            with self.subTest(size=len(query)), Scratch() as d:
                r, w = os.pipe()
                p = subprocess.Popen(command(["-c", "/dev/stdin"]), cwd=d, stdin=r,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                os.close(r)
                with reaped(p):
                    # Written from a thread while the output is read, so that
                    # neither side can block the other.
                    writer = threading.Thread(target=self.feed, args=(w, query))
                    writer.start()
                    out = read_lines(p, 4)
                    writer.join()
                    self.assertEqual(out, expected)
                    stop(self, p)

    @staticmethod
    def feed(fd, data):
        with os.fdopen(fd, "wb") as pipe:
            try:
                pipe.write(data)
            except BrokenPipeError:
                pass  # the run ended early; its output tells

    def test_dev_stdin_from_a_file(self):
        with Scratch() as d:
            path = write(d, QUERY, "query")
            with open(path, "rb") as stdin:
                p = subprocess.Popen(command(["-c", "/dev/stdin"]), cwd=d, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            with reaped(p):
                self.assertEqual(read_lines(p, 4), QUERY_OUT)
                stop(self, p)

    def test_process_substitution(self):
        # bash hands the tool a /dev/fd path to a pipe; the writer pauses
        # between its two halves, and the tool reads on to the end.
        half = len(QUERY) // 2
        script = 'a=$1 b=$2; shift 2; exec "$@" -c <(printf %s "$a"; sleep 0.1; printf %s "$b")'
        with Scratch() as d:
            p = subprocess.Popen(["bash", "-c", script, "bash", QUERY[:half], QUERY[half:], *command()],
                                 cwd=d,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            with reaped(p):
                self.assertEqual(read_lines(p, 4), QUERY_OUT)
                stop(self, p)

    def test_process_substitution_with_nothing_in_it(self):
        with Scratch() as d:
            p = subprocess.run(["bash", "-c", 'exec "$@" -c <(true)', "bash", *command()], cwd=d,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, ECHO % b"" + MISSING_SECRET, b""))

    def test_dev_null_is_an_empty_query(self):
        with Scratch() as d:
            self.assertEqual(run_once(d, ["-c", "/dev/null"]), (0, ECHO % b"" + MISSING_SECRET, b""))

    def test_paths_that_cannot_be_read(self):
        with Scratch() as d:
            write(d, QUERY)
            os.symlink("loop", os.path.join(d, "loop"))
            os.symlink("nowhere", os.path.join(d, "dangling"))
            os.mkdir(os.path.join(d, "folder"))
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(os.path.join(d, "socket"))
            long_name = "n" * 5000
            cases = [
                # (path, the failure after "read failed. ")
                ("folder", b"read folder: Is a directory"),
                ("/", b"read /: Is a directory"),
                ("loop", b"open loop: Too many levels of symbolic links"),
                ("dangling", b"open dangling: No such file or directory"),
                ("api.txt/", b"open api.txt/: Not a directory"),
                ("api.txt/x", b"open api.txt/x: Not a directory"),
                ("socket", b"open socket: No such device or address"),
                (long_name, b"open " + long_name.encode() + b": File name too long"),
                # Opens, but reading at offset 0 (an unmapped address) fails.
                ("/proc/self/mem", b"read /proc/self/mem: Input/output error"),
            ]
            try:
                for path, failure in cases:
                    with self.subTest(path=path[:40]):
                        self.assertEqual(run_once(d, ["-c", path]),
                                         (0, b"read failed. " + failure + b" \n", b""))
            finally:
                sock.close()

    def test_a_file_without_read_permission(self):
        if os.geteuid() == 0:
            self.skipTest("permission bits do not stop root from reading")
        with Scratch() as d:
            os.chmod(write(d, QUERY), 0)
            self.assertEqual(run_once(d), (0, b"read failed. open api.txt: Permission denied \n", b""))


@unittest.skipUnless(LONG_TESTS, "set API_LONG_TESTS=1 for files of several hundred megabytes")
class LongFiles(unittest.TestCase):
    """Files of several hundred megabytes. The expected output is never built
    whole: its digest is made from its pieces and compared with the digest of
    what the tool writes."""

    def run_big(self, query_pieces, echo_pieces, signing_pieces, masked_pieces, result_pieces):
        """Each argument is a list of pieces; None in `result_pieces` stands
        for the token."""
        token_md5 = hashlib.md5()
        for piece in signing_pieces:
            token_md5.update(piece)
        token = token_md5.hexdigest().encode()
        expected = hashlib.md5()
        newlines = 0
        for piece in ([b"read src query string: ["] + echo_pieces + [b"] \n"]
                      + [b"wait to calculate md5: ["] + masked_pieces + [b"] \n"]
                      + [b"end token: [", token, b"] \n"]
                      + [b"end dist query string: ["]
                      + [token if piece is None else piece for piece in result_pieces]
                      + [b"] \n"]):
            expected.update(piece)
            newlines += piece.count(b"\n")
        with Scratch() as d:
            with open(os.path.join(d, "api.txt"), "wb") as f:
                for piece in query_pieces:
                    f.write(piece)
            got = hashlib.md5()
            seen = 0
            with reaped(start(d)) as p:
                fd = p.stdout.fileno()
                while seen < newlines:
                    chunk = os.read(fd, 1 << 22)
                    if not chunk:
                        break
                    got.update(chunk)
                    seen += chunk.count(b"\n")
                self.assertEqual(seen, newlines)
                self.assertEqual(got.hexdigest(), expected.hexdigest())
                stop(self, p, rest_timeout=600)

    def test_a_value_of_400_megabytes(self):
        x = b"x" * (400 << 20)
        self.run_big([b"secret=s&t=1&a=", x, b"\n"],
                     [b"secret=", MASK, b"&t=1&a=", x],
                     [b"a=", x, b"&secret=s&t=1"],
                     [b"a=", x, b"&secret=", MASK, b"&t=1"],
                     [b"a=", x, b"&t=1&token=", None])

    def test_300_megabytes_of_escapes(self):
        n = 100 << 20
        escaped = b"%FF" * n
        self.run_big([escaped, b"=1&secret=s&t=1"],
                     [escaped, b"=1&secret=", MASK, b"&t=1"],
                     [b"secret=s&t=1&", b"\xff" * n, b"=1"],
                     [b"secret=", MASK, b"&t=1&", b"\xff" * n, b"=1"],
                     [b"t=1&token=", None, b"&", escaped, b"=1"])


if __name__ == "__main__":
    unittest.main()
