"""End-to-end tests of api.exe run under Wine (API_EXE names the program,
API_WINE the Wine loader): the exact bytes on standard output and standard
error, the exit status, and the wait after a signed result ended with Ctrl+C.

Wine delivers SIGINT to a Windows process as a CTRL_C_EVENT to its
console-control handlers, so Ctrl+C is sent as SIGINT. Output goes to a pipe
(raw bytes, no line-end translation) except in the console tests, which give
Wine a terminal so that the tool writes to a console, one of its own.

API_LAUNCH names launch.exe, which starts a program with an exact UTF-16
command line: the way to hand api.exe what a Unix argument list cannot carry
into Wine (an unpaired surrogate, a blank command line, any program name).
"""

import os
import re
import select
import signal
import struct
import subprocess
import time
import unittest

import test_run
from harness import MASK, Scratch, read_lines, signed_lines
from test_cmdline import help_text
from test_run import EXAMPLE, EXAMPLE_OUT

API = os.environ.get("API_EXE", "")
WINE = os.environ.get("API_WINE", "")
LAUNCH = os.environ.get("API_LAUNCH", "")

# Wine reads non-ASCII argument bytes in the locale's character set.
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.setdefault("WINEDEBUG", "-all")

# Wine's messages (FormatMessage) for the failures the tests provoke.
NOT_FOUND = "File not found."  # ERROR_FILE_NOT_FOUND
PATH_NOT_FOUND = "Path not found."  # ERROR_PATH_NOT_FOUND
ACCESS_DENIED = "Access denied."  # ERROR_ACCESS_DENIED

needs_wine = unittest.skipUnless(API and WINE, "API_EXE and API_WINE name api.exe and Wine")


