"""Signal storms against the final wait: bursts of SIGINT, SIGTERM and SIGQUIT
in random mixes, sizes and rhythms, sent at random moments once the run has
reached its wait. Whatever arrives, and however much of it arrives while the
process is already on its way out, the run ends with status 0, prints nothing
after its result line and nothing on standard error.

API_SIGNAL_SEED=N repeats the random choices of an earlier run (the seed is
in every failure message)."""

import os
import random
import subprocess
import time
import unittest

from harness import (MASK, STOP_SIGNALS, Scratch, read_lines, signed_lines, start,
                     wait_until_waiting)

QUERY = b"t=1724844092298&channel=0&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92"
EXPECTED = signed_lines(
    echo=b"t=1724844092298&channel=0&secret=" + MASK,
    signing=b"channel=0&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92&t=1724844092298",
    secret=b"3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92",
    result_without_token=b"channel=0&t=1724844092298")

RUNS = 30


def storm(rng):
    """A plan of bursts: (delay before the burst, [(signal, gap after it)])."""
    plan = []
    for _ in range(rng.randint(1, 3)):
        delay = rng.choice((0.0, 0.0, rng.uniform(0, 0.03)))
        burst = [(rng.choice(STOP_SIGNALS), rng.choice((0.0, 0.0, rng.uniform(0, 0.002))))
                 for _ in range(rng.randint(1, 50))]
        plan.append((delay, burst))
    return plan


class SignalStorms(unittest.TestCase):
    def test_bursts_of_stop_signals_end_every_run_with_status_zero(self):
        seed = int(os.environ.get("API_SIGNAL_SEED", random.randrange(1 << 32)))
        rng = random.Random(seed)
        with Scratch() as d:
            with open(os.path.join(d, "api.txt"), "wb") as f:
                f.write(QUERY)
            for run in range(RUNS):
                plan = storm(rng)
                with self.subTest(seed=seed, run=run):
                    self.storm_one_run(d, plan)

    def storm_one_run(self, folder, plan):
        p = start(folder)
        try:
            self.assertEqual(read_lines(p, EXPECTED.count(b"\n")), EXPECTED)
            wait_until_waiting(p)
            for delay, burst in plan:
                if delay:
                    time.sleep(delay)
                for sig, gap in burst:
                    # Popen skips a process it has already reaped; one that
                    # has exited but is not reaped takes the signal harmlessly.
                    p.send_signal(sig)
                    if gap:
                        time.sleep(gap)
            rest, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        plan_text = [(round(delay, 4), [s.name for s, _ in burst]) for delay, burst in plan]
        self.assertEqual(rest, b"", f"nothing is printed after the result line; {plan_text}")
        self.assertEqual(err, b"", plan_text)
        self.assertEqual(p.returncode, 0, plan_text)


if __name__ == "__main__":
    unittest.main()
