"""Helpers of the process end-to-end tests: a station whose output is read
line by line, and a fixture with its own files."""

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


class StationTest(unittest.TestCase):
    """A temporary directory with the station's files, stations killed at the end."""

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
