"""End-to-end tests of the command line: the built api with argument words,
the exact bytes on standard output and standard error, and the exit status."""

import os
import signal
import unittest

from harness import API, Scratch, read_lines, run_once, running, wait_until_waiting

QUERY = b"secret=s&t=1"
SIGNED = (b"read src query string: [secret=******&t=1] \n"
          b"wait to calculate md5: [secret=******&t=1] \n"
          b"end token: [a62a7cbce33605f28987e66af1b14ff3] \n"
          b"end dist query string: [t=1&token=a62a7cbce33605f28987e66af1b14ff3] \n")
NOT_FOUND = b"read failed. open %s: No such file or directory \n"


def help_text(program: bytes) -> bytes:
    return (b"Usage of " + program + b":\n"
            b"  -c string\n"
            b"    \tsrc query file [start_time=1724774400000&end_time=1724860799999"
            b"&channel=0&t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92]"
            b" (default \"api.txt\")\n"
            b"  -v\trun version\n")


class CommandLine(unittest.TestCase):
    def test_words_and_their_outcome(self):
        usage = help_text(API.encode())
        version = (0, b"1.0.1.240828\n", b"")
        cases = [
            # (argument words, (status, standard output, standard error))
            (["-v"], version),
            (["--v=true"], version),
            (["-v", "-c", "nowhere"], version),  # the file is never opened
            (["-c", "nowhere", "-v=1"], version),
            (["-v", "-v=f"], (0, NOT_FOUND % b"api.txt", b"")),
            (["-c", "missing.txt"], (0, NOT_FOUND % b"missing.txt", b"")),
            (["-c="], (0, NOT_FOUND % b"", b"")),
            (["-c", "-v"], (0, NOT_FOUND % b"-v", b"")),
            (["-c", "a", "-c=b"], (0, NOT_FOUND % b"b", b"")),
            (["missing.txt", "-v"], (0, NOT_FOUND % b"api.txt", b"")),
            (["--", "-v"], (0, NOT_FOUND % b"api.txt", b"")),
            (["-", "-v"], (0, NOT_FOUND % b"api.txt", b"")),
            (["-c", "100%s%d.txt"], (0, NOT_FOUND % b"100%s%d.txt", b"")),
            (["-h"], (0, b"", usage)),
            (["-help"], (0, b"", usage)),
            (["--h=x"], (0, b"", usage)),
            (["-c", "q", "--help", "-x"], (0, b"", usage)),
            (["-x"], (2, b"", b"flag provided but not defined: -x\n" + usage)),
            (["--name=value"], (2, b"", b"flag provided but not defined: -name\n" + usage)),
            (["-c"], (2, b"", b"flag needs an argument: -c\n" + usage)),
            (["---c"], (2, b"", b"bad flag syntax: ---c\n" + usage)),
            (["-=v"], (2, b"", b"bad flag syntax: -=v\n" + usage)),
            (["-v=2"], (2, b"", b'invalid boolean value "2" for -v: parse error\n' + usage)),
            (["-v=\t\u00e9"], (2, b"", b'invalid boolean value "\\t\xc3\xa9" for -v: parse error\n' + usage)),
            (["-h", "-x"], (0, b"", usage)),
            (["-x", "-h"], (2, b"", b"flag provided but not defined: -x\n" + usage)),
        ]
        for words, expected in cases:
            with self.subTest(words=words), Scratch() as d:
                self.assertEqual(run_once(d, words), expected)

    def test_help_names_the_program_as_started(self):
        with Scratch() as d:
            os.symlink(API, os.path.join(d, "sign"))
            for program in ("./sign", os.path.join(d, "sign")):
                with self.subTest(program=program):
                    rc, out, err = run_once(d, ["-h"], program=program)
                    self.assertEqual((rc, out, err), (0, b"", help_text(program.encode())))

    def test_the_named_file_is_signed(self):
        with Scratch() as d:
            with open(os.path.join(d, "my query.txt"), "wb") as f:
                f.write(QUERY)
            with running(d, ["-c", "my query.txt"]) as p:
                self.assertEqual(read_lines(p, 4), SIGNED)
                wait_until_waiting(p)
                p.send_signal(signal.SIGINT)
                rest, err = p.communicate(timeout=30)
            self.assertEqual((p.returncode, rest, err), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
