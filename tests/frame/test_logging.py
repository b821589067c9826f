#!/usr/bin/env python3
"""End-to-end tests of the station's logging: stamped lines, the console
echo and --quiet, and the daily rotation of the log files while the station
runs. The midnight is simulated inside the station by stepping its wall
clock a day ahead through a test-only environment variable; the system
clock is never touched."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zfproc import StationTest, WAIT  # noqa: E402

STAMPED = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ")
DAY_STEP = {"ZF_TEST_WALL_STEP_S": "86400"}
JUMP_LINE = "[time][w]Time jumped forward by 86400.00s, resynchronizing"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Logging(StationTest):
    def setUp(self):
        super().setUp()
        # An empty configuration file: nothing is printed before the capture.
        with open(self.cfg, "w"):
            pass

    def base(self):
        return os.path.join(self.dir, "zf")

    def wait_in_file(self, path, text):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if os.path.exists(path) and text in read(path):
                return
            time.sleep(0.05)
        raise AssertionError("%r never appeared in %s:\n%s" %
                             (text, path, read(path) if os.path.exists(path) else "(missing)"))

    def stop(self, s):
        # The signal handlers are installed right after the monitor file
        # is opened.
        deadline = time.monotonic() + WAIT
        while not os.path.exists(self.mon) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish(stamped=True)
        self.assertEqual(rc, 0, out)
        return out

    def check_stamped(self, text):
        lines = text.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, STAMPED)

    def run_across_midnight(self, mode, quiet):
        extra = ["--log-base=" + self.base(), "--logmode=%d" % mode, "--ignore-time-jumps"]
        if quiet:
            extra.append("--quiet")
        s = self.start(extra, env=DAY_STEP)
        cur = self.base() + ".log"
        self.wait_in_file(cur, JUMP_LINE)
        return self.stop(s)

    def test_mode_1_rotates_at_the_first_line_of_a_new_day_and_quiet_keeps_the_console_silent(self):
        b = self.base()
        with open(b + ".1.log", "w") as f:
            f.write("two days ago\n")
        out = self.run_across_midnight(1, quiet=True)
        self.assertEqual(out, "")
        old, cur = read(b + ".1.log"), read(b + ".log")
        self.check_stamped(old)
        self.check_stamped(cur)
        # Yesterday's log: the start-up up to the day's end.
        self.assertIn("[main][i]ZELT Feeder/Decoder [0x02117000]", old)
        self.assertNotIn("Time jumped", old)
        self.assertNotIn("two days ago", old)
        # Today's log starts with the first line of the new day and holds
        # the last line of the process.
        self.assertIn(JUMP_LINE, cur.splitlines()[0])
        self.assertIn("[main][i]Terminated successfully", cur.splitlines()[-1])
        self.assertFalse(os.path.exists(b + ".2.log"))

    def test_mode_2_keeps_two_older_days(self):
        b = self.base()
        for name, text in ((".log", "today before the start\n"), (".1.log", "yesterday\n"),
                           (".2.log", "three days ago\n")):
            with open(b + name, "w") as f:
                f.write(text)
        out = self.run_across_midnight(2, quiet=False)
        self.assertEqual(read(b + ".2.log"), "yesterday\n")
        old = read(b + ".1.log")
        # The start on the same day appended to the current log.
        self.assertTrue(old.startswith("today before the start\n"), old)
        self.assertIn("[main][i]ZELT Feeder/Decoder", old)
        self.assertNotIn("Time jumped", old)
        cur = read(b + ".log")
        self.assertIn(JUMP_LINE, cur.splitlines()[0])
        # The console saw every line too, stamped the same way.
        self.check_stamped(out)
        self.assertIn(JUMP_LINE, out)
        self.assertIn("[main][i]Terminated successfully", out)

    def test_mode_0_stamps_and_echoes_without_log_files(self):
        s = self.start(["--log-base=" + self.base(), "--logmode=0"])
        s.wait_for("[main][i]Version: 1.0.16-5/generic")
        out = self.stop(s)
        self.check_stamped(out)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("zf")], [])

    def test_raw_stdout_prints_unstamped(self):
        s = self.start(["--log-base=" + self.base(), "--logmode=1", "--raw-stdout"])
        s.wait_for("[main][i]Version")
        out = self.stop(s)
        self.assertTrue(out.startswith("[main][i]ZELT Feeder/Decoder"), out)
        self.assertFalse(os.path.exists(self.base() + ".log"))

    def test_log_path_names_the_files_zeltfeed(self):
        logdir = os.path.join(self.dir, "logs")
        os.mkdir(logdir)
        s = self.start(["--logpath=" + logdir, "--logmode=1", "--quiet"])
        self.wait_in_file(os.path.join(logdir, "zeltfeed.log"), "[main][i]Version")
        self.assertEqual(self.stop(s), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
