#!/usr/bin/env python3
"""End-to-end timings of the built tool against md5sum and a plain Python
script doing the same job (bench/sign_py.py), on generated query files:

  long:     about 64 MiB, a few long values full of escapes
  short:    about 20 MiB, 1,000,000 short fields in shuffled order
  hostile:  50 MB of "a&" repeated: one name with 26 million empty values
  distinct: 50 MB of 10 million distinct names of four printable bytes
  bytes:    50 MB of 12.4 million distinct names of three bytes of any
            value but the separators (written back as escapes)
  mixed:    5 million distinct four-byte names, then "a&" to 50 MB
  twice:    6.2 million distinct names as in "bytes", then each again in
            another order (every value written back, names as escapes)
  sixteen:  48 MB of one 15-byte name in 3 million segments of 16 bytes,
            the shortest that are read as fields of their own, which the
            sort then folds
            (the last six: memory only, no time target, no Python run,
            two rounds)

Each file also holds `secret` and `t`, so every run signs. For each file the
tool and md5sum run in turn, several rounds (interleaved), then the slow
Python script a few times, and the best time of each counts:

  api      process start to the end of its result line on standard output
           ("end dist query string: [...]"), then SIGINT ends its wait; its
           peak resident memory is VmHWM read just before the SIGINT
  before   the same for another build of the tool (--before), in the same
           rounds, for a before-and-after comparison; --before may be
           given several times, each build named by a label of its own
           (--before LABEL=API), and the builds then run in a rotating
           order, so that none always runs first
  md5sum   the whole run, on the same file
  floor    for the files with a time target, a C program doing the least
           any one-thread signer does (FLOOR_C): read the file, write it,
           copy and hash it, write both; what is left of the tool's time
           is its decoding, sorting and escaping
  python   process start to the end of its result line

and, in the same rounds, the parts of a floor that can be timed from
outside: `cat FILE > /dev/null` (reading the file once), a static
program's start-up, and the tool's own start-up (`api -v`).

Before timing, one untimed run of the tool and of the Python script must
print the same bytes, so both do the same job.

    python3 bench/e2e.py [--api build/bench/api] [--before [LABEL=]OTHER_API]...
                         [--runs 10] [--python-runs 3]
                         [--only long|short|hostile|distinct|bytes|mixed|twice
                                 |sixteen]

Exits 1 when a target is missed.
"""

import argparse
import fcntl
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULT = b"end dist query string: ["
F_SETPIPE_SZ = 1031
MiB = 1 << 20

# Targets: (tool / md5sum time at most, Python / tool time at least, tool
# peak memory / file size at most).
TARGETS = {"long": (2.0, 15.0, 2.5), "short": (4.0, 15.0, 3.5),
           "hostile": (None, None, 16.0), "distinct": (None, None, 16.0),
           "bytes": (None, None, 16.0), "mixed": (None, None, 16.0),
           "twice": (None, None, 16.0), "sixteen": (None, None, 16.0)}
MEMORY_ONLY_RUNS = 2

ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def escaped_tokens(rng, k):
    """k pieces of escaped text: mostly letters and digits, some "+" blanks,
    about one in five a "%XX" escape of any byte."""
    pool = list(ALNUM) + ["+"] * 4 + ["%%%02X" % b for b in range(256)]
    weights = [75 / 62] * 62 + [5 / 4] * 4 + [20 / 256] * 256
    return rng.choices(pool, weights, k=k)


def write_long(path, total=64 * MiB):
    """Three long values built from shuffled 1 MiB blocks of escaped text."""
    rng = random.Random(1)
    blocks = []
    for _ in range(8):
        text = "".join(escaped_tokens(rng, 760_000)).encode()
        blocks.append(text)
    each = total // 3
    with open(path, "wb") as f:
        f.write(b"t=1724774400000&secret=s3cr%2Bt%21")
        for name in (b"payload", b"comment", b"data"):
            f.write(b"&" + name + b"=")
            written = 0
            while written < each:
                block = blocks[rng.randrange(len(blocks))]
                block = block[: each - written]
                # Never cut an escape in two.
                cut = block.rfind(b"%", len(block) - 2)
                if cut >= 0:
                    block = block[:cut]
                if not block:
                    break
                f.write(block)
                written += len(block)
        f.write(b"\n")


