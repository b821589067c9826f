#!/usr/bin/env python3
"""End-to-end tests of the restart by re-execution after a wall-clock step.
The step is simulated inside the station through a test-only environment
variable; the system clock is never touched."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zfproc import BIN, WAIT, StationTest, fd_cloexec, fd_targets  # noqa: E402


class Restart(StationTest):
    def restart_after_step(self, exe=None, extra_env=None):
        env = {"ZF_TEST_WALL_STEP_S": "200"}
        env.update(extra_env or {})
        # --sleep holds the re-executed process before it reopens the monitor
        # file, long enough to read what the first one left there.
        s = self.start(["--sleep=2"], env=env, exe=exe)
        s.wait_for("Built on")
        first_fds = fd_targets(s.proc.pid)
        first_cloexec = fd_cloexec(s.proc.pid)
        s.wait_for("[time][w]Time jumped forward by 200.00s, restarting")
        s.wait_for("[main][i]Terminated successfully, restarting")
        reason = None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and reason is None:
            try:
                with open(self.mon) as f:
                    for line in f:
                        if line.startswith("termination_reason="):
                            reason = line.rstrip("\n").split("=", 1)[1]
            except OSError:
                pass
            time.sleep(0.02)
        self.assertEqual(reason, "max time jump exceeded")
        # The same process, a fresh image: the banner comes again.
        s.wait_for("ZELT Feeder/Decoder [0x02117000]")
        s.wait_for("Built on")
        with open(self.pid) as f:
            self.assertEqual(f.read(), str(s.proc.pid))
        # Nothing the first image held is open in the second: every
        # descriptor is close-on-exec. (Every eventfd links to the same
        # anonymous inode, so the new image's own look like the old ones:
        # those are judged by their flag in the first image.)
        leaked = set(fd_targets(s.proc.pid).values()) & set(
            t for t in first_fds.values() if not t.startswith("/") and not t.startswith("anon_inode:"))
        self.assertEqual(leaked, set(), (fd_targets(s.proc.pid), first_fds))
        inherited = [n for n, t in first_fds.items() if t.startswith("anon_inode:") and not first_cloexec.get(n)]
        self.assertEqual(inherited, [], (first_fds, first_cloexec))
        # The step happens once: the restarted process keeps running.
        time.sleep(2.5)
        self.assertIsNone(s.proc.poll())
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.count("Terminated successfully, restarting"), 1, out)
        self.assertTrue(out.endswith("[main][i]Terminated successfully\n"), out)

    def test_wall_clock_step_of_200s_restarts_by_re_execution(self):
        self.restart_after_step()

    def test_restart_finds_the_program_when_started_through_path(self):
        bindir = os.path.dirname(os.path.abspath(BIN))
        self.restart_after_step(exe="zeltfeed",
                                extra_env={"PATH": bindir + ":" + os.environ.get("PATH", "")})

    def test_ignore_time_jumps_only_resynchronises(self):
        s = self.start(["--ignore-time-jumps"], env={"ZF_TEST_WALL_STEP_S": "200"})
        s.wait_for("[time][w]Time jumped forward by 200.00s, resynchronizing")
        time.sleep(2.5)
        self.assertIsNone(s.proc.poll())
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 0, out)
        self.assertNotIn("restarting", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
