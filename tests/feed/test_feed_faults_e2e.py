#!/usr/bin/env python3
"""The whole station against a misbehaving feed service: the first feed
server drops every session after one data packet, so the station waits
10-14 s (a quick failure) and moves on to the alternative server of the
configuration, which refuses the UDP switch: the station stays on TCP and
keeps feeding there; the station still stops at once. A restart (a
wall-clock step) with the feed running really restarts, and the
re-executed station feeds again. --net-host=disabled ends the feed thread
without a connection."""

import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from fake_service import FakeConfigService, FeedService, config_answer  # noqa: E402
from zfstation import check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
SLOW = zfstation.SANITIZED
# The claim is 2 s; the margin covers a machine busy with the rest of the suite.
STOP_LIMIT_S = 2.0 + (1.0 if not SLOW else 4.0)


def without_net_host(options):
    """The standard test options, but the server list from the configuration."""
    def local_options(workdir, ntp_port=None):
        return [a for a in options(workdir, ntp_port) if not a.startswith("--net-host=")]
    return local_options


def start_sim(work):
    return zfpeers.start_listener([SIM, "--beast-listen", "0", "--aircraft", "10", "--seed", "9",
                                   "--ground-fraction", "0"], os.path.join(work, "sim.err"))


def main():
    zfstation.local_options = without_net_host(zfstation.local_options)
    with tempfile.TemporaryDirectory(prefix="zf-feed-faults-") as work:
        ntp = zfstation.FakeNtp(work)
        sim, beast_port = start_sim(work)
        dropper = FeedService({"udp_login": "no-wait", "udp_switch": "deny", "drop_after_data": 1}).start()
        denier = FeedService({"udp_login": "no-wait", "udp_switch": "deny"}).start()
        feed = {"interval": "1", "protocol": "udp", "timestamps": "0", "nonadsb": "1",
                "server": "127.0.0.1", "port": str(dropper.port),
                "server_alt": [{"server": "127.0.0.1", "port": str(denier.port)}]}
        cfg = FakeConfigService([{"kind": "success", "body": config_answer(feed)}]).start()
        os.environ["ZELTAUTHIP"] = "127.0.0.1"
        os.environ["ZELTAUTHPORT"] = str(cfg.port)
        st = zfstation.Station(["--receiver=beast-tcp", "--bs=no", "--raw=no", "--host=127.0.0.1:%d" % beast_port,
                                "--receiver-lat=52.3", "--receiver-lon=4.76"], work, ntp_port=ntp.port)
        try:
            check(st.wait_for("[feed][i]defined 2 servers", timeout=40), "two servers from the configuration", st)
            check(st.wait_for("[feed][n]disconnected", timeout=40), "the first server drops the session", st)
            check(st.wait_for_re(r"\[feed\]\[n\]waiting (1[0-4]) seconds", timeout=10),
                  "a quick failure waits 10-14 s", st)
            check(st.wait_for("127.0.0.1:%d/UDP" % denier.port, timeout=30), "the next attempt goes to server 1", st)
            check(st.wait_for("[feed][n]switching to UDP denied", timeout=20), "the refused switch leaves TCP", st)
            check(st.wait_for("AC in", at_least=2, timeout=20), "feeding goes on over TCP", st)
            time.sleep(3)
            check(denier.wait_for(lambda e: e["event"] == "aircraft" and e["proto"] == "tcp", 5) is not None,
                  "server 1 receives aircraft over TCP")
            check(denier.sequence_errors == [], "sequence numbers run on at server 1")
            check(st.count("[feed][n]disconnected") == 1, "the healthy link stays up", st)
            status, took = st.terminate()
            check(status == 0 and took < STOP_LIMIT_S, "SIGTERM stops the station in %.2f s" % took, st)
        finally:
            if st.proc.poll() is None:
                st.stop()
            zfpeers.stop_process(sim)
            cfg.stop()
            dropper.stop()
            denier.stop()
            ntp.stop()
        restart_case(os.path.join(work, "restart"))
        disabled_case(os.path.join(work, "disabled"))
    print("PASS")


def disabled_case(work):
    """--net-host=disabled: the configuration is applied, then the feed
    thread ends without a connection; the station itself keeps running."""
    os.makedirs(work)
    ntp = zfstation.FakeNtp(work)
    svc = FeedService({}).start()
    cfg = FakeConfigService([{"kind": "success", "body": config_answer({"server": "127.0.0.1",
                                                                        "port": str(svc.port)})}]).start()
    os.environ["ZELTAUTHPORT"] = str(cfg.port)
    st = zfstation.Station(["--receiver=beast-tcp", "--bs=no", "--raw=no", "--host=127.0.0.1:%d" % zfstation.CLOSED_PORT,
                            "--net-host=disabled"], work, ntp_port=ntp.port)
    try:
        check(st.wait_for("[feed][i]Network disabled by --net-host=disabled", timeout=40), "the feed is disabled", st)
        check(st.wait_for("[feed][x]Feeding thread terminated", timeout=10), "the feed thread ends", st)
        time.sleep(1)
        check(st.proc.poll() is None and st.count("[feed][n]connecting") == 0 and not svc.events("connect"),
              "no connection, the station runs on", st)
        st.proc.send_signal(signal.SIGTERM)
        check(st.wait(30) == 0, "and stops cleanly", st)
    finally:
        if st.proc.poll() is None:
            st.stop()
        cfg.stop()
        svc.stop()
        ntp.stop()


def restart_case(work):
    os.makedirs(work)
    ntp = zfstation.FakeNtp(work)
    sim, beast_port = start_sim(work)
    svc = FeedService({"udp_login": "no-wait", "udp_switch": "deny"}).start()
    feed = {"interval": "1", "protocol": "tcp", "timestamps": "0", "nonadsb": "1",
            "server": "127.0.0.1", "port": str(svc.port), "server_alt": []}
    cfg = FakeConfigService([{"kind": "success", "body": config_answer(feed)}]).start()
    os.environ["ZELTAUTHPORT"] = str(cfg.port)
    os.environ["ZF_TEST_WALL_STEP_S"] = "200"
    try:
        st = zfstation.Station(["--receiver=beast-tcp", "--bs=no", "--raw=no", "--host=127.0.0.1:%d" % beast_port,
                                "--receiver-lat=52.3", "--receiver-lon=4.76"], work, ntp_port=ntp.port)
    finally:
        del os.environ["ZF_TEST_WALL_STEP_S"]
    try:
        check(st.wait_for("[main][i]Terminated successfully, restarting", timeout=40), "the clock step restarts", st)
        def after_restart(text):
            with st.lock:
                lines = list(st.lines)
            marks = [i for i, l in enumerate(lines) if "Terminated successfully, restarting" in l]
            return bool(marks) and any(text in l for l in lines[marks[0]:])

        check(zfpeers.wait_until(lambda: after_restart("[feed][n]working"), 40), "the re-executed station logs in",
              st)
        check(zfpeers.wait_until(lambda: after_restart("AC in"), 30), "and feeds again", st)
        status, took = st.terminate()
        check(status == 0 and took < STOP_LIMIT_S, "SIGTERM stops the restarted station in %.2f s" % took, st)
    finally:
        if st.proc.poll() is None:
            st.stop()
        zfpeers.stop_process(sim)
        cfg.stop()
        svc.stop()
        ntp.stop()


if __name__ == "__main__":
    main()
