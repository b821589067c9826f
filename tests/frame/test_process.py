#!/usr/bin/env python3
"""End-to-end tests of the process life of build/zeltfeed: version, usage,
short key, pid file, stop on SIGTERM and the forced exit on a second one."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zfproc import KEY, StationTest, run  # noqa: E402


class ProcessLife(StationTest):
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
        self.assertFalse(os.path.exists(self.cfg))
        self.assertNotIn("read_config", err + out)  # no file is no failure
        rc, out, _ = run(["--config-file=" + self.cfg, "--zeltkey=" + KEY, "--help"])
        self.assertEqual(rc, 0)
        self.assertIn("ZELT Feeder/Decoder usage:", out)

    def test_key_from_the_file_counts(self):
        with open(self.cfg, "w") as f:
            f.write('zeltkey="%s"\r\n' % KEY)
        s = self.start([], key=False)
        s.wait_for("ZELT Feeder/Decoder [0x02117000]")
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 0, out)
        self.assertNotIn("usage", out)

    def test_short_key_on_the_command_line_exits_255(self):
        rc, out, _ = run(["--config-file=" + self.cfg, "--zeltkey=abc"])
        self.assertEqual(rc, 255)
        self.assertTrue(out.endswith("zeltfeed --zeltkey=A1B2C3D4E5F60718\n\n"), out)
        # The missing configuration file is reported before the usage line.
        warning = "[main][w]Config file %s does not exist!\n" % self.cfg
        self.assertIn(warning, out)
        self.assertLess(out.index(warning), out.index("zeltfeed --zeltkey=A1B2C3D4E5F60718\n\n"), out)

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
        s.proc.send_signal(signal.SIGTERM)
        rc, out = s.finish()
        self.assertEqual(rc, 0, out)
        self.assertIn("[main][i]Terminating on user request\n", out)
        self.assertIn("[main][i]Terminating worker threads\n", out)
        self.assertTrue(out.endswith("[main][i]Terminated successfully\n"), out)

    def signal_twice_while_stopping(self, sig):
        """Sends sig, and once more while the workers are being stopped."""
        s = self.start([], env={"ZF_TEST_SLOW_STOP_MS": "20000"})
        s.wait_for("Built on")
        time.sleep(0.3)
        s.proc.send_signal(sig)
        s.wait_for("Terminating worker threads")
        s.proc.send_signal(sig)
        return s.finish()

    def test_second_sigterm_while_stopping_exits_245(self):
        rc, out = self.signal_twice_while_stopping(signal.SIGTERM)
        self.assertEqual(rc, 245, out)
        self.assertIn("[main][i]Forcing process termination\n", out)

    def test_second_ctrl_c_while_stopping_dies_by_the_signal(self):
        rc, out = self.signal_twice_while_stopping(signal.SIGINT)
        # The first one restored the default action: no 245, no message.
        self.assertEqual(rc, -signal.SIGINT, out)
        self.assertNotIn("Forcing process termination", out)



if __name__ == "__main__":
    unittest.main(verbosity=2)