def windows_path(path: str) -> str:
    """A path as the Windows side sees it: drive Z: is the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# Wine starts a program with its full Windows path as the program name.
PROGRAM = windows_path(API).encode()
VERSION = (0, b"1.0.1.240828\n", b"")


def read_failed(step: str, path: str, message: str) -> bytes:
    return ("read failed. %s %s: %s \n" % (step, path, message)).encode()


def command(exe, args):
    return [WINE, exe, *args]


def run_once(cwd, args=(), stdout=subprocess.PIPE, exe=None, timeout=60):
    """Runs a path that must end by itself. Returns (status, stdout, stderr)."""
    p = subprocess.run(command(exe or API, args), cwd=cwd, stdout=stdout,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=ENV,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def launch_args(command_line: str):
    """launch.exe's arguments for running api.exe with `command_line`, which
    may hold unpaired surrogates."""
    def hex16(text):
        return text.encode("utf-16-be", "surrogatepass").hex()
    return [hex16(windows_path(API)), hex16(command_line)]


def start(cwd, args=(), stdout=subprocess.PIPE):
    return subprocess.Popen(command(API, args), cwd=cwd, stdout=stdout,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=ENV)


def write(folder, data, name="api.txt"):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# The first Wine process of a prefix starts the wineserver and Wine's own
# services, and they keep that process's standard error open until some
# seconds after the last Wine process has ended: every run whose standard
# error is read to its end would wait them out. So a run of the tool that
# waits, with nothing attached, comes first and stays for the whole module:
# the wineserver and services are its own, and stay up between tests.
_keeper = None
_keeper_dir = None


def setUpModule():
    global _keeper, _keeper_dir
    if not (API and WINE):
        return
    _keeper_dir = Scratch()
    d = _keeper_dir.__enter__()
    write(d, b"secret=s&t=1")
    _keeper = subprocess.Popen(command(API, ()), cwd=d, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV)
    # The Wine prefix is set up once its result line is out.
    read_lines(_keeper, 4, timeout=300)


def tearDownModule():
    if _keeper is not None:
        _keeper.send_signal(signal.SIGINT)
        try:
            _keeper.wait(timeout=60)
        except subprocess.TimeoutExpired:
            _keeper.kill()
            _keeper.wait()
        _keeper.stdout.close()
    if _keeper_dir is not None:
        _keeper_dir.__exit__(None, None, None)


@needs_wine
class CommandLine(unittest.TestCase):
    def test_words_and_their_outcome(self):
        usage = help_text(PROGRAM)

        def missing(path):
            return (0, read_failed("open", path, NOT_FOUND), b"")

        cases = [
            # (argument words, (status, standard output, standard error))
            (["-v"], VERSION),
            (["--v=true"], VERSION),
            (["-v", "-c", "nowhere"], VERSION),
            (["-v=f"], missing("api.txt")),
            (["-c", "missing.txt"], missing("missing.txt")),
            (["-c", ""], missing("")),
            (["-c="], missing("")),
            (["-c", "-v"], missing("-v")),
            (["-c", "\u00e9\u20ac\U0001f600.txt"], missing("\u00e9\u20ac\U0001f600.txt")),
            (["-c", "no folder\\api.txt"], (0, read_failed("open", "no folder\\api.txt", PATH_NOT_FOUND), b"")),
            (["-h"], (0, b"", usage)),
            (["-help"], (0, b"", usage)),
            (["--h=x"], (0, b"", usage)),
            (["-x"], (2, b"", b"flag provided but not defined: -x\n" + usage)),
            (["-c"], (2, b"", b"flag needs an argument: -c\n" + usage)),
            (["---"], (2, b"", b"bad flag syntax: ---\n" + usage)),
            (["-=v"], (2, b"", b"bad flag syntax: -=v\n" + usage)),
            (["-v=maybe"], (2, b"", b'invalid boolean value "maybe" for -v: parse error\n' + usage)),
            (["-v="], (2, b"", b'invalid boolean value "" for -v: parse error\n' + usage)),
            (["-v=\t\u00e9"], (2, b"", b'invalid boolean value "\\t\xc3\xa9" for -v: parse error\n' + usage)),
            # Words Windows has to quote on the command line come through whole.
            (["-x y"], (2, b"", b"flag provided but not defined: -x y\n" + usage)),
            (['-a"b\\'], (2, b"", b'flag provided but not defined: -a"b\\\n' + usage)),
            (["-\u00e9"], (2, b"", b"flag provided but not defined: -\xc3\xa9\n" + usage)),
        ]
        for words, expected in cases:
            with self.subTest(words=words), Scratch() as d:
                self.assertEqual(run_once(d, words), expected)

    def test_no_carriage_return_is_added(self):
        with Scratch() as d:
            for words in (["-h"], ["-x"], ["-v"], []):
                with self.subTest(words=words):
                    _, out, err = run_once(d, words)
                    self.assertNotIn(b"\r", out + err)


@needs_wine
@unittest.skipUnless(LAUNCH, "API_LAUNCH names launch.exe")
class ExactCommandLines(unittest.TestCase):
    """Command-line texts handed to api.exe as they are, through launch.exe."""

    def test_texts_and_their_outcome(self):
        def usage(program):
            return help_text(program.encode())

        cases = [
            # (command line, (status, standard output, standard error))
            ("api -v", VERSION),
            ("api -h", (0, b"", usage("api"))),
            ('"C:\\odd place\\sign.exe" -h', (0, b"", usage("C:\\odd place\\sign.exe"))),
            ("api \"-x\" \"a b\"", (2, b"", b"flag provided but not defined: -x\n" + usage("api"))),
            ('api -x\\\\\\"q', (2, b"", b'flag provided but not defined: -x\\"q\n' + usage("api"))),
            # An unpaired surrogate keeps its own 3-byte form (WTF-8) through
            # to the file name and into the messages. (Wine cannot hold a
            # file of such a name; the unit tests open a pipe of one.)
            ("api -c \ud800.txt", (0, b"read failed. open \xed\xa0\x80.txt: " + NOT_FOUND.encode() + b" \n", b"")),
            ("api -c \ud83d\ud83d\ude00", (0, b"read failed. open \xed\xa0\xbd\xf0\x9f\x98\x80: "
                                           + NOT_FOUND.encode() + b" \n", b"")),
            ("api -x\udc00", (2, b"", b"flag provided but not defined: -x\xed\xb0\x80\n" + usage("api"))),
            # No words at all: the run goes on with the defaults.
            ("", (0, read_failed("open", "api.txt", NOT_FOUND), b"")),
            (" \t ", (0, read_failed("open", "api.txt", NOT_FOUND), b"")),
        ]
        for line, expected in cases:
            with self.subTest(line=line), Scratch() as d:
                self.assertEqual(run_once(d, launch_args(line), exe=LAUNCH), expected)


@needs_wine
class RunsThatEnd(unittest.TestCase):
    """Runs that print their lines and end at once with status 0."""

    # The field checks and parse failures give the same bytes as on Linux:
    # the very table test_run checks them with, run through `check` below.
    test_field_checks_and_reading_failures = (
        test_run.RunsThatEnd.test_field_checks_and_reading_failures)

    def check(self, query, expected):
        with Scratch() as d:
            if query is not None:
                write(d, query)
            rc, out, err = run_once(d)
        self.assertEqual(out, expected)
        self.assertEqual(err, b"")
        self.assertEqual(rc, 0)

    def test_file_failures(self):
        self.check(None, read_failed("open", "api.txt", NOT_FOUND))
        with Scratch() as d:
            os.mkdir(os.path.join(d, "api.txt"))
            # Windows opens a folder as a file only when asked to.
            self.assertEqual(run_once(d), (0, read_failed("open", "api.txt", ACCESS_DENIED), b""))

    def test_a_failed_write_is_ignored(self):
        targets = ["closed pipe"] + (["/dev/full"] if os.path.exists("/dev/full") else [])
        for target in targets:
            with self.subTest(stdout=target), Scratch() as d:
                if target == "closed pipe":
                    r, w = os.pipe()
                    os.close(r)
                    try:
                        rc, _, err = run_once(d, stdout=w)
                    finally:
                        os.close(w)
                else:
                    with open(target, "wb") as full:
                        rc, _, err = run_once(d, stdout=full)
                self.assertEqual((rc, err), (0, b""))


@needs_wine
class OutOfMemory(unittest.TestCase):
    """Under an address-space limit that leaves Wine room to start and the tool
    room to read a large file, but not for the run's other buffers: the run
    ends with the echo and one line that names memory, status 0."""

    LIMIT = 1800 << 20  # Wine itself needs about 1.7 GiB of address space
    VALUE = 700 << 20

    def test_running_out_after_reading_ends_with_one_line(self):
        import resource
        head = b"secret=s&t=1&a="

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))

        with Scratch() as d:
            with open(os.path.join(d, "api.txt"), "wb") as f:
                f.write(head)
                f.truncate(len(head) + self.VALUE)  # NUL bytes, sparse on disk
            p = subprocess.Popen(command(API, ()), cwd=d, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                                 preexec_fn=limit)
            size, first, last = 0, b"", b""
            while chunk := p.stdout.read(1 << 20):
                size += len(chunk)
                first = first or chunk[:64]
                last = (last + chunk)[-256:]
            err = p.stderr.read()
            rc = p.wait(timeout=120)
        if rc != 0 and b"virtual_init" in err:
            self.skipTest("Wine cannot start under this address-space limit here")
        echo = b"read src query string: [secret=" + MASK + b"&t=1&a="
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(first, echo + b"\0" * (64 - len(echo)))
        line = re.search(rb"\] \n((?:parse src query string|calculate md5|write dist query string)"
                         rb" failed\. \[Not enough memory\.\] \n)$", last)
        self.assertIsNotNone(line, last)
        self.assertEqual(size, len(echo) + self.VALUE + 3 + len(line.group(1)))


@needs_wine
class SignAndWait(unittest.TestCase):
    """Runs that sign, print their result and wait until Ctrl+C."""

    def sign(self, query: bytes, expected: bytes, args=(), name="api.txt", interrupts=1):
        with Scratch() as d:
            write(d, query, name)
            p = start(d, args)
            try:
                out = read_lines(p, expected.count(b"\n"))
                self.assertEqual(out, expected)
                # The result line is written after the handler's queue is
                # registered, so the interrupt always ends the wait.
                for _ in range(interrupts):
                    p.send_signal(signal.SIGINT)
                rest, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertEqual(rest, b"", "nothing is printed after the result line")
            self.assertEqual(err, b"")
            self.assertEqual(p.returncode, 0)

    def test_the_tools_own_example(self):
        self.sign(EXAMPLE + b"\n", EXAMPLE_OUT)

    def test_a_burst_of_interrupts_still_ends_with_status_zero(self):
        self.sign(EXAMPLE, EXAMPLE_OUT, interrupts=25)

    def test_a_named_file_with_a_non_ascii_name(self):
        name = "r\u00e9sum\u00e9 \u4e2d\U0001f600.txt"
        self.sign(b"secret=s&t=1", signed_lines(b"secret=" + MASK + b"&t=1", b"secret=s&t=1", b"s", b"t=1"),
                  args=["-c", name], name=name)

    def test_inputs_that_sign(self):
        big = b"v" * (1 << 20)
        cases = [
            # (query file, source echo, signing string, secret, result before token)
            (b"secret=s&t=1\r\n", b"secret=" + MASK + b"&t=1", b"secret=s&t=1", b"s", b"t=1"),
            (b"t=2&secret=a&t=1&secret=b", b"t=2&secret=" + MASK + b"&t=1&secret=" + MASK,
             b"secret=a&t=2", b"a", b"t=2&t=1"),
            # NUL bytes, invalid UTF-8 and a lone 0xA0 go out as they are.
            (b"secret=\x00\xff&t=1\xa0&p=100%25", b"secret=" + MASK + b"&t=1\xa0&p=100%25",
             b"p=100%&secret=\x00\xff&t=1\xa0", b"\x00\xff", b"p=100%25&t=1%A0"),
            ("\u3000secret=s&t=1\u00a0".encode(), b"secret=" + MASK + b"&t=1",
             b"secret=s&t=1", b"s", b"t=1"),
            (b"secret=s&t=1&a=" + big, b"secret=" + MASK + b"&t=1&a=" + big,
             b"a=" + big + b"&secret=s&t=1", b"s", b"a=" + big + b"&t=1"),
        ]
        for query, echo, signing, secret, result in cases:
            with self.subTest(query=query[:60]):
                self.sign(query, signed_lines(echo, signing, secret, result))

    def test_output_to_a_file_has_the_same_bytes(self):
        with Scratch() as d:
            write(d, EXAMPLE)
            out_path = os.path.join(d, "out")
            with open(out_path, "wb") as out:
                p = start(d, stdout=out)
            try:
                deadline = time.monotonic() + 60
                while True:
                    with open(out_path, "rb") as f:
                        if f.read().count(b"\n") >= 4:
                            break
                    self.assertIsNone(p.poll(), "the run ended before its wait")
                    self.assertLess(time.monotonic(), deadline, "no result line")
                    time.sleep(0.01)
                p.send_signal(signal.SIGINT)
                _, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertEqual((p.returncode, err), (0, b""))
            with open(out_path, "rb") as f:
                self.assertEqual(f.read(), EXAMPLE_OUT)


# Terminal control sequences a console host writes around the text.
CONTROL = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[=>]")

CTRL_C = b"\x03"
CREATE_NO_WINDOW = "8000000"


class Terminal:
    """A program run under Wine on a terminal of its own, as its controlling
    terminal. Wine's console host draws the program's console there: a
    console opened for that program alone, with a window handle, as a
    double-click gives one on Windows. A Ctrl+C typed on the terminal reaches
    the program as a CTRL_C_EVENT (the terminal sends SIGINT, which Wine
    turns into that event). Standard output goes to the terminal, or with
    `pipe` to a pipe of its own."""

    def __init__(self, cwd, args, pipe=False):
        import fcntl
        import pty
        import termios

        self.main, sub = pty.openpty()
        # Wide enough that no line wraps; typed keys not echoed (as ^C).
        fcntl.ioctl(sub, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        mode = termios.tcgetattr(sub)
        mode[3] &= ~termios.ECHO
        termios.tcsetattr(sub, termios.TCSANOW, mode)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        try:
            # The console is the terminal, never a window on some display.
            env = {k: v for k, v in ENV.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            # Where Wine's default handling ends a program on a console
            # event, it says so on the terminal ("fixme:console:
            # default_ctrl_handler Terminating process"): an event the tool
            # did not take shows.
            env["WINEDEBUG"] = "-all,fixme+console"
            self.proc = subprocess.Popen([WINE, *args], cwd=cwd, stdin=sub,
                                         stdout=subprocess.PIPE if pipe else sub,
                                         stderr=sub, env=env, preexec_fn=take_terminal)
        finally:
            os.close(sub)
        self.data = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        os.close(self.main)

    def lines(self):
        """The text on the terminal so far, without the console host's control
        sequences, carriage returns, blanks at line ends and empty lines."""
        text = CONTROL.sub(b"", self.data).replace(b"\r", b"")
        return [line for line in (line.rstrip(b" ") for line in text.split(b"\n")) if line]

    def read(self, lines=None, timeout=60):
        """Reads until the terminal shows `lines` lines or, with None, until
        every program on it has ended."""
        deadline = time.monotonic() + timeout
        while lines is None or len(self.lines()) < lines:
            if time.monotonic() > deadline:
                raise TimeoutError(f"only {self.data!r}")
            ready, _, _ = select.select([self.main], [], [], 1)
            if not ready:
                if lines is None and self.proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(self.main, 1 << 16)
            except OSError:  # every writer has gone
                break
            if not chunk:
                break
            self.data += chunk
        return self.lines()

    def type(self, keys):
        os.write(self.main, keys)


@needs_wine
class Console(unittest.TestCase):
    """On a console, the tool writes UTF-16 text: each byte that is not
    UTF-8 shows as U+FFFD. Wine's console host draws the screen on a
    terminal, so the check is on the text left after its control sequences,
    carriage returns and blanks at line ends. (It draws each half of a
    surrogate pair on its own, so the text keeps to the first plane.)

    A console of the tool's own keeps a failure line readable: the tool
    waits there as after success. Wine here has no display, so a console
    opened with CREATE_NEW_CONSOLE gets no console host at all; the terminal
    is the one console of its own that Wine can give the tool. It also
    cannot deliver a close event: a terminal that hangs up sends SIGHUP,
    which ends a Wine process without any console event (the console-control
    tests cover CTRL_CLOSE_EVENT and Ctrl+Break at the handler)."""

    def test_a_failure_in_a_console_of_its_own_waits_until_ctrl_c(self):
        bad = "\ufffd".encode()
        cases = [
            # (query file, lines shown)
            (None, [b"read failed. open api.txt: " + NOT_FOUND.encode()]),
            (b"secret=s", [b"read src query string: [secret=" + MASK + b"]", b"missing field [t]"]),
            (b"t=1\xa0\xff\xe2\x82\xac\xed\xa0\x80\xe2\x82&\xc3\xa9",
             [b"read src query string: [t=1" + bad * 2 + "\u20ac".encode() + bad * 5
              + "&\u00e9]".encode(), b"missing field [secret]"]),
        ]
        for query, lines in cases:
            with self.subTest(query=query), Scratch() as d:
                if query is not None:
                    write(d, query)
                with Terminal(d, [API]) as t:
                    self.assertEqual(t.read(len(lines)), lines)
                    # A short look finds the tool still there: one that
                    # wrongly ended would almost always be caught by it, one
                    # that waits always passes.
                    with self.assertRaises(subprocess.TimeoutExpired):
                        t.proc.wait(timeout=0.5)
                    t.type(CTRL_C)
                    self.assertEqual(t.proc.wait(timeout=60), 0)
                    self.assertEqual(t.read(), lines, "nothing more is shown")

    @unittest.skipUnless(LAUNCH, "API_LAUNCH names launch.exe")
    def test_runs_that_end_at_once_on_a_terminal(self):
        missing = [b"read failed. open api.txt: " + NOT_FOUND.encode()]
        # The console shows a tab as blanks up to the next multiple of 8.
        usage = [line.rstrip(b" ") for line in help_text(PROGRAM).expandtabs(8).split(b"\n") if line]
        cases = [
            # (what, programs and words for Wine, status, lines shown)
            ("the version line", [API, "-v"], 0, [b"1.0.1.240828"]),
            ("a command-line error", [API, "-x"], 2, [b"flag provided but not defined: -x", *usage]),
            # launch.exe shares its console with the tool, as cmd does.
            ("a shared console", [LAUNCH, *launch_args("api")], 0, missing),
            # The tool's own console, but it has no window to keep open.
            ("a console without a window", [LAUNCH, *launch_args("api"), CREATE_NO_WINDOW], 0, []),
        ]
        for what, args, status, lines in cases:
            with self.subTest(what), Scratch() as d:
                with Terminal(d, args) as t:
                    self.assertEqual(t.proc.wait(timeout=60), status)
                    self.assertEqual(t.read(), lines)

    def test_output_to_a_pipe_ends_at_once_in_a_console_of_its_own(self):
        # Nothing of it would show in the window.
        with Scratch() as d:
            write(d, b"secret=s")
            with Terminal(d, [API], pipe=True) as t:
                out, _ = t.proc.communicate(timeout=60)
                self.assertEqual(t.proc.returncode, 0)
        self.assertEqual(out, b"read src query string: [secret=" + MASK + b"] \nmissing field [t] \n")


if __name__ == "__main__":
    unittest.main()
