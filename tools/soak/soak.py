#!/usr/bin/env python3
"""Long-run check of the station: generator traffic at a steady frame rate,
faults injected in turn, and the process's resident memory, descriptors and
threads sampled at a fixed interval. Fails when any of the three grows, when
the station stops serving its feeds, or when it does not stop cleanly.

    soak.py --duration S [--rate F] [--sample-every S] [--fault-every S]
            [--workdir DIR] [--csv FILE]

Faults, one every --fault-every seconds, in turn:
  receiver-drop   the generator goes away for a few seconds and comes back;
                  the station must reconnect (rx_connected=1 again)
  client-storm    many clients connect to every local feed at once, half of
                  them never read, then all of them go
  clock-step      (always on, with the same period) the station's wall clock
                  steps forward and back again through the test hook of
                  builds with test hooks
  web-requests    a burst of requests for the web interface's pages; at
                  least one must be answered
  service-drop    the feed service closes every session and is gone for a
                  while, then comes back on the same port knowing no
                  session; the station must log in again
                  (feed_status=connected) and upload to it

Everything talks to 127.0.0.1. Standard library only. The station binary is
ZF_BIN (default build/zeltfeed), the generator ZF_BINARY_DIR/zeltsim.
"""

import argparse
import csv
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import zfpeers  # noqa: E402
from zfstation import BIN, FakeNtp, local_options  # noqa: E402
import beast_server  # noqa: E402
from fake_service import FakeConfigService, FeedService, config_answer  # noqa: E402

ZELTSIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
AIRCRAFT = 400
CALIBRATION_S = 10
RECEIVER_GONE_S = 5
# The reader tries again every 5 s; a try that finds the generator not yet
# listening costs one more round. Claim 10 s after the generator is back,
# plus 10 s of margin for a loaded machine.
RECONNECT_LIMIT_S = 20
STORM_CLIENTS_PER_PORT = 40
STORM_HOLD_S = 3
STORM_CONNECT_TIMEOUT_S = 0.5
SERVICE_GONE_S = 10
# The feed thread's waits between attempts grow with each quick failure up
# to 90 s; the one running when the service comes back may be that long.
# Claim 90 s plus 10 s of margin for the configuration download and login.
SERVICE_BACK_LIMIT_S = 100
SERVICE_KEEP = 2000             # events the fake service remembers
CLOCK_STEP_S = 5                # below the 120 s restart limit: a resync, no restart
WARMUP_SAMPLES = 1              # the first sample is taken before the tables fill
# Growth limits: the end of the run (minimum over its last third, so that a
# fault in progress does not count) against the start (maximum over the
# first third after warm-up), plus these margins.
RSS_MARGIN_KB = 4096
RSS_MARGIN_FRACTION = 0.10
FD_MARGIN = 2
THREAD_MARGIN = 2
STOP_GRACE_S = 20
PLOT_ROWS = 8


