#!/usr/bin/env python3
"""End to end: the real zeltfeed binary keeps its corrected clock from a fake
NTP server on 127.0.0.1.

1. With the fake server running 1800.5 s ahead, zeltfeed (all six NTP host
   settings pointing at it) prints "Time synchronized correctly", publishes
   the timing_* keys in its monitor file, and its corrected clock carries
   the offset (timing_time_last_success is the server's time).
2. With the fake server silent, the attempt fails in bounded time with
   "[time][e]Failed to synchronize time", and a stop request during the
   next measurement ends the process promptly.

A station that prints no time synchronisation line at all fails the test.
"""

import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

SANITIZE = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")
SLOW = 3 if SANITIZE else 1
SOURCE_DIR = os.environ.get("ZF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("ZF_BIN", os.path.join(os.environ.get("ZF_BINARY_DIR", "build"), "zeltfeed"))
FAKE_NTP = os.path.join(SOURCE_DIR, "tools", "peers", "fake_ntp.py")
KEY = "A1B2C3D4E5F60718"
OFFSET = 1800.5

SYNCED = "[time][i]Time synchronized correctly, offset "
FAILED = "[time][e]Failed to synchronize time"
VIA_NTP = "[time][i]Synchronizing time via NTP"
# Seconds to wait for the first time synchronisation line before deciding
# that the binary does not synchronise at all.
NO_SYNC_AFTER = 15 * SLOW
# With every server silent, one measurement is three passes of six queries
# that each wait 1.5 s for an answer: the failure comes 27 s after the
# measurement began, after exactly 18 requests.
SILENT_FAILURE_S = 3 * 6 * 1.5
SILENT_REQUESTS = 3 * 6
# A stop request is seen within one 250 ms poll slice of the query's wait;
# the rest is the station's ordinary shutdown.
STOP_SEEN_S = 0.25
# Margins over the claimed times for a loaded machine, larger in the
# sanitizer build; the failure may come up to EARLY_S sooner than claimed
# because the test sees the start line a little after it was printed.
MARGIN_S = 6.0 if SANITIZE else 3.0
STOP_MARGIN_S = 3.0 if SANITIZE else 1.0
EARLY_S = 0.5


def fail(why, lines=()):
    print("FAILED: " + why)
    for line in list(lines)[-40:]:
        print("  | " + line)
    sys.exit(1)


class FakeNtp:
    def __init__(self, tmp, name, *args):
        self.port_file = os.path.join(tmp, name + ".port")
        self.count_file = os.path.join(tmp, name + ".count")
        self.proc = subprocess.Popen(
            [sys.executable, FAKE_NTP, "--port-file", self.port_file, "--count-file",
             self.count_file, "--lifetime", str(240 * SLOW)] + list(args),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                fail("fake_ntp.py did not start")
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read().strip())

    def requests(self):
        try:
            with open(self.count_file) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Station:
    def __init__(self, tmp, name, ntp_port):
        self.monitor_file = os.path.join(tmp, name + "-decoder.txt")
        args = [BIN, "--zeltkey=" + KEY, "--raw-stdout", "--dns-mode=ping",
                "--config-file=" + os.path.join(tmp, name + ".ini"),
                "--monitor-file=" + self.monitor_file,
                "--httpd=no", "--bs=no", "--raw=no", "--mpx=no",
                "--time-server=127.0.0.1", "--time-server-port=9"]
        args += ["--ntp-host-%d=127.0.0.1:%d" % (i, ntp_port) for i in range(1, 7)]
        self.lines = []
        self.q = queue.Queue()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=tmp)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            self.q.put(line)
        self.q.put(None)

    def wait_for(self, predicate, timeout):
        """The first line satisfying predicate, None on time-out or exit."""
        for line in self.lines:
            if predicate(line):
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.q.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            if line is None:
                return None
            if predicate(line):
                return line

    def wait_for_measurement(self):
        """Waits for the start of the first measurement; fails without one."""
        got = self.wait_for(lambda l: VIA_NTP in l, NO_SYNC_AFTER)
        if got is None:
            status = self.proc.poll()
            self.stop()
            fail("zeltfeed printed no '%s' line within %d s (exit status %s)"
                 % (VIA_NTP.strip(), NO_SYNC_AFTER, status), self.lines)

    def monitor(self):
        try:
            with open(self.monitor_file) as f:
                text = f.read()
        except OSError:
            return {}
        out = {}
        for line in text.splitlines():
            k, sep, v = line.partition("=")
            if sep:
                out[k] = v
        return out

    def stop(self, timeout=30):
        """SIGTERM; seconds until the process ended (None if it had to be killed)."""
        if self.proc.poll() is not None:
            return 0.0
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
            return time.monotonic() - t0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def near_offset(text):
    """An offset text ("+1800.4997") close to the fake server's offset."""
    try:
        return text[0] == "+" and abs(float(text[1:]) - OFFSET) < 0.3
    except (ValueError, IndexError):
        return False