def write_short(path, count=1_000_000):
    """`count` fields with distinct short names and short escaped values,
    shuffled, plus the secret and t."""
    rng = random.Random(2)
    values = ["".join(escaped_tokens(rng, rng.randint(5, 13))) for _ in range(65536)]
    pairs = ["k%d=%s" % (i, values[rng.randrange(65536)]) for i in range(count)]
    pairs += ["secret=s3cr%2Bt%21", "t=1724774400000"]
    rng.shuffle(pairs)
    with open(path, "wb") as f:
        f.write("&".join(pairs).encode())
        f.write(b"\n")


SEPARATORS = set(b"&=%;+#\r\n \t")
PRINTABLE = bytes(c for c in range(0x21, 0x7F) if c not in SEPARATORS)
ANY_BYTE = bytes(c for c in range(1, 256) if c not in SEPARATORS)
# What the hostile files start with, so that every run signs.
SIGNED_HEAD = b"t=1724774400000&secret=s&"


def write_hostile(path, size=50_000_000):
    """One name, "a", with an empty value in every segment."""
    with open(path, "wb") as f:
        f.write(SIGNED_HEAD)
        f.write(b"a&" * (size // 2))


def distinct_names(rng, count, length, alphabet):
    """`count` distinct names of `length` bytes from `alphabet`, in random
    order, each followed by "&"."""
    n = len(alphabet)
    out = bytearray()
    for i in rng.sample(range(n ** length), count):
        for _ in range(length):
            out.append(alphabet[i % n])
            i //= n
        out.append(ord("&"))
    return out


def write_distinct(path):
    with open(path, "wb") as f:
        f.write(SIGNED_HEAD)
        f.write(distinct_names(random.Random(3), 10_000_000, 4, PRINTABLE))


def write_bytes(path):
    with open(path, "wb") as f:
        f.write(SIGNED_HEAD)
        f.write(distinct_names(random.Random(4), 12_400_000, 3, ANY_BYTE))


def write_mixed(path, size=50_000_000):
    names = distinct_names(random.Random(5), 5_000_000, 4, PRINTABLE)
    with open(path, "wb") as f:
        f.write(SIGNED_HEAD)
        f.write(names)
        f.write(b"a&" * ((size - len(names)) // 2))


def write_twice(path):
    rng = random.Random(6)
    names = distinct_names(rng, 6_200_000, 3, ANY_BYTE)
    pieces = [names[i:i + 4] for i in range(0, len(names), 4)]
    rng.shuffle(pieces)
    with open(path, "wb") as f:
        f.write(SIGNED_HEAD)
        f.write(names)
        f.write(b"".join(pieces))


def write_sixteen(path):
    with open(path, "wb") as f:
        f.write(SIGNED_HEAD)
        f.write((b"a" * 15 + b"&") * 3_000_000)


def static_program(tmp):
    """A static program that does nothing, built here with the C compiler;
    None when there is no compiler able to link statically."""
    exe = os.path.join(tmp, "start")
    try:
        subprocess.run(["cc", "-static", "-O2", "-x", "c", "-", "-o", exe],
                       input=b"int main(void) { return 0; }\n",
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return exe


# The least a one-thread signer does on a file, in C: read it into one
# buffer, write it back as the echo, copy it into a buffer of its own as
# the signing string and take its MD5 (OpenSSL's), write that, then write
# the text again as the result line. No decoding, sorting or escaping. Its
# buffers are advised for huge pages, as the tool's heap is, and its three
# lines go through the same pipe, so it pays the memory and the pipe that
# md5sum does not. The query files hold no "]", so the result line ends at
# the text's end.
FLOOR_C = rb"""
#include <fcntl.h>
#include <openssl/md5.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static void line(const char *a, const char *b, size_t bn, const char *c) {
  struct iovec v[3] = {{(void *)a, strlen(a)}, {(void *)b, bn},
                       {(void *)c, strlen(c)}};
  int i = 0;
  while (i < 3) {
    ssize_t n = writev(1, v + i, 3 - i);
    if (n < 0) exit(1);
    while (i < 3 && (size_t)n >= v[i].iov_len) n -= (ssize_t)v[i++].iov_len;
    if (i < 3) {
      v[i].iov_base = (char *)v[i].iov_base + n;
      v[i].iov_len -= (size_t)n;
    }
  }
}

static char *huge(size_t n) {
  const size_t page = (size_t)2 << 20, whole = (n + page - 1) / page * page;
  char *p = aligned_alloc(page, whole);
  if (p == NULL) exit(1);
  madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const size_t size = (size_t)st.st_size;
  size_t used = 0;
  char *text = huge(size + 1);
  while (used < size) {
    ssize_t n = read(fd, text + used, size - used);
    if (n <= 0) return 1;
    used += (size_t)n;
  }
  close(fd);
  line("read src query string: [", text, size, "]\n");
  char *sign = huge(size + 1);
  memcpy(sign, text, size);
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5((const unsigned char *)sign, size, md);
  line("", sign, size, "\n");
  line("end dist query string: [", text, size, "]\n");
  return md[0] == 1 && md[1] == 2 && md[2] == 3 && md[3] == 4;
}
"""


def floor_program(tmp):
    """FLOOR_C built here; None without a C compiler or OpenSSL's headers."""
    exe = os.path.join(tmp, "floor")
    try:
        subprocess.run(["cc", "-O2", "-Wno-deprecated-declarations", "-x", "c", "-",
                        "-o", exe, "-lcrypto"], input=FLOOR_C,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return exe


def run_plain(cmd, path_out=os.devnull):
    """Times a command from start to exit, its output to `path_out`."""
    with open(path_out, "wb") as out:
        started = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL)
        _, status, _ = os.wait4(proc.pid, 0)
        secs = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed" % cmd[0])
    return secs


def read_result(proc, keep=False):
    """Reads the process's standard output up to the end of its result line.
    Returns (seconds since `proc.started`, everything read if `keep`). Reads
    into one buffer, so that the reader costs the writer as little as it
    can."""
    fd = proc.stdout.fileno()
    buf = bytearray(MiB)
    kept = []
    carry = b""  # the last bytes before this chunk, for a marker cut in two
    found = False
    while True:
        n = os.readv(fd, [buf])
        if n == 0:
            raise RuntimeError("output ended before the result line")
        if keep:
            kept.append(bytes(buf[:n]))
        start = 0
        if not found:
            edge = carry + bytes(buf[:len(RESULT) - 1])
            at = edge.find(RESULT)
            if at >= 0:
                found, start = True, at + len(RESULT) - len(carry)
            else:
                at = buf.find(RESULT, 0, n)
                if at >= 0:
                    found, start = True, at + len(RESULT)
                elif n >= len(RESULT) - 1:
                    carry = bytes(buf[n - len(RESULT) + 1:n])
                else:
                    carry = (carry + bytes(buf[:n]))[-(len(RESULT) - 1):]
        # The result line's text is escaped, so its first "]" is its end.
        if found and buf.find(b"]", start, n) >= 0:
            return time.perf_counter() - proc.started, b"".join(kept)


def start(cmd):
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=tempfile.gettempdir())
    proc.started = started
    try:
        fcntl.fcntl(proc.stdout.fileno(), F_SETPIPE_SZ, MiB)
    except OSError:
        pass
    return proc


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def finish(proc, stop):
    """Stops the process if asked, reaps it and returns its rusage peak (KiB)."""
    if stop:
        proc.send_signal(signal.SIGINT)
    # Drain what is left, so the process never blocks on a full pipe.
    while os.read(proc.stdout.fileno(), MiB):
        pass
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    return usage.ru_maxrss


def run_api(api, path, keep=False):
    proc = start([api, "-c", path])
    secs, out = read_result(proc, keep)
    hwm = peak_kib(proc.pid)
    finish(proc, stop=True)
    if proc.returncode != 0:
        raise RuntimeError("api exited with %d" % proc.returncode)
    return secs, hwm, out


def run_to_exit(cmd, keep=False):
    """Times a program that exits by itself after its result line: (seconds
    to the end of that line, its rusage peak in KiB, what it wrote if `keep`)."""
    proc = start(cmd)
    secs, out = read_result(proc, keep)
    maxrss = finish(proc, stop=False)
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d" % (os.path.basename(cmd[0]), proc.returncode))
    return secs, maxrss, out


def run_python(path, keep=False):
    return run_to_exit([sys.executable, os.path.join(HERE, "sign_py.py"), path], keep)


def run_md5sum(path):
    started = time.perf_counter()
    proc = subprocess.Popen(["md5sum", path], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    secs = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("md5sum failed")
    return secs, usage.ru_maxrss


def bench(name, path, api, runs, python_runs, befores=(), start_exe=None,
          floor_exe=None):
    size = os.path.getsize(path)
    max_md5, min_py, max_mem = TARGETS[name]
    if min_py is None:
        python_runs = 0
    if max_md5 is None:
        runs = min(runs, MEMORY_ONLY_RUNS)
    elif python_runs:
        # Untimed: both must print exactly the same four lines.
        _, _, api_out = run_api(api, path, keep=True)
        _, _, py_out = run_python(path, keep=True)
        api_out = api_out[: api_out.index(b"\n", api_out.index(RESULT)) + 1]
        py_out = py_out[: py_out.index(b"\n", py_out.index(RESULT)) + 1]
        if api_out != py_out:
            raise RuntimeError("%s: the tool and sign_py.py printed different lines" % name)
        del api_out, py_out

    # The Python runs come after the rounds of the tool and md5sum, not
    # between them. Each leaves a gigabyte of memory freed as it exits, and
    # on a virtual machine whose host takes free memory back (as the
    # development machine's does, within about two seconds) the tool run
    # that follows would pay for having its fresh memory backed again:
    # 0.1-0.2 s on the long file, a cost of the machine and not of the tool,
    # which md5sum, needing no memory, never meets.
    builds = [("api", api)] + list(befores)
    times = {label: [] for label, _ in builds}
    times.update({"md5sum": [], "floor": [], "cat": [], "static start": [],
                  "api -v": [], "python": []})
    peaks = {label: 0 for label, _ in builds}
    py_peak = 0
    for round_ in range(runs):
        # The builds in turn, each round starting one further on.
        for k in range(len(builds)):
            label, exe = builds[(round_ + k) % len(builds)]
            secs, hwm, _ = run_api(exe, path)
            times[label].append(secs)
            peaks[label] = max(peaks[label], hwm)
            if k == 0:
                secs, _ = run_md5sum(path)
                times["md5sum"].append(secs)
        if floor_exe and max_md5 is not None:
            times["floor"].append(run_to_exit([floor_exe, path])[0])
        times["cat"].append(run_plain(["cat", path]))
        if start_exe:
            times["static start"].append(run_plain([start_exe]))
        times["api -v"].append(run_plain([api, "-v"]))
    for _ in range(python_runs):
        secs, rss, _ = run_python(path)
        times["python"].append(secs)
        py_peak = max(py_peak, rss)
    times = {k: t for k, t in times.items() if t}
    best = {k: min(t) for k, t in times.items()}
    median = {k: sorted(t)[len(t) // 2] for k, t in times.items()}

    md5_ratio = best["api"] / best["md5sum"]
    mem_ratio = peaks["api"] * 1024 / size
    ok = lambda good: "ok" if good else "MISSED"
    print("%s: %.1f MiB, best of %d (python: of %d)"
          % (name, size / MiB, runs, python_runs))
    peaks["python"] = py_peak
    for k in times:
        line = "  %-12s %8.3f s   (median %.3f s)" % (k, best[k], median[k])
        if k in peaks:
            line += "   peak %7.1f MiB  (%.2fx the file)" % (
                peaks[k] / 1024, peaks[k] * 1024 / size)
        print(line)
    print("  api / md5sum time   %6.2fx  %s" % (
        md5_ratio, "" if max_md5 is None else
        "(target <= %.1fx)  %s" % (max_md5, ok(md5_ratio <= max_md5))))
    for label, _ in befores:
        print("  %s / md5sum %6.2fx   %s / api %6.2fx" % (
            label, best[label] / best["md5sum"], label, best[label] / best["api"]))
    if "floor" in best:
        print("  floor / md5sum      %6.2fx" % (best["floor"] / best["md5sum"]))
        print("  api / floor         %6.2fx" % (best["api"] / best["floor"]))
    all_ok = mem_ratio <= max_mem
    if max_md5 is not None:
        all_ok &= md5_ratio <= max_md5
    if python_runs:
        py_ratio = best["python"] / best["api"]
        print("  python / api time   %6.2fx  (target >= %.1fx)  %s"
              % (py_ratio, min_py, ok(py_ratio >= min_py)))
        all_ok &= py_ratio >= min_py
    print("  api peak / file     %6.2fx  (target <= %.1fx)  %s"
          % (mem_ratio, max_mem, ok(mem_ratio <= max_mem)))
    sys.stdout.flush()
    return all_ok


def no_thread(name, path, api):
    """Runs the tool once on `path` under strace -f, to its result line, and
    checks that no clone call (a thread or a process) was made."""
    with tempfile.NamedTemporaryFile(prefix="strace-") as trace:
        cmd = ["strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork",
               "-o", trace.name, api, "-c", path]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        buf = b""
        found = False
        while not (found and buf.endswith(b"\n")):
            chunk = proc.stdout.read1(1 << 20)
            if not chunk:
                break
            buf = buf[-len(RESULT):] + chunk
            found = found or RESULT in buf
        # The tool is strace's child: the stop goes to it.
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGINT)
        proc.stdout.read()
        proc.wait()
        calls = [line for line in open(trace.name) if "clone" in line or "fork" in line]
    ok = not calls and found
    print("%s: %s" % (name, "no thread started" if ok else "MISSED: %s" % (
        calls[:3] or "no result line")))
    sys.stdout.flush()
    return ok


# The example's fields without the secret: the run stops after the echo.
STARTUP_FILE = (b"start_time=1724774400000&end_time=1724860799999&channel=0"
                b"&t=1724844092298\n")
STARTUP_C = rb"""
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
int main(void) {
  char buf[4096];
  int fd = open("api.txt", O_RDONLY);
  if (fd < 0) return 1;
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return 1;
  while (n > 0 && buf[n - 1] == '\n') --n;
  char line[4200];
  memcpy(line, "read src query string: [", 24);
  memcpy(line + 24, buf, (size_t)n);
  memcpy(line + 24 + n, "] \n", 3);
  write(1, line, 24 + (size_t)n + 3);
  write(1, "missing field [secret] \n", 24);
  return 0;
}
"""
STARTUP_TARGET = 1.3


def bench_startup(tmp, api, runs, befores=()):
    """The tool's start-up on a file that stops at `missing field [secret]`,
    against a dynamically linked C program that reads the file and writes
    the same two lines, interleaved, best of `runs` (each run timed as 20
    starts in a row)."""
    folder = os.path.join(tmp, "startup")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "api.txt"), "wb") as f:
        f.write(STARTUP_FILE)
    exe = os.path.join(tmp, "two-lines")
    try:
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", exe], input=STARTUP_C,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("startup: no C compiler, not measured")
        return True
    want = subprocess.run([exe], cwd=folder, capture_output=True).stdout
    got = subprocess.run([api], cwd=folder, capture_output=True).stdout
    if got != want:
        raise RuntimeError("startup: the tool and the C program printed different lines")

    def timed(cmd):
        started = time.perf_counter()
        for _ in range(20):
            subprocess.run(cmd, cwd=folder, stdout=subprocess.DEVNULL)
        return (time.perf_counter() - started) / 20

    times = {"api": [], "c program": []}
    times.update({label: [] for label, _ in befores})
    for _ in range(runs):
        times["api"].append(timed([api]))
        times["c program"].append(timed([exe]))
        for label, other in befores:
            times[label].append(timed([other]))
    best = {k: min(t) for k, t in times.items()}
    ratio = best["api"] / best["c program"]
    print("startup: the example without its secret, best of %d (20 starts each)" % runs)
    for k, t in times.items():
        print("  %-12s %8.2f ms   (median %.2f ms)" % (k, best[k] * 1e3,
                                                      sorted(t)[len(t) // 2] * 1e3))
    print("  api / c program     %6.2fx  (target <= %.1fx)  %s" % (
        ratio, STARTUP_TARGET, "ok" if ratio <= STARTUP_TARGET else "MISSED"))
    for label, _ in befores:
        print("  %s / c program  %6.2fx" % (label, best[label] / best["c program"]))
    sys.stdout.flush()
    return ratio <= STARTUP_TARGET


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--api", default=os.path.join(ROOT, "build", "bench", "api"),
                        help="the built tool (default: build/bench/api)")
    parser.add_argument("--before", action="append", default=[], metavar="[LABEL=]API",
                        help="another build of the tool, timed in the same rounds; may be"
                             " given several times, each with its own LABEL (default: before,"
                             " before2, ...)")
    parser.add_argument("--runs", type=int, default=10, help="rounds per file (default 10)")
    parser.add_argument("--python-runs", type=int, default=3,
                        help="how many times the Python script runs, after the rounds (default 3;"
                             " it takes about 20 s a run; 0 leaves its target unchecked)")
    parser.add_argument("--only", choices=sorted(TARGETS), help="one file only")
    parser.add_argument("--threads", action="store_true",
                        help="instead of timing, run the tool once on each file under"
                             " strace -f and check that it starts no thread")
    parser.add_argument("--long-mib", type=int, default=64,
                        help="size of the long file in MiB (default 64)")
    args = parser.parse_args()
    api = os.path.abspath(args.api)
    if not os.access(api, os.X_OK):
        sys.exit("no tool at %s: build it first (see BENCHMARKS.md)" % api)

    befores = []
    for i, given in enumerate(args.before):
        label, eq, path = given.partition("=")
        if not eq:
            label, path = "before" if i == 0 else "before%d" % (i + 1), given
        if label in ("api", "md5sum", "floor", "cat", "static start", "api -v", "python",
                     "c program") or label in dict(befores):
            sys.exit("--before %s: the label %r is taken" % (given, label))
        befores.append((label, os.path.abspath(path)))
    all_ok = True
    with tempfile.TemporaryDirectory(prefix="api-bench-") as tmp:
        start_exe = static_program(tmp)
        floor_exe = floor_program(tmp)
        long_file = lambda path: write_long(path, args.long_mib * MiB)  # noqa: E731
        for name, write in (("long", long_file), ("short", write_short),
                            ("hostile", write_hostile), ("distinct", write_distinct),
                            ("bytes", write_bytes), ("mixed", write_mixed),
                            ("twice", write_twice), ("sixteen", write_sixteen)):
            if args.only and args.only != name:
                continue
            path = os.path.join(tmp, name + ".txt")
            write(path)
            if args.threads:
                all_ok &= no_thread(name, path, api)
            else:
                all_ok &= bench(name, path, api, args.runs, args.python_runs,
                                befores, start_exe, floor_exe)
            os.remove(path)
        if not args.only and not args.threads:
            all_ok &= bench_startup(tmp, api, args.runs, befores)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
