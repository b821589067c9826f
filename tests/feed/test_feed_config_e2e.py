#!/usr/bin/env python3
"""The feed configuration end to end: the real station asks the fake
service's configuration side for its configuration and applies it.

1. A good answer (the reader waits for it), reached through ZELTAUTHIP/ZELTAUTHPORT while the Host
   header keeps the configured host: the request carries the key and the
   system suffix; the summary lines are printed; feed_alias and the result
   keys are published; no secret appears in the output or the monitor
   file. Simulated traffic replayed afterwards shows surface positions
   although no receiver-lat option is given (the configured position is
   the reference), and no airborne position at or beyond range_max_air.
2. Bad answers (an error with info, garbage, a body cut short, a server
   that stalls): each gives a clear error line and the result keys, then
   the feed thread's wait; a stop ends the wait (and a stalled read) at
   once.
"""

import math
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
import zftruth  # noqa: E402
from fake_service import FakeConfigService, config_answer  # noqa: E402
from zfstation import check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
STATION = (52.3, 4.76)
RANGE_AIR = 60.0
CONFIG_HOST = "config.zelt.invalid"  # never resolved: ZELTAUTHIP says where to go
SKEY = "session-key-not-for-logs"
SLOW = zfstation.SANITIZED
STOP_BOUND = 10.0 if SLOW else 5.0  # seconds for a stop during a wait