def log(msg):
    print("[soak %s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def calibrate_rate(target, workdir):
    """The generator's --rate factor that gives `target` frames per second
    with AIRCRAFT aircraft."""
    out = os.path.join(workdir, "calibrate.beast")
    subprocess.run([ZELTSIM, "--quiet", "--aircraft", str(AIRCRAFT), "--duration", str(CALIBRATION_S),
                    "--seed", "7", "--beast-out", out], check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        per_s = len(beast_server.beast_frames(f.read())) / CALIBRATION_S
    os.unlink(out)
    return target / per_s, per_s


class Generator:
    """zeltsim serving live Beast traffic on a fixed port."""

    def __init__(self, port, rate):
        self.port, self.rate, self.proc = port, rate, None

    def start(self):
        self.proc = subprocess.Popen([ZELTSIM, "--quiet", "--aircraft", str(AIRCRAFT), "--seed", "7",
                                      "--rate", "%.4f" % self.rate, "--beast-listen", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)

    def stop(self):
        if self.proc:
            zfpeers.stop_process(self.proc)
            self.proc = None


class Reader(threading.Thread):
    """A well-behaved client of a local feed that counts what it receives and
    reconnects when the station drops it."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.bytes, self.stopping = port, 0, threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.settimeout(1)
                    while not self.stopping.is_set():
                        try:
                            data = s.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        self.bytes += len(data)
            except OSError:
                pass
            time.sleep(0.5)


class Service:
    """The feed service the station uploads to: a packet server that can be
    dropped and brought back on the same port, and a configuration endpoint
    that points the station at it for the whole run."""

    def __init__(self):
        self.feed = FeedService({}, keep=SERVICE_KEEP).start()
        self.port = self.feed.port
        # Over TCP a drop ends the session at once. (Over UDP the station
        # learns of a lost service only at its next sync, 60-300 s apart.)
        answer = config_answer({"interval": "2", "protocol": "tcp", "timestamps": "0",
                                "server": "127.0.0.1", "port": str(self.port), "server_alt": []})
        self.config = FakeConfigService([{"kind": "success", "body": answer}]).start()

    def drop(self):
        self.feed.stop()
        self.feed = None

    def back(self):
        self.feed = FeedService({}, keep=SERVICE_KEEP, port=self.port).start()

    def uploads(self):
        feed = self.feed  # the fault thread may be replacing it
        return feed.data_packets if feed else 0

    def logged_in(self):
        """The station logged in to the service as it is now (a session of
        its own, not packets of a session the service no longer knows)."""
        feed = self.feed
        return bool(feed and feed.events("logged_in"))

    def stop(self):
        if self.feed:
            self.feed.stop()
        self.config.stop()


class Station:
    def __init__(self, args, workdir, env, ntp_port):
        # The web interface is on here: the local options' --httpd=no goes.
        options = [o for o in local_options(workdir, ntp_port) if not o.startswith("--httpd=")]
        self.proc = subprocess.Popen([BIN] + options + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=workdir,
                                     env=dict(os.environ, **env), text=True, errors="replace", bufsize=1)
        self.tail, self.lines = deque(maxlen=60), 0
        self.counts = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines += 1
            self.tail.append(line.rstrip("\n"))
            for text in ("Time jumped", "Reader", "connected", "[e]"):
                if text in line:
                    self.counts[text] = self.counts.get(text, 0) + 1

    def sample(self):
        pid = self.proc.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def storm_port(port, counter):
    socks = []
    for _ in range(STORM_CLIENTS_PER_PORT):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=STORM_CONNECT_TIMEOUT_S))
        except OSError:
            pass
    counter.append(len(socks))
    deadline = time.monotonic() + STORM_HOLD_S
    while time.monotonic() < deadline:
        for s in socks[::2]:  # every other client reads, the rest never do
            try:
                s.setblocking(False)
                s.recv(65536)
            except OSError:
                pass
        time.sleep(0.2)
    for s in socks:
        s.close()


def client_storm(ports):
    """Storms every port at once from threads of its own, so that sampling
    goes on meanwhile; returns the threads and the connection counts."""
    counter = []
    threads = [threading.Thread(target=storm_port, args=(p, counter), daemon=True) for p in ports]
    for t in threads:
        t.start()
    return threads, counter


def service_drop(service, monitor, fault_no, failures):
    """Runs beside the sampling: the service goes, comes back, and the
    station must upload to it again."""
    service.drop()
    time.sleep(SERVICE_GONE_S)
    down = zfpeers.monitor_value(monitor, "feed_status")
    service.back()
    t0 = time.monotonic()
    back = zfpeers.wait_until(lambda: zfpeers.monitor_value(monitor, "feed_status") == "connected"
                              and service.logged_in() and service.uploads() > 0, SERVICE_BACK_LIMIT_S, 0.2)
    log("fault %d service-drop: feed_status=%s while gone, uploading again %s"
        % (fault_no, down, "after %.0f s" % (time.monotonic() - t0) if back else "never"))
    if not back:
        failures.append("no upload within %d s after service drop %d" % (SERVICE_BACK_LIMIT_S, fault_no))


WEB_PATHS = ("/", "/monitor.json", "/monitor.txt", "/tracked.html", "/config.json", "/rate.json",
             "/nonexistent")
WEB_ROUNDS = 5


def web_requests(port):
    """(answered, sent): a 404 is an answer too."""
    ok = sent = 0
    for _ in range(WEB_ROUNDS):
        for path in WEB_PATHS:
            sent += 1
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
                    r.read()
                ok += 1
            except urllib.error.HTTPError:
                ok += 1
            except OSError:
                pass
    return ok, sent


def plot(title, values, unit):
    """A small text chart of one series, oldest on the left."""
    lo, hi = min(values), max(values)
    span = (hi - lo) or 1
    lines = ["%s (%s): min %s, max %s" % (title, unit, lo, hi)]
    for row in range(PLOT_ROWS - 1, -1, -1):
        edge = lo + span * row / (PLOT_ROWS - 1)
        cells = "".join("*" if (v - lo) / span * (PLOT_ROWS - 1) >= row - 0.5 else " " for v in values)
        lines.append("%10.0f |%s" % (edge, cells))
    lines.append("%10s +%s" % ("", "-" * len(values)))
    return "\n".join(lines)


def grows(series, margin):
    """(start, end, grew): start is the maximum over the first third after
    warm-up, end the minimum over the last third."""
    s = series[WARMUP_SAMPLES:]
    third = max(1, len(s) // 3)
    start, end = max(s[:third]), min(s[-third:])
    return start, end, end > start + margin


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, required=True, help="seconds")
    ap.add_argument("--rate", type=float, default=5000, help="frames per second (default 5000)")
    ap.add_argument("--sample-every", type=float, default=60, help="seconds (default 60)")
    ap.add_argument("--fault-every", type=float, default=180, help="seconds (default 180)")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--csv", default=None, help="write the samples here")
    a = ap.parse_args()
    if a.duration < 3 * a.sample_every:
        sys.exit("soak: the duration must cover at least three samples")

    with tempfile.TemporaryDirectory(prefix="zf-soak-", dir=a.workdir) as work:
        factor, per_s = calibrate_rate(a.rate, work)
        log("generator: %d aircraft, %.0f frames/s at rate 1, --rate %.3f for %.0f frames/s"
            % (AIRCRAFT, per_s, factor, a.rate))
        rx, bs, raw, mpx, web = (zfpeers.free_port() for _ in range(5))
        gen = Generator(rx, factor)
        gen.start()
        time.sleep(1)
        monitor = os.path.join(work, "monitor.txt")
        args = ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % rx, "--bs=yes", "--bs-port=%d" % bs,
                "--raw=yes", "--raw-port=%d" % raw, "--mpx=yes", "--mpx-port=%d" % mpx,
                "--httpd=yes", "--httpd-port=%d" % web]
        service = Service()
        args += ["--net-port=%d" % service.port]
        env = {"ZF_TEST_WALL_STEP_S": str(CLOCK_STEP_S), "ZF_TEST_WALL_STEP_EVERY_S": str(int(a.fault_every)),
               # the feed configuration comes from the fake service too
               "ZELTAUTHIP": "127.0.0.1", "ZELTAUTHPORT": str(service.config.port)}
        ntp = FakeNtp(work, lifetime=int(a.duration) + 600)
        station = Station(args, work, env, ntp.port)
        readers = [Reader(p) for p in (bs, raw, mpx)]
        for r in readers:
            r.start()
        faults = ["receiver-drop", "client-storm", "service-drop", "web-requests"]
        failures, samples = [], []
        start = time.monotonic()
        next_sample, next_fault, fault_no, storm, service_fault = start, start + a.fault_every / 2, 0, None, None
        try:
            while time.monotonic() - start < a.duration:
                now = time.monotonic()
                if station.proc.poll() is not None:
                    failures.append("the station ended by itself with status %s" % station.proc.returncode)
                    break
                if now >= next_sample:
                    rss, fds, threads = station.sample()
                    samples.append((round(now - start), rss, fds, threads, readers[0].bytes))
                    log("t=%4.0fs rss=%d kB fds=%d threads=%d bs-bytes=%d lines=%d uploads=%d"
                        % (now - start, rss, fds, threads, readers[0].bytes, station.lines, service.uploads()))
                    next_sample += a.sample_every
                if now >= next_fault:
                    kind = faults[fault_no % len(faults)]
                    fault_no += 1
                    if kind == "receiver-drop":
                        gen.stop()
                        time.sleep(RECEIVER_GONE_S)
                        down = zfpeers.monitor_value(monitor, "rx_connected")
                        gen.start()
                        t0 = time.monotonic()
                        back = zfpeers.wait_until(lambda: zfpeers.monitor_value(monitor, "rx_connected") == "1",
                                                  RECONNECT_LIMIT_S, 0.2)
                        log("fault %d receiver-drop: rx_connected=%s while gone, reconnected %s"
                            % (fault_no, down, "after %.0f s" % (time.monotonic() - t0) if back else "never"))
                        if not back:
                            failures.append("no reconnection within %d s after receiver drop %d"
                                            % (RECONNECT_LIMIT_S, fault_no))
                    elif kind == "client-storm":
                        storm = client_storm((bs, raw, mpx))
                        log("fault %d client-storm: %d clients per feed port" % (fault_no, STORM_CLIENTS_PER_PORT))
                    elif kind == "service-drop":
                        if service_fault and service_fault.is_alive():
                            log("fault %d service-drop: the previous one is still going, skipped" % fault_no)
                        else:
                            service_fault = threading.Thread(target=service_drop, daemon=True,
                                                             args=(service, monitor, fault_no, failures))
                            service_fault.start()
                    elif kind == "web-requests":
                        ok, sent = web_requests(web)
                        log("fault %d web-requests: %d of %d answered" % (fault_no, ok, sent))
                        if ok < sent:  # one at a time, 5 s each: every one is answered
                            failures.append("the web interface left %d of %d requests unanswered"
                                            % (sent - ok, sent))
                    next_fault += a.fault_every
                time.sleep(0.2)
            if service_fault:
                service_fault.join()
            if storm:
                for t in storm[0]:
                    t.join()
                log("last client storm: %s connections accepted" % sum(storm[1]))
            before, uploads = readers[0].bytes, service.uploads()
            time.sleep(5)  # more than the upload interval
            if readers[0].bytes == before:
                failures.append("the BaseStation feed sends nothing at the end of the run")
            if service.uploads() == uploads:
                failures.append("the station uploads nothing to the service at the end of the run")
        finally:
            for r in readers:
                r.stopping.set()
            status = None
            if station.proc.poll() is None:
                t0 = time.monotonic()
                status = zfpeers.stop_process(station.proc, grace=STOP_GRACE_S)
                log("SIGTERM: status %s after %.1f s" % (status, time.monotonic() - t0))
            gen.stop()
            ntp.stop()
            service.stop()
        if status != 0:
            failures.append("the station did not stop cleanly on SIGTERM (status %s)" % status)
        if station.counts.get("Time jumped", 0) == 0:
            failures.append("no clock step reached the station (build without test hooks?)")
        log("clock steps seen: %d, station lines: %d" % (station.counts.get("Time jumped", 0), station.lines))

        if a.csv:
            with open(a.csv, "w", newline="") as f:
                w = csv.writer(f)
                w.writerow(["t_s", "rss_kb", "fds", "threads", "bs_bytes"])
                w.writerows(samples)
        if len(samples) >= WARMUP_SAMPLES + 3:
            for idx, name, unit, margin in ((1, "RSS", "kB", None), (2, "descriptors", "count", FD_MARGIN),
                                            (3, "threads", "count", THREAD_MARGIN)):
                series = [s[idx] for s in samples]
                print(plot(name, series, unit))
                if margin is None:
                    margin = max(RSS_MARGIN_KB, RSS_MARGIN_FRACTION * max(series[WARMUP_SAMPLES:]))
                first, last, grew = grows(series, margin)
                log("%s: start %d, end %d, margin %d: %s" % (name, first, last, margin, "GROWS" if grew else "flat"))
                if grew:
                    failures.append("%s grows from %d to %d (margin %d)" % (name, first, last, margin))
        else:
            failures.append("too few samples (%d)" % len(samples))
        if failures:
            print("\n".join(station.tail))
            for f in failures:
                print("FAIL:", f)
            sys.exit(1)
        print("soak passed: %.0f s, %d samples, %d faults" % (a.duration, len(samples), fault_no))


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
