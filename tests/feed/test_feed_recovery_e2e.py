#!/usr/bin/env python3
"""The real station against the fake service where the feed must recover
or must not be fooled:

1. reconnect: two stations whose connections fail draw different waits
   (no fleet comes back from an outage in step);
2. position: a station with its own receiver-lat/-lon and an answer
   without a position (and with an empty airport table) keeps decoding
   surface positions;
3. chunked: a configuration answer with lower-case header names, a chunked
   body and an unusual reason phrase is applied;
4. sync: over UDP a lost sync reply is survived by one resend, the session
   goes on;
5. http: a post the data sink refuses is not reported as sent;
6. self-kill: a station without input data ends through its orderly
   shutdown with exit status 1.

Waits are shortened through the station's test hooks (ZF_TEST_FEED_*), so
that minutes of feed timing pass in seconds.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
import zftruth  # noqa: E402
from fake_service import FakeConfigService, FakeHttpSink, FeedService, config_answer  # noqa: E402
from zfstation import check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
TEST_HOOKS = os.environ.get("ZF_TEST_HOOKS", "1").lower() in ("1", "on", "true", "yes")
SLOW = zfstation.SANITIZED
WAIT = 60 if SLOW else 30
NO_RECEIVER = ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % zfstation.CLOSED_PORT]
STATION = (52.3, 4.76)


def station(work, args, config_port, ntp_port, env=None):
    """The station with its configuration request sent to the fake service."""
    saved = dict(os.environ)
    os.environ.update({"ZELTAUTHIP": "127.0.0.1", "ZELTAUTHPORT": str(config_port)})
    os.environ.update(env or {})
    try:
        return zfstation.Station(args, work, ntp_port=ntp_port)
    finally:
        os.environ.clear()
        os.environ.update(saved)


def waits_of(st):
    """The waits between connections the station printed, in seconds."""
    rx = re.compile(r"\[feed\]\[n\]waiting (\d+) seconds")
    with st.lock:
        return [int(m.group(1)) for m in map(rx.search, st.lines) if m]


def reconnect(work, ntp):
    # The service refuses every login: each connection is a quick failure,
    # and one second of the feed's waits lasts 2 ms.
    svc = FeedService({"login_status": -7, "refuse_logins": 1000}).start()
    cfg = FakeConfigService([{"kind": "success", "body": config_answer({"protocol": "tcp"})}]).start()
    stations = []
    try:
        for i in range(2):
            sub = os.path.join(work, "s%d" % i)
            os.mkdir(sub)
            stations.append(station(sub, NO_RECEIVER + ["--net-port=%d" % svc.port], cfg.port, ntp.port,
                                    {"ZF_TEST_FEED_WAIT_UNIT_MS": "2"}))
        enough = zfpeers.wait_until(lambda: all(len(waits_of(s)) >= 12 for s in stations), WAIT)
        a, b = (waits_of(s)[:12] for s in stations)
        print("waits: %s / %s" % (a, b))
        check(enough, "both stations went through 12 waits", stations[0])
        for w in (a, b):
            steps = [5 * (1 + (i % 5 + 1)) for i in range(12)]
            check(all(s <= x < s + 5 for x, s in zip(w, steps)),
                  "each wait is (quick failures + 1) x 5 s plus 0-4 s: %s" % w)
        check(a != b, "the two stations wait on different schedules")
    finally:
        for s in stations:
            s.stop()
        cfg.stop()
        svc.stop()


def own_position(work, ntp):
    rec = os.path.join(work, "traffic.beast")
    subprocess.run([SIM, "--aircraft", "60", "--duration", "40", "--seed", "7", "--range", "60",
                    "--ground-fraction", "0.3", "--airports", "2", "--lat", str(STATION[0]), "--lon", str(STATION[1]),
                    "--start-time", "2026-12-18T12:00:00Z", "--beast-out", rec, "--quiet"], check=True, timeout=60)
    # No position in the answer, and an empty airport table.
    body = config_answer({"range_max_gnd": "40"}, drop=("latitude", "longitude", "altitude"), airports={})
    cfg = FakeConfigService([{"kind": "success", "body": body}]).start()
    fifo = os.path.join(work, "replay.fifo")
    os.mkfifo(fifo)
    bs_port = zfpeers.free_port()
    st = client = None
    try:
        st = station(work, ["--receiver=beast", "--path=file://" + fifo, "--play-once=yes", "--bs=yes",
                            "--bs-port=%d" % bs_port, "--raw=no", "--wait-for-config",
                            "--receiver-lat=%s" % STATION[0], "--receiver-lon=%s" % STATION[1]], cfg.port, ntp.port)
        check(st.wait_for("[feed][i]defined 1 server", timeout=WAIT), "the configuration is applied", st)
        client = zftruth.TextClient(bs_port, WAIT)
        check(st.wait_for("[bs][i]New client connected", timeout=WAIT), "the text client is connected", st)
        zftruth.play_into_fifo(rec, fifo, st.proc, 60)
        check(st.wait(120) == 0, "the replay ends the station", st)
        time.sleep(0.5)
        with client.lock:
            lines = list(client.lines)
    finally:
        if client:
            client.close()
        if st:
            st.stop()
        cfg.stop()
    surface = [l for l in lines if l.startswith("MSG,2,") and l.split(",")[14:16] != ["", ""]]
    print("%d surface positions" % len(surface))
    check(len(surface) > 20, "surface positions decode from the owner's position, without an airport gate")
    check(st.count("[feed][c]The answer has no position, keeping the configured one: 52.3000, 4.7600") == 1,
          "the log says the owner's position is kept", st)
    check(st.count("[feed][c]Max range GND: 40.0nm") == 1, "the answer's ranges apply to it", st)


def chunked(work, ntp):
    body = config_answer({"range_max_air": "123"})
    cfg = FakeConfigService([{"kind": "chunked", "body": body, "chunk": 50, "lower": True,
                              "status": "200 Everything Fine"}]).start()
    st = station(work, NO_RECEIVER + ["--net-port=%d" % zfstation.CLOSED_PORT], cfg.port, ntp.port)
    try:
        check(st.wait_for("[feed][c]Max range AIR: 123.0nm", timeout=WAIT),
              "a lower-case chunked answer with another reason phrase is applied", st)
        check(st.count("Configuration download failed") == 0, "no download failure", st)
        check(zfpeers.wait_until(lambda: zfpeers.monitor_value(os.path.join(work, "monitor.txt"),
                                                               "feed_last_config_result") == "success", 10),
              "feed_last_config_result is success")
    finally:
        st.stop()
        cfg.stop()


def lost_sync(work, ntp):
    # A UDP session that idles: a ping (and its sync) every 300 ms, a reply
    # window of 2 s; the service leaves the first sync unanswered.
    svc = FeedService({"drop_syncs": 1}).start()
    cfg = FakeConfigService([{"kind": "success", "body": config_answer({"protocol": "udp"})}]).start()
    st = station(work, NO_RECEIVER + ["--net-port=%d" % svc.port], cfg.port, ntp.port,
                 {"ZF_TEST_FEED_IDLE_WAIT_MS": "300", "ZF_TEST_FEED_SYNC_REPLY_MS": "2000"})
    try:
        check(st.wait_for("[feed][n]connected via UDP", timeout=WAIT), "logged in over UDP", st)
        check(st.wait_for("[feed][n]ping 3", timeout=WAIT), "the session goes on after the lost reply", st)
        syncs = [e for e in svc.events() if e.get("event") == "packet" and e.get("type") == 35]
        dropped = [e for e in svc.events() if e.get("what") == "sync 1 dropped"]
        check(len(dropped) == 1 and len(syncs) >= 4, "the first sync was dropped, the station resent it (%d syncs)"
              % len(syncs), st)
        check(st.count("[feed][n]disconnected") == 0 and st.count("[feed][n]connected via") == 1,
              "one session, no disconnect", st)
    finally:
        st.stop()
        cfg.stop()
        svc.stop()


def refused_post(work, ntp):
    sink = FakeHttpSink(refuse=True).start()
    proc, beast_port = zfpeers.start_listener([SIM, "--beast-listen", "0", "--aircraft", "20", "--seed", "3",
                                               "--ground-fraction", "0"], os.path.join(work, "sim.err"))
    cfg = FakeConfigService([{"kind": "success", "body": config_answer(
        {"protocol": "http", "interval": "1", "timestamps": "0", "nonadsb": "1"})}]).start()
    st = station(work, ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % beast_port, "--bs=no", "--raw=no",
                        "--http-sink-host=127.0.0.1", "--http-sink-port=%d" % sink.port,
                        "--receiver-lat=52.3", "--receiver-lon=4.76"], cfg.port, ntp.port,
                 {"ZF_TEST_FEED_WAIT_UNIT_MS": "10"})
    try:
        check(st.wait_for("[feed][i]Failed to post", at_least=2, timeout=WAIT), "the sink refuses the posts", st)
        check(len(sink.posts) >= 2, "the posts reached the sink (%d)" % len(sink.posts))
        time.sleep(1.5)  # the monitor file is written every second
        mon = zfpeers.read_monitor(os.path.join(work, "monitor.txt"))
        check(mon.get("feed_last_ac_sent_num", "0") == "0" and "feed_last_ac_sent_time" not in mon,
              "nothing is reported as sent (%r, %r)" % (mon.get("feed_last_ac_sent_num"),
                                                        mon.get("feed_last_ac_sent_time")), st)
        check(st.count("[feed][i]Posted") == 0, "no post is logged as done", st)
    finally:
        st.stop()
        zfpeers.stop_process(proc)
        cfg.stop()
        sink.stop()


def self_kill(work, ntp):
    svc = FeedService({}).start()
    cfg = FakeConfigService([{"kind": "success", "body": config_answer({"protocol": "tcp"})}]).start()
    st = station(work, NO_RECEIVER + ["--net-port=%d" % svc.port, "--self-kill=yes"], cfg.port, ntp.port,
                 {"ZF_TEST_FEED_IDLE_WAIT_MS": "20"})
    try:
        status = st.wait(WAIT)
        check(status == 1, "self-kill ends the station with status 1 (got %s)" % status, st)
        check(st.count("[feed][n]No input data for 0 minutes, terminating!") == 1, "the self-kill line", st)
        # The orderly shutdown ran: every worker was stopped and joined.
        for line in ("[main][i]Terminating worker threads", "[feed][x]Feeding thread terminated",
                     "[main][i]Terminated successfully"):
            check(st.count(line) == 1, "printed: " + line, st)
        mon = zfpeers.read_monitor(os.path.join(work, "monitor.txt"))
        check(mon.get("shutdown") == "yes", "the monitor file says shutdown=yes")
    finally:
        st.stop()
        cfg.stop()
        svc.stop()


def main():
    check(TEST_HOOKS, "the station is built with the test hooks (-DZF_TEST_HOOKS=ON)")
    only = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="zf-feed-recovery-") as work:
        ntp = zfstation.FakeNtp(work)
        try:
            for name, fn in (("reconnect", reconnect), ("position", own_position), ("chunked", chunked),
                             ("sync", lost_sync), ("http", refused_post), ("self-kill", self_kill)):
                if only and name not in only:
                    continue
                sub = os.path.join(work, name)
                os.mkdir(sub)
                print("--", name)
                fn(sub, ntp)
        finally:
            ntp.stop()
    print("feed recovery end-to-end checks passed")


if __name__ == "__main__":
    main()