def distance_nm(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    c = math.sin(p1) * math.sin(p2) + math.cos(p1) * math.cos(p2) * math.cos(math.radians(lon2 - lon1))
    return math.degrees(math.acos(max(-1.0, min(1.0, c)))) * 60.0


class TextClient:
    """Collects the BaseStation lines of the station's text feed."""

    def __init__(self, port, timeout=30):
        self.sock = None
        deadline = time.monotonic() + timeout
        while self.sock is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.lines, self.buf = [], b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while True:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            with self.lock:
                self.buf += data
                *done, self.buf = self.buf.split(b"\r\n")
                self.lines.extend(d.decode("ascii", "replace") for d in done)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


def start_station(work, args, config_port, ntp_port=None, config_host=CONFIG_HOST):
    """The station with the configuration request sent to the fake service
    through ZELTAUTHIP/ZELTAUTHPORT, config-host kept as given. Options in
    args replace the test defaults of the same key (the first one counts)."""
    original = zfstation.local_options
    given = {a.split("=", 1)[0] for a in args} | {"--config-host"}

    def options(workdir, ntp):
        return [a for a in original(workdir, ntp) if a.split("=", 1)[0] not in given]

    os.environ["ZELTAUTHIP"] = "127.0.0.1"
    os.environ["ZELTAUTHPORT"] = str(config_port)
    zfstation.local_options = options
    try:
        return zfstation.Station(["--config-host=" + config_host] + args, work, ntp_port=ntp_port)
    finally:
        zfstation.local_options = original
        del os.environ["ZELTAUTHIP"], os.environ["ZELTAUTHPORT"]


def stopped_within(station, bound):
    t0 = time.monotonic()
    status = station.stop(grace=bound + 10)
    return status, time.monotonic() - t0


def good_answer(work):
    rec, truth_path = os.path.join(work, "traffic.beast"), os.path.join(work, "truth.json")
    subprocess.run([SIM, "--aircraft", "80", "--duration", "90", "--seed", "5", "--range", "150",
                    "--ground-fraction", "0.25", "--airports", "2", "--lat", str(STATION[0]),
                    "--lon", str(STATION[1]), "--start-time", "2026-12-18T12:00:00Z", "--beast-out", rec,
                    "--truth", truth_path, "--quiet"], check=True, timeout=60)
    truth = zfpeers.read_jsonl(truth_path)
    far = [t for t in truth if not t["ground"] and distance_nm(STATION[0], STATION[1], t["lat"], t["lon"]) > RANGE_AIR + 5]
    near = [t for t in truth if not t["ground"] and distance_nm(STATION[0], STATION[1], t["lat"], t["lon"]) < RANGE_AIR - 5]
    check(len(far) > 200 and len(near) > 200 and any(t["ground"] for t in truth),
          "the traffic has airborne reports inside and beyond %.0f NM and surface reports" % RANGE_AIR)

    body = config_answer({"alias": "EDDF12", "feed_id": "5001", "latitude": str(STATION[0]),
                          "longitude": str(STATION[1]), "range_max_air": str(int(RANGE_AIR)), "range_max_gnd": "40",
                          "skey": SKEY}, update={"version": "1.0.17", "info": "A newer version is out"})
    svc = FakeConfigService([{"kind": "success", "body": body}]).start()
    fifo = os.path.join(work, "replay.fifo")
    os.mkfifo(fifo)
    bs_port = zfpeers.free_port()
    ntp = zfstation.FakeNtp(work)
    station = client = None
    try:
        station = start_station(work, ["--receiver=beast", "--path=file://" + fifo, "--play-once=yes",
                                       "--bs=yes", "--bs-port=%d" % bs_port, "--raw=no", "--wait-for-config"],
                                svc.port, ntp.port)
        check(station.wait_for("[feed][c]Max range AIR: 60.0nm", timeout=60),
              "the configuration is downloaded and applied at start-up", station)
        reqs = svc.requests()
        check(len(reqs) == 1 and reqs[0]["path"] == "/key.php", "one request for /key.php", station)
        q, h = reqs[0]["query"], reqs[0]["headers"]
        check(h.get("Host") == CONFIG_HOST, "the Host header carries the configured host (%r) although the "
              "request went to ZELTAUTHIP:ZELTAUTHPORT" % h.get("Host"), station)
        check(q == {"key": zfstation.TEST_KEY, "version": "250", "system": "", "os": "Linux", "v": "1.0.16-5",
                    "rx": "beast", "receiver": "beast"}, "the query carries key, version and system suffix: %r" % q)
        for line in ("[feed][i]Downloading configuration", "[feed][i]New version is available: 1.0.17",
                     "[feed][i]A newer version is out", "[feed][c]Interval: 3s", "[feed][c]Latitude: 52.3000",
                     "[feed][c]Longitude: 4.7600", "[feed][c]GND: YES", "[feed][c]NonADSB: NO",
                     "[feed][c]Timestamps: required", "[feed][c]Send extended-addr data (non-ICAO, DF18): enabled",
                     "[feed][c]Max range GND: 40.0nm", "[feed][i]defined 1 server"):
            check(station.count(line) == 1, "printed once: " + line, station)
        check(station.wait_for("[feed][n]connecting", timeout=20), "the feed thread goes on to connect", station)

        with station.lock:
            order = [l for l in station.lines if "[reader][i][0]Initializing reader" in l or "Max range AIR" in l]
        check(station.wait_for("[reader][i][0]Initializing reader", timeout=10) and
              (not order or "Max range AIR" in order[0]),
              "with --wait-for-config the reader starts after the configuration is applied", station)
        client = TextClient(bs_port)
        check(station.wait_for("[bs][i]New client connected", timeout=30), "the text client is connected", station)
        zftruth.play_into_fifo(rec, fifo, station.proc, 60)
        status = station.wait(120)
        check(status == 0, "the replay ends the station with status 0 (got %s)" % status, station)
        time.sleep(0.5)
        with client.lock:
            lines = list(client.lines)
    finally:
        if client:
            client.close()
        if station:
            station.stop()
        ntp.stop()
        svc.stop()

    mon = zfpeers.read_monitor(os.path.join(work, "monitor.txt"))
    check(mon.get("feed_alias") == "T-EDDF12", "feed_alias is published with the test prefix (%r)"
          % mon.get("feed_alias"))
    check(mon.get("feed_last_config_result") == "success" and mon.get("feed_last_config_info") == "",
          "feed_last_config_result success, feed_last_config_info empty")
    check(mon.get("feed_last_config_attempt", "").isdigit(), "feed_last_config_attempt is a time in seconds")
    with open(os.path.join(work, "monitor.txt"), errors="replace") as f:
        monitor_text = f.read()
    out = "\n".join(station.lines)
    check(SKEY not in out and SKEY not in monitor_text and zfstation.TEST_KEY not in out,
          "neither the session key nor the sharing key is printed or published")

    surface, airborne = [], []
    for line in lines:
        f = line.split(",")
        if len(f) > 15 and f[0] == "MSG" and f[1] in ("2", "3") and f[14] and f[15]:
            (surface if f[1] == "2" else airborne).append((float(f[14]), float(f[15])))
    print("%d surface and %d airborne positions" % (len(surface), len(airborne)))
    check(len(surface) > 20, "surface positions decode from the configured position (no receiver-lat option)")
    check(all(distance_nm(STATION[0], STATION[1], la, lo) < 40.5 for la, lo in surface),
          "every surface position within range_max_gnd")
    check(len(airborne) > 200, "airborne positions inside the range are published")
    worst = max(distance_nm(STATION[0], STATION[1], la, lo) for la, lo in airborne)
    check(worst < RANGE_AIR + 0.5, "no airborne position at or beyond range_max_air (farthest %.1f NM)" % worst)


def bad_answers(work):
    receiver = ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % zfstation.CLOSED_PORT]
    cases = [
        ({"kind": "error", "info": "Invalid key"}, "the service refused the key", "Invalid key"),
        ("garbage", "the server refused the request", None),
        ("truncated", "the connection broke while reading the answer", None),
        ("oversized", "the answer is too long", None),
        ("deep", "the answer is not a JSON document", ""),
    ]
    ntp = zfstation.FakeNtp(work)
    try:
        for answer, reason, info in cases:
            name = answer if isinstance(answer, str) else answer["kind"]
            sub = os.path.join(work, name)
            os.mkdir(sub)
            svc = FakeConfigService([answer]).start()
            station = start_station(sub, receiver, svc.port, ntp.port)
            try:
                check(station.wait_for("[feed][i]Failed on start, Sleeping 120 seconds", timeout=40),
                      "%s: the feed thread waits after the failure" % name, station)
                check(station.count("[feed][w]Configuration download failed: " + reason) == 1,
                      "%s: the error line says why (%s)" % (name, reason), station)
                mon = {}
                zfpeers.wait_until(lambda: zfpeers.read_monitor(os.path.join(sub, "monitor.txt")).get(
                    "feed_last_config_result") == "error", 10)
                status, took = stopped_within(station, STOP_BOUND)
                mon = zfpeers.read_monitor(os.path.join(sub, "monitor.txt"))
                check(status == 0 and took < STOP_BOUND, "%s: a stop ends the wait (%.1f s, status %s)"
                      % (name, took, status), station)
                check(mon.get("feed_last_config_result") == "error", "%s: feed_last_config_result is error" % name)
                if info is not None:
                    check(mon.get("feed_last_config_info") == info, "%s: feed_last_config_info is %r (%r)"
                          % (name, info, mon.get("feed_last_config_info")))
            finally:
                station.stop()
                svc.stop()

        # A server that stalls in the middle of the body: the stop ends the read.
        sub = os.path.join(work, "stall")
        os.mkdir(sub)
        svc = FakeConfigService(["stall"]).start()
        station = start_station(sub, receiver, svc.port, ntp.port)
        try:
            check(svc.wait_for_requests(1, 40) and station.wait_for("[main][i]Feed Network client started"),
                  "stall: the request was made", station)
            time.sleep(1)
            status, took = stopped_within(station, STOP_BOUND)
            check(status == 0 and took < STOP_BOUND, "stall: a stop ends the stalled read (%.1f s)" % took, station)
        finally:
            station.stop()
            svc.stop()
    finally:
        ntp.stop()


def network_disabled(work):
    svc = FakeConfigService(["success"]).start()
    ntp = zfstation.FakeNtp(work)
    station = start_station(work, ["--net-host=disabled", "--receiver=beast-tcp",
                                   "--host=127.0.0.1:%d" % zfstation.CLOSED_PORT], svc.port, ntp.port)
    try:
        check(station.wait_for("[feed][x]Feeding thread terminated", timeout=40),
              "net-host=disabled: the feed thread ends after the configuration", station)
        check(station.count("[feed][i]Network disabled by --net-host=disabled") == 1
              and station.count("[feed][i]defined") == 0, "net-host=disabled: its line, no server list", station)
        status, took = stopped_within(station, STOP_BOUND)
        check(status == 0, "net-host=disabled: the station still stops cleanly", station)
    finally:
        station.stop()
        ntp.stop()
        svc.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="zf-feedcfg-e2e-") as work:
        only = sys.argv[1:]
        for name, fn in (("good", good_answer), ("bad", bad_answers), ("disabled", network_disabled)):
            if only and name not in only:
                continue
            sub = os.path.join(work, name)
            os.mkdir(sub)
            fn(sub)
    print("feed configuration end-to-end checks passed")


if __name__ == "__main__":
    main()