def synchronises_from_fake_server(tmp):
    ntp = FakeNtp(tmp, "good", "--offset", str(OFFSET))
    st = Station(tmp, "good", ntp.port)
    try:
        st.wait_for_measurement()
        t_before = time.time()
        line = st.wait_for(lambda l: SYNCED in l, 60 * SLOW)
        t_after = time.time()
        if line is None:
            fail("no '%s' line" % SYNCED.strip(), st.lines)
        if not near_offset(line.split(" offset ", 1)[1].split(" ")[0]):
            fail("unexpected offset text: " + line, st.lines)
        if ntp.requests() < 12:
            fail("the fake NTP server saw only %d requests" % ntp.requests(), st.lines)

        # The supervision loop writes the monitor file a few passes later.
        keys = {}
        deadline = time.monotonic() + 60 * SLOW
        while time.monotonic() < deadline:
            keys = st.monitor()
            if keys.get("timing_last_result") == "success":
                break
            time.sleep(0.5)
        expected = {"timing_last_result": "success", "timing_source": "NTP",
                    "timing_is_valid": "1"}
        for k, v in expected.items():
            if keys.get(k) != v:
                fail("monitor key %s=%r, expected %r (keys: %r)" % (k, keys.get(k), v, keys), st.lines)
        for k in ("timing_time_last_attempt", "timing_time_last_success",
                  "timing_time_since_last_success", "timing_last_offset", "timing_last_drift"):
            if k not in keys:
                fail("monitor key %s missing" % k, st.lines)
        if not near_offset(keys["timing_last_offset"]):
            fail("timing_last_offset=" + keys["timing_last_offset"], st.lines)
        # The corrected clock carries the offset: the success time stamp is
        # the server's time, half an hour ahead of this machine's clock.
        last = int(keys["timing_time_last_success"])
        lo, hi = int(t_before - 5 + OFFSET) - 5, int(t_after + OFFSET) + 5
        if not lo <= last <= hi:
            fail("timing_time_last_success=%d not within %d..%d" % (last, lo, hi), st.lines)
        print("synchronised: %s; keys %s" % (line, {k: v for k, v in keys.items() if k.startswith("timing_")}))
    finally:
        st.stop()
        ntp.stop()


def silent_servers_fail_in_bounded_time(tmp):
    ntp = FakeNtp(tmp, "silent", "--silent")
    st = Station(tmp, "silent", ntp.port)
    try:
        st.wait_for_measurement()
        t0 = time.monotonic()
        line = st.wait_for(lambda l: FAILED in l, SILENT_FAILURE_S + MARGIN_S)
        took = time.monotonic() - t0
        requests = ntp.requests()
        if line is None:
            fail("no '%s' line within %.1f s with every NTP server silent"
                 % (FAILED, SILENT_FAILURE_S + MARGIN_S), st.lines)
        print("silent servers: failed after %.1f s (claim %.1f s, margin %.1f s), %d requests"
              % (took, SILENT_FAILURE_S, MARGIN_S, requests))
        if took < SILENT_FAILURE_S - EARLY_S:
            fail("the measurement failed after %.1f s, before its %d queries could time out"
                 % (took, SILENT_REQUESTS), st.lines)
        if requests != SILENT_REQUESTS:
            fail("%d queries in one measurement, expected %d" % (requests, SILENT_REQUESTS), st.lines)
        if any(SYNCED in l for l in st.lines):
            fail("synchronised against a silent server", st.lines)
        # The next attempt waits a little (retry back-off), then measures
        # again; a stop request in the middle of it is honoured at once,
        # not after the remaining queries.
        attempts = [0]

        def second_attempt(l):
            if VIA_NTP in l:
                attempts[0] += 1
            return attempts[0] >= 2
        if st.wait_for(second_attempt, 40 * SLOW) is None:
            fail("no second NTP attempt", st.lines)
        time.sleep(1)
    finally:
        stopped = st.stop(timeout=30 * SLOW)
        ntp.stop()
    if stopped is None or stopped > STOP_SEEN_S + STOP_MARGIN_S:
        fail("zeltfeed did not stop within %.2f s after SIGTERM during a measurement (%s)"
             % (STOP_SEEN_S + STOP_MARGIN_S, stopped), st.lines)
    print("stopped %.2f s after SIGTERM during a measurement (claim %.2f s, margin %.1f s)"
          % (stopped, STOP_SEEN_S, STOP_MARGIN_S))


def main():
    if not os.path.exists(BIN):
        fail("no zeltfeed binary at " + BIN)
    with tempfile.TemporaryDirectory(prefix="zf-ntp-e2e-") as tmp:
        synchronises_from_fake_server(tmp)
        silent_servers_fail_in_bounded_time(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
