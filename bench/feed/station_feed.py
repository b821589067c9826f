#!/usr/bin/env python3
"""The service feed's share of the whole station's CPU under load.

    bench/feed/station_feed.py [--build DIR] [--aircraft N] [--seconds S] [--check-only]

The generator flies --aircraft aircraft (default 3000) live into the
station's Beast input; the station feeds the fake feed service (TCP, feed
interval 1 s, every aircraft wanted). Over a window of --seconds (default
20) after the first batch it measures, from /proc, the station's CPU time
and its feed thread's (th_network_client_feed) alone, and counts the
records the fake service decoded. Prints "figure: NAME VALUE UNIT" lines:
records per second, CPU per uploaded record (whole process, feed thread),
and the feed thread's share of the station's CPU, whose target, under 10 %,
is reported as "target: met|MISSED ..." (bench/benchtargets.py; the
producer's share on the master thread is bench_feed's
BM_ProducerPerChangedAircraft). Everything stays on 127.0.0.1.
Standard library only.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "peers"))
sys.path.insert(0, os.path.dirname(HERE))
import benchtargets  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from fake_service import FakeConfigService, FeedService, config_answer  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
FEED_THREAD = "th_network_clie"  # the kernel keeps 15 characters
TARGET_FEED_SHARE = 10.0  # per cent of the station's CPU


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu_seconds(schedstat_path):
    """A thread's time on a CPU in nanoseconds (schedstat), finer than ticks."""
    with open(schedstat_path) as f:
        return int(f.read().split()[0]) / 1e9


def feed_thread_stat(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == FEED_THREAD:
                    return "/proc/%d/task/%s/schedstat" % (pid, tid)
        except OSError:
            pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--aircraft", type=int, default=3000)
    ap.add_argument("--seconds", type=float, default=20.0)
    benchtargets.add_argument(ap)
    args = ap.parse_args()
    os.environ["ZF_BINARY_DIR"] = os.path.abspath(args.build)
    sim_bin = os.path.join(args.build, "zeltsim")
    with tempfile.TemporaryDirectory(prefix="zf-bench-feed-") as work:
        ntp = zfstation.FakeNtp(work)
        try:
            sim, port = zfpeers.start_listener([sim_bin, "--beast-listen", "0", "--aircraft", str(args.aircraft),
                                                "--seed", "3"], os.path.join(work, "sim.err"), timeout=30)
        except RuntimeError:
            print("generator did not start")
            return 1
        svc = FeedService({"udp_login": "no-wait"}).start()
        feed = {"interval": "1", "protocol": "tcp", "timestamps": "0", "ground": "1", "nonadsb": "1",
                "x-addr": "1"}
        cfg = FakeConfigService([{"kind": "success", "body": config_answer(feed)}]).start()
        os.environ["ZELTAUTHIP"] = "127.0.0.1"
        os.environ["ZELTAUTHPORT"] = str(cfg.port)
        st = zfstation.Station(["--receiver=beast-tcp", "--host=127.0.0.1:%d" % port, "--net-port=%d" % svc.port,
                                "--receiver-lat=52.3", "--receiver-lon=4.76", "--bs=no"], work, ntp_port=ntp.port)
        try:
            if not st.wait_for("AC in", timeout=60):
                print(st.tail())
                return 1
            time.sleep(5)  # the table fills up
            feed_stat = feed_thread_stat(st.proc.pid)
            proc_stat = "/proc/%d/stat" % st.proc.pid
            p0, f0, n0, t0 = cpu_seconds(proc_stat), thread_cpu_seconds(feed_stat), len(svc.received()), time.monotonic()
            time.sleep(args.seconds)
            p1, f1, n1, t1 = cpu_seconds(proc_stat), thread_cpu_seconds(feed_stat), len(svc.received()), time.monotonic()
        finally:
            st.stop()
            zfpeers.stop_process(sim)
            cfg.stop()
            svc.stop()
            ntp.stop()
    records = n1 - n0
    wall = t1 - t0
    if records <= 0:
        print("no records uploaded")
        return 1
    station_cpu, feed_cpu = p1 - p0, f1 - f0
    print("window %.1f s: %d records uploaded, station CPU %.2f s, feed thread %.4f s" %
          (wall, records, station_cpu, feed_cpu))
    print("figure: station_feed/records_per_second %.0f records/s" % (records / wall))
    print("figure: station_feed/process_cpu_per_record %.2f us" % (station_cpu / records * 1e6))
    print("figure: station_feed/feed_thread_cpu_per_record %.2f us" % (feed_cpu / records * 1e6))
    print("figure: station_feed/station_cpu %.1f %%" % (station_cpu / wall * 100))
    share = feed_cpu / station_cpu * 100 if station_cpu else 0
    print("figure: station_feed/feed_thread_share_of_station %.1f %%" % share)
    targets = benchtargets.Targets(args.check_only)
    targets.add("the feed thread below %.0f%% of the station's CPU" % TARGET_FEED_SHARE, share < TARGET_FEED_SHARE)
    targets.report(print)
    return 0


if __name__ == "__main__":
    sys.exit(main())
