"""The real station binary for end-to-end tests, and the peers most of them
need: a local NTP server and a Beast server. Everything stays on 127.0.0.1.

    Station(args, workdir, ntp_port=None)
                    starts build/zeltfeed with a test key, files in workdir,
                    every service host and NTP host on 127.0.0.1 (the NTP
                    hosts at ntp_port, else at a closed port), and collects
                    its output line by line
    FakeNtp(workdir) a local NTP server in step with this machine, so that
                    start-up's clock synchronisation succeeds at once
    BeastServer(data)
                    serves a byte stream to every client, paced, looping
    check(cond, what, station=None)
                    prints "ok: what", or "FAIL: what" with the station's
                    last lines and ends the test with status 1

Standard library only.
"""

import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import zfpeers

BIN = os.environ.get("ZF_BIN", os.path.join(zfpeers.binary_dir(), "zeltfeed"))
FAKE_NTP = os.path.join(zfpeers.source_dir(), "tools", "peers", "fake_ntp.py")
SANITIZED = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")
TEST_KEY = "TESTKEY123456789"
# Every host setting of the service: a test points them all home.
SERVICE_HOSTS = ("time-server", "net-host", "config-host", "stats-host", "mlat-server", "signup-host",
                 "flarm-db-host", "dns-verify-host")
CLOSED_PORT = 9  # nothing listens there: an attempt fails at once
# The log capture stamps every line it echoes: "YYYY-MM-DD HH:MM:SS | ".
LOG_STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})? \| ")


def local_options(workdir, ntp_port=None):
    """The options that keep a station's files in workdir and its traffic on
    127.0.0.1."""
    args = ["--zeltkey=" + TEST_KEY, "--config-file=" + os.path.join(workdir, "none.ini"),
            "--monitor-file=" + os.path.join(workdir, "monitor.txt"), "--httpd=no",
            "--write-pid=" + os.path.join(workdir, "pid"), "--dns-mode=ping", "--bind-interface=127.0.0.1",
            "--lpmap-file=" + os.path.join(workdir, "lpmap.bin"),
            "--stats-file=" + os.path.join(workdir, "stats.bin"),
            "--time-server-port=%d" % CLOSED_PORT]
    args += ["--%s=127.0.0.1" % key for key in SERVICE_HOSTS]
    args += ["--ntp-host-%d=127.0.0.1:%d" % (i, ntp_port or CLOSED_PORT) for i in range(1, 7)]
    return args


def check(cond, what, station=None):
    if not cond:
        print("FAIL:", what)
        if station:
            print(station.tail())
        sys.exit(1)
    print("ok:", what)


class Station:
    """The real binary with its standard output (and error) collected."""

    def __init__(self, args, workdir, ntp_port=None):
        self._launch([BIN] + local_options(workdir, ntp_port) + args, workdir)

    def _launch(self, argv, workdir, user=None):
        """Starts argv in workdir and collects its output (subclasses that
        build their own command line start it here); with user (a name),
        as that user and its group alone (needs root)."""
        as_user = {} if user is None else {"user": user, "group": pwd.getpwnam(user).pw_gid, "extra_groups": []}
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True, bufsize=1, cwd=workdir,
                                     errors="replace", **as_user)
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                # Lines as the station printed them, without the log stamp.
                self.lines.append(LOG_STAMP.sub("", line.rstrip("\n"), count=1))

    def count(self, text):
        """Lines that contain text."""
        with self.lock:
            return sum(1 for l in self.lines if text in l)

    def count_re(self, pattern):
        """Lines in which the regular expression matches."""
        rx = re.compile(pattern)
        with self.lock:
            return sum(1 for l in self.lines if rx.search(l))

    def wait_for(self, text, at_least=1, timeout=30.0):
        return zfpeers.wait_until(lambda: self.count(text) >= at_least, timeout)

    def wait_for_re(self, pattern, at_least=1, timeout=30.0):
        return zfpeers.wait_until(lambda: self.count_re(pattern) >= at_least, timeout)

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def wait(self, timeout):
        """Waits for the station to end by itself; its status, or None."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.thread.join(5)
        return status

    def terminate(self, timeout=30.0):
        """Sends SIGTERM and waits for the station to end; its status (None
        if it did not end in time) and the seconds it took."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        status = self.wait(timeout)
        return status, time.monotonic() - t0

    def stop(self, grace=20.0):
        status = zfpeers.stop_process(self.proc, grace=grace)
        self.thread.join(5)
        return status

    def tail(self, n=40):
        with self.lock:
            return "\n".join(self.lines[-n:])


class FakeNtp:
    """tools/peers/fake_ntp.py on a port of its own choosing."""

    def __init__(self, workdir, lifetime=600):
        port_file = os.path.join(workdir, "ntp.port")
        self.proc = subprocess.Popen([sys.executable, FAKE_NTP, "--port-file", port_file,
                                      "--lifetime", str(lifetime)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        ready = zfpeers.wait_until(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 20)
        if not ready:
            zfpeers.stop_process(self.proc)
            check(False, "fake NTP server started")
        with open(port_file) as f:
            self.port = int(f.read().strip())

    def stop(self):
        zfpeers.stop_process(self.proc)


class BeastServer:
    """Serves a byte stream to every client in chunks with a pause between
    them, looping the data, until stopped (which closes every client)."""

    def __init__(self, data, port=0, chunk=2048, pause=0.01):
        self.data, self.chunk, self.pause = data, chunk, pause
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.clients = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                c, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.clients.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        pos = 0
        try:
            while not self.stopping.is_set():
                if self.data:
                    c.sendall(self.data[pos:pos + self.chunk])
                    pos = (pos + self.chunk) % len(self.data)
                time.sleep(self.pause)
        except OSError:
            pass

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.listener.close()
        for c in self.clients:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
