"""The helpers of the S3 client scripts, without a stack: a wait bounded by
quarn_s3.wait_until runs for its time on the monotonic clock whatever the
wall clock does, and one that runs out fails with the time waited and the
value it last read."""
import io
import os
import sys
import time
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarn_s3 as q  # noqa: E402


class WallClock:
    """time.time() stepped by `step` seconds at every read (a clock set
    forward, or back, while a wait runs)."""

    def __init__(self, step):
        self.step, self.now = step, time.time()

    def __call__(self):
        self.now += self.step
        return self.now


class WaitUntil(unittest.TestCase):
    def run_wait(self, wall_step, done_at, limit):
        reads = []

        def read():
            reads.append(len(reads))
            if len(reads) > 5000:
                raise RuntimeError("the wait does not end")
            return reads[-1]

        real = time.time
        time.time = WallClock(wall_step)
        out = io.StringIO()
        start = time.monotonic()
        try:
            with redirect_stdout(out), redirect_stderr(out):
                try:
                    value = q.wait_until(read, lambda n: n >= done_at, limit, "reads", period=0.01)
                    status = 0
                except SystemExit as e:
                    value, status = None, e.code
        finally:
            time.time = real
        return value, status, time.monotonic() - start, len(reads), out.getvalue()

    def test_wall_clock_steps_neither_end_nor_stretch_a_wait(self):
        # (wall clock step per read, read that is done, limit in s)
        for step, done_at, limit in [(0, 5, 60), (3600, 5, 60), (-3600, 5, 60), (1e6, 3, 60)]:
            with self.subTest(step=step):
                value, status, took, reads, _ = self.run_wait(step, done_at, limit)
                self.assertEqual((status, value, reads), (0, done_at, done_at + 1))
                self.assertLess(took, limit)

    def test_a_wait_that_runs_out_takes_its_time_and_says_what_it_read(self):
        for step in [0, 3600, -3600]:
            with self.subTest(step=step):
                value, status, took, reads, out = self.run_wait(step, 10 ** 9, 0.3)
                self.assertEqual(status, 1)
                self.assertGreaterEqual(took, 0.3)
                self.assertGreater(reads, 2)
                self.assertIn("FAILED: reads: not within 0.3 s (waited 0.", out)
                self.assertIn("last read %d)" % (reads - 1), out)


if __name__ == "__main__":
    unittest.main()
