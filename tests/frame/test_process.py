#!/usr/bin/env python3
"""End-to-end tests of the process life of build/zeltfeed: version, usage,
short key, pid file, stop on SIGTERM, forced exit on a second SIGTERM, and
restart by re-execution after a wall-clock step (simulated through a
test-only environment variable; the system clock is never touched)."""

import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("ZF_BIN", os.path.join(os.path.dirname(__file__), "../../build/zeltfeed"))
SLOW = os.environ.get("ZF_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
WAIT = 60 if SLOW else 30
KEY = "A1B2C3D4E5F60718"


class Station:
    """A running zeltfeed whose output is read line by line."""

    def __init__(self, args, env=None, exe=None):
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen([exe or BIN] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=e)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace"))
        self.lines.put(None)

    def wait_for(self, text, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                break
            self.seen.append(line)
            if text in line:
                return line
        raise AssertionError("no line with %r; got:\n%s" % (text, "".join(self.seen)))

    def finish(self, timeout=WAIT):
        rc = self.proc.wait(timeout=timeout)
        while True:
            try:
                line = self.lines.get(timeout=2)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        return rc, "".join(self.seen)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        if not self.reader.is_alive():
            self.proc.stdout.close()


def run(args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([BIN] + args, capture_output=True, timeout=WAIT, env=e)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def fd_targets(pid):
    d = "/proc/%d/fd" % pid
    out = []
    for n in os.listdir(d):
        try:
            out.append(os.readlink(os.path.join(d, n)))
        except OSError:
            pass
    return sorted(out)


class ProcessLife(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zf_process_")
        self.cfg = os.path.join(self.dir, "zeltfeed.ini")
        self.mon = os.path.join(self.dir, "decoder.txt")
        self.pid = os.path.join(self.dir, "zeltfeed.pid")
        self.stations = []

    def tearDown(self):
        for s in self.stations:
            s.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, extra, env=None, exe=None):
        s = Station(["--zeltkey=" + KEY, "--config-file=" + self.cfg, "--monitor-file=" + self.mon,
                     "--write-pid=" + self.pid] + extra, env, exe)
        self.stations.append(s)
        return s

    def test_version_alone_and_with_a_broken_configuration(self):
        rc, out, _ = run(["--version"])
        self.assertEqual((rc, out), (0, "1.0.16-5\n"))
        with open(self.cfg, "wb") as f:
            f.write(bytes(range(256)) * 64)
        rc, out, _ = run(["--config-file=" + self.cfg, "--version"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("\n1.0.16-5\n"), out)

    def test_without_a_key_prints_the_usage_and_exits_0(self):
        rc, out, err = run(["--config-file=" + self.cfg])
        self.assertEqual(rc, 0)
        self.assertIn("\nZELT Feeder/Decoder usage:\n", out)
        self.assertIn(" --zeltkey=A1B2C3D4E5F60718| Start feeding process manually\n", out)
        self.assertIn(" --version                 | Show binary version number\n", out)
        self.assertIn("libcommon read_config failed - " + self.cfg, err)
        rc, out, _ = run(["--config-file=" + self.cfg, "--zeltkey=" + KEY, "--help"])
        self.assertEqual(rc, 0)
        self.assertIn("ZELT Feeder/Decoder usage:", out)

    def test_key_from_the_file_counts(self):
        with open(self.cfg, "w") as f:
            f.write('zeltkey="%s"\r\n' % KEY)
        s = Station(["--config-file=" + self.cfg, "--monitor-file=" + self.mon])
        self.stations.append(s)
        s.wait_for("ZELT Feeder/Decoder [0x02117000]")
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 0, out)
        self.assertNotIn("usage", out)

    def test_short_key_on_the_command_line_exits_255(self):
        rc, out, _ = run(["--config-file=" + self.cfg, "--zeltkey=abc"])
        self.assertEqual(rc, 255)
        self.assertTrue(out.endswith("zeltfeed --zeltkey=A1B2C3D4E5F60718\n\n"), out)

    def test_options_without_values_and_long_values_are_harmless(self):
        rc, out, _ = run(["--config-file", "--zeltkey", "--monitor-file=", "--write-pid", "--sleep=",
                          "--sleep=" + "9" * 5000, "--dns-mode=" + "p" * 100000,
                          "--config-file=" + os.path.join(self.dir, "x" * 200)])
        self.assertEqual(rc, 255, out)  # bare --zeltkey with no key is a short key

    def test_absurd_start_delay_waits_without_overflow(self):
        s = self.start(["--sleep=" + "9" * 5000])
        time.sleep(1.0)
        self.assertIsNone(s.proc.poll())
        s.proc.send_signal(signal.SIGTERM)  # no handlers yet: the default action
        rc, out = s.finish()
        self.assertEqual(rc, -signal.SIGTERM, out)

    def test_banner_pid_file_and_stop_on_sigterm(self):
        s = self.start([])
        s.wait_for("[main][i]ZELT Feeder/Decoder [0x02117000]")
        s.wait_for("[main][i]Version: 1.0.16-5/generic")
        s.wait_for("[main][i]Built on 20151210-0641 (r:df18-ce02108.git/Linux/armv7l)")
        with open(self.pid) as f:
            self.assertEqual(f.read(), str(s.proc.pid))
        # Every descriptor the process holds besides the standard ones is its own.
        for t in fd_targets(s.proc.pid):
            self.assertFalse(t.startswith("socket:"), t)
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 0, out)
        self.assertIn("[main][i]Terminating on user request\n", out)
        self.assertIn("[main][i]Terminating worker threads\n", out)
        self.assertTrue(out.endswith("[main][i]Terminated successfully\n"), out)

    def test_second_sigterm_while_stopping_exits_245(self):
        s = self.start([], env={"ZF_TEST_SLOW_STOP_MS": "20000"})
        s.wait_for("Built on")
        time.sleep(0.3)
        s.proc.send_signal(signal.SIGTERM)
        s.wait_for("Terminating worker threads")
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 245, out)
        self.assertIn("[main][i]Forcing process termination\n", out)

    def restart_after_step(self, exe=None, extra_env=None):
        env = {"ZF_TEST_WALL_STEP_S": "200"}
        env.update(extra_env or {})
        # --sleep holds the re-executed process before it reopens the monitor
        # file, long enough to read what the first one left there.
        s = self.start(["--sleep=2"], env=env, exe=exe)
        s.wait_for("Built on")
        first_fds = fd_targets(s.proc.pid)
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
        time.sleep(0.5)
        # Nothing of the first image leaked across exec.
        self.assertEqual(len(fd_targets(s.proc.pid)), len(first_fds),
                         (fd_targets(s.proc.pid), first_fds))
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
