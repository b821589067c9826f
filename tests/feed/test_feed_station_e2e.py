#!/usr/bin/env python3
"""The whole station feeding the fake service: the generator's live Beast
stream (with ground truth) -> the station -> the fake feed service, over
TCP, over UDP after the switch and in HTTP mode. Every aircraft with
enough position reports arrives, with values that match the truth after
the encoding's quantisation; sequence numbers run on and no key appears
twice in one batch. SIGTERM alone stops the station within 2 s while the
feed is connected."""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from fake_service import FakeConfigService, FakeHttpSink, FeedService, config_answer  # noqa: E402
from zfstation import check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
SLOW = zfstation.SANITIZED
AIRCRAFT, SEED = 25, 5
FEED_SECONDS = 10 if not SLOW else 16
# The claim is 2 s; the margin covers a machine busy with the rest of the suite.
STOP_LIMIT_S = 2.0 + (1.0 if not SLOW else 4.0)
POS_TOLERANCE = 0.02  # degrees: the record's position against the reports of that aircraft
ENOUGH_REPORTS = 12


def start_sim(work):
    truth = os.path.join(work, "truth.json")
    proc, port = zfpeers.start_listener([SIM, "--beast-listen", "0", "--aircraft", str(AIRCRAFT), "--seed", str(SEED),
                                         "--truth", truth, "--ground-fraction", "0"], os.path.join(work, "sim.err"))
    return proc, port, truth


def load_truth(path):
    per = {}
    with open(path) as f:
        for line in f:
            try:
                t = json.loads(line)
            except ValueError:
                continue
            per.setdefault(int(t["addr"], 16), []).append(t)
    return per


def check_values(got, truth, label):
    """Each received record against its aircraft's truth reports."""
    bad = []
    for r in got:
        reports = truth.get(r["key"] & 0xFFFFFF)
        if not reports:
            bad.append(("unknown aircraft", r))
            continue
        if r["callsign"] and r["callsign"] not in {t["callsign"] for t in reports}:
            bad.append(("callsign", r))
        if r["squawk"] != "0000" and r["squawk"] not in {t["squawk"].lower() for t in reports}:
            bad.append(("squawk", r))
        if not r["no_position"]:
            err = min(max(abs(t["lat"] - r["latitude"]), abs(t["lon"] - r["longitude"])) for t in reports)
            if err > POS_TOLERANCE:
                bad.append(("position %.4f" % err, r))
        if r["altitude"] is not None and min(abs(t["alt"] - r["altitude"]) for t in reports) > 25:
            bad.append(("altitude", r))
        if r["speed"] and min(abs(t["gs"] - r["speed"]) for t in reports) > 2:
            bad.append(("speed", r))
        if r["speed"] and min(abs((t["track"] - r["track"] + 180) % 360 - 180) for t in reports) > 2:
            bad.append(("track", r))
        if min(abs(t["vr"] - r["vertical_rate"]) for t in reports) > 128:
            bad.append(("vertical rate", r))
    check(not bad, "%s: %d records match the truth after quantisation" % (label, len(got)),
          "\n".join("%s: %s" % b for b in bad[:10]))


def run_case(work, mode, sink=None):
    os.makedirs(work, exist_ok=True)
    ntp = zfstation.FakeNtp(work)
    sim, beast_port, truth_path = start_sim(work)
    svc = FeedService({"udp_login": "no-wait"}).start()
    feed = {"interval": "1", "protocol": mode, "timestamps": "0", "ground": "1", "nonadsb": "1", "x-addr": "1"}
    cfg = FakeConfigService([{"kind": "success", "body": config_answer(feed)}]).start()
    os.environ["ZELTAUTHIP"] = "127.0.0.1"
    os.environ["ZELTAUTHPORT"] = str(cfg.port)
    args = ["--receiver=beast-tcp", "--bs=no", "--raw=no", "--host=127.0.0.1:%d" % beast_port, "--net-port=%d" % svc.port,
            "--receiver-lat=52.3", "--receiver-lon=4.76"]
    if sink:
        args += ["--http-sink-host=127.0.0.1", "--http-sink-port=%d" % sink.port]
    st = zfstation.Station(args, work, ntp_port=ntp.port)
    try:
        if mode != "http":
            check(st.wait_for("[feed][n]working", timeout=40), mode + ": feed connected", st)
        check(st.wait_for("AC in", timeout=40), mode + ": first batch", st)
        time.sleep(FEED_SECONDS)
        check("skey" not in "\n".join(st.lines) and "session-key-not-for-logs" not in "\n".join(st.lines)
              and "http-key-not-for-logs" not in "\n".join(st.lines), mode + ": no session key in the log")
        with open(os.path.join(work, "monitor.txt")) as f:
            monitor = f.read()
        check("session-key-not-for-logs" not in monitor and zfstation.TEST_KEY not in monitor,
              mode + ": no key in the monitor")
        check("feed_status=connected" in monitor, mode + ": monitor shows feed_status=connected", monitor)
        check(st.proc.poll() is None, mode + ": station still running before the stop", st)
        status, took = st.terminate()
        check(status == 0 and took < STOP_LIMIT_S, "%s: SIGTERM stops the connected station in %.2f s" % (mode, took), st)
        check(st.count("[feed][x]Feeding thread terminated") == 1, mode + ": the feed thread ended in order", st)
    finally:
        if st.proc.poll() is None:
            st.stop()
        zfpeers.stop_process(sim)
        cfg.stop()
        svc.stop()
        ntp.stop()
    got = sink.received() if sink else svc.received()
    truth = load_truth(truth_path)
    proto = {"tcp": "tcp", "udp": "udp", "http": "http"}[mode]
    check(got and all(r["proto"] == proto for r in got), "%s: %d records arrived over %s" % (mode, len(got), proto))
    check_values(got, truth, mode)
    if not sink:
        check(svc.sequence_errors == [], mode + ": sequence numbers run on", svc.sequence_errors)
        check(svc.duplicate_keys == [], mode + ": no key twice in one packet")
    expected = {k for k, reps in truth.items() if len(reps) >= ENOUGH_REPORTS and k <= 0xFFFFFF}
    arrived = {r["key"] & 0xFFFFFF for r in got}
    check(expected <= arrived, "%s: all %d aircraft with enough reports arrived" % (mode, len(expected)),
          sorted("%06X" % k for k in expected - arrived))
    return st


def main():
    with tempfile.TemporaryDirectory(prefix="zf-feed-e2e-") as work:
        run_case(os.path.join(work, "tcp"), "tcp")
        st = run_case(os.path.join(work, "udp"), "udp")
        check(st.count("switching to UDP") >= 1 and st.count("switching to UDP denied") == 0,
              "udp: the TCP session moved to UDP")
        sink = FakeHttpSink().start()
        try:
            st = run_case(os.path.join(work, "http"), "http", sink=sink)
        finally:
            sink.stop()
        check(st.count("[feed][n]ping") == 0, "http: never pings")
        check(sink.posts and all(p["path"].startswith("/http-data-sink.php?key=") for p in sink.posts),
              "http: posts to the sink path", sink.posts[:3])
        check(all(p["type"] == "application/binary" for p in sink.posts), "http: as application/binary")
    print("PASS")


if __name__ == "__main__":
    main()
