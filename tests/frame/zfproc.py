"""Helpers of the process end-to-end tests: a station whose output is read
line by line, and a fixture with its own files."""

import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("ZF_BIN", os.path.join(os.path.dirname(__file__), "../../build/zeltfeed"))
SLOW = os.environ.get("ZF_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
WAIT = 60 if SLOW else 30
# The build's ZF_TEST_HOOKS: whether the binary honours the ZF_TEST_*
# environment hooks.
TEST_HOOKS = os.environ.get("ZF_TEST_HOOKS", "1") in ("1", "ON", "TRUE", "true")
KEY = "A1B2C3D4E5F60718"
SOURCE_DIR = os.environ.get("ZF_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FAKE_NTP = os.path.join(SOURCE_DIR, "tools", "peers", "fake_ntp.py")
# The log capture stamps every line it echoes: "YYYY-MM-DD HH:MM:SS | ".
LOG_STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})? \| ", re.M)


def unstamp(text):
    """The output as the station printed it, without the log stamps."""
    return LOG_STAMP.sub("", text)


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

    def finish(self, timeout=WAIT, stamped=False):
        rc = self.proc.wait(timeout=timeout)
        while True:
            try:
                line = self.lines.get(timeout=2)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        out = "".join(self.seen)
        return rc, (out if stamped else unstamp(out))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        if not self.reader.is_alive():
            self.proc.stdout.close()


def run(args, env=None):
    # The start-up DNS check stays at home too (a lone --version stays alone;
    # a test's own value comes first and wins).
    if args != ["--version"]:
        args = list(args) + ["--dns-verify-host=127.0.0.1"]
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([BIN] + args, capture_output=True, timeout=WAIT, env=e)
    return (p.returncode, unstamp(p.stdout.decode("utf-8", "replace")),
            unstamp(p.stderr.decode("utf-8", "replace")))


def fd_cloexec(pid):
    """Whether each descriptor above the standard three is close-on-exec."""
    d = "/proc/%d/fdinfo" % pid
    out = {}
    for n in os.listdir(d):
        if int(n) <= 2:
            continue
        try:
            with open(os.path.join(d, n)) as f:
                for line in f:
                    if line.startswith("flags:"):
                        out[int(n)] = bool(int(line.split()[1], 8) & os.O_CLOEXEC)
        except OSError:
            pass
    return out


def fd_targets(pid):
    """What each descriptor above the standard three of a process refers to."""
    d = "/proc/%d/fd" % pid
    out = {}
    for n in os.listdir(d):
        if int(n) <= 2:
            continue
        try:
            out[int(n)] = os.readlink(os.path.join(d, n))
        except OSError:
            pass
    return out


class StationTest(unittest.TestCase):
    """A temporary directory with the station's files, stations killed at the end."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zf_process_")
        self.cfg = os.path.join(self.dir, "zeltfeed.ini")
        self.mon = os.path.join(self.dir, "decoder.txt")
        self.pid = os.path.join(self.dir, "zeltfeed.pid")
        self.stations = []
        self.ntp = None
        self.ntp_port = None

    def tearDown(self):
        for s in self.stations:
            s.kill()
        if self.ntp is not None:
            self.ntp.terminate()
            self.ntp.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def local_time_source(self):
        """A fake NTP server on 127.0.0.1, so the station's clock
        synchronises at once and nothing leaves the machine."""
        if self.ntp_port is None:
            port_file = os.path.join(self.dir, "ntp.port")
            self.ntp = subprocess.Popen([sys.executable, FAKE_NTP, "--port-file", port_file,
                                         "--lifetime", "600"], stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and self.ntp_port is None:
                try:
                    with open(port_file) as f:
                        self.ntp_port = int(f.read().strip())
                except (OSError, ValueError):
                    time.sleep(0.05)
            if self.ntp_port is None:
                raise AssertionError("the fake NTP server did not start")
        return ["--ntp-host-%d=127.0.0.1:%d" % (i, self.ntp_port) for i in range(1, 7)]

    def local_args(self):
        # Every service host is local; nothing but the fake NTP answers. No
        # feed listens, so nothing depends on what else holds the feeds'
        # well-known ports.
        return ["--config-file=" + self.cfg, "--monitor-file=" + self.mon,
                "--write-pid=" + self.pid, "--dns-verify-host=127.0.0.1", "--httpd=no", "--bs=no",
                "--time-server=127.0.0.1", "--time-server-port=9"] + self.local_time_source()

    def start(self, extra, env=None, exe=None, key=True):
        hooks = sorted(k for k in (env or {}) if k.startswith("ZF_TEST_"))
        if hooks and not TEST_HOOKS:
            self.fail("%s needs a station built with the test hooks (configure with -DZF_TEST_HOOKS=ON; "
                      "make test does)" % ", ".join(hooks))
        args = (["--zeltkey=" + KEY] if key else []) + self.local_args()
        s = Station(args + extra, env, exe)
        self.stations.append(s)
        return s
