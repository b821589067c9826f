"""A stalled MLAT server never stalls decoding, end to end: two real stations
read the same recorded Beast capture (samples/, replayed by
tools/peers/beast_server.py at a hundred times its pace, about 11,000 frames
a second: a very busy station, whose uploads fill the loopback's large
socket buffers within the stall); one takes part in MLAT over TCP with
tools/peers/fake_mlat.py, the other has MLAT off. Once the first uploads
have arrived, the MLAT server stops reading (and answering) for 60 s.

Checked over those 60 s: the MLAT station's BaseStation lines never pause for
more than 2 s, its BaseStation lines and its decoder counter (num_decoded)
keep the pace of the station without MLAT, and the uploads that found no
room are counted (mlat_upload_dropped); after the stall the station is
registered again and uploads again.

Standard library only; everything on 127.0.0.1."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from fake_mlat import FakeMlat  # noqa: E402
from fake_service import FakeConfigService, config_answer  # noqa: E402
from zftruth import TextClient  # noqa: E402
from zfstation import FakeNtp, Station, check  # noqa: E402

CAPTURE = os.path.join(zfpeers.source_dir(), "samples", "zeltsim_20ac_60s.beast")
BEAST_SERVER = os.path.join(zfpeers.source_dir(), "tools", "peers", "beast_server.py")
SPEED = 100
STALL_S = 60
MAX_GAP_S = 2.0
# Same capture, same pace: the MLAT station's counts over the stall stay
# within this share of the other station's (they started a moment apart).
PACE_SHARE = 0.9
WAIT = 120 if zfstation.SANITIZED else 60


def window(client, start, end):
    """What the BaseStation client received between start and end."""
    with client.lock:
        return [(t, n) for t, n in client.arrivals if start <= t <= end]


def longest_gap(arrivals, start, end):
    times = [start] + [t for t, _ in arrivals] + [end]
    return max(b - a for a, b in zip(times, times[1:]))


def decoded(workdir):
    return int(zfpeers.read_monitor(os.path.join(workdir, "monitor.txt")).get("num_decoded", "0"))


def main():
    root = tempfile.mkdtemp(prefix="zf-mlat-stall-")
    work_mlat, work_plain = os.path.join(root, "mlat"), os.path.join(root, "plain")
    os.makedirs(work_mlat)
    os.makedirs(work_plain)
    mlat = FakeMlat({"want_even": True, "tcp_rcvbuf": 4096})
    mlat.start()
    config = FakeConfigService([{"kind": "success", "body": config_answer(
        mlat={"enabled": "1", "server": "127.0.0.1", "server-port": str(mlat.port), "mode": "tcp",
              "alias": "STALL-TEST"})}]).start()
    ntp = FakeNtp(root)
    beast, line = zfpeers.start_process([sys.executable, BEAST_SERVER, CAPTURE, "--loop", "--speed", str(SPEED)],
                                        ready=r"listening on 127\.0\.0\.1:\d+")
    beast_port = int(line.split(":")[1].split()[0])
    os.environ["ZELTAUTHIP"] = "127.0.0.1"
    os.environ["ZELTAUTHPORT"] = str(config.port)
    common = ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % beast_port, "--bs=yes"]
    bs_mlat, bs_plain = zfpeers.free_port(), zfpeers.free_port()
    st = Station(common + ["--bs-port=%d" % bs_mlat, "--mlat=yes", "--mlat-without-gps=yes",
                           "--mlat-server-port=%d" % mlat.port], work_mlat, ntp.port)
    plain = Station(common + ["--bs-port=%d" % bs_plain, "--mlat=no"], work_plain, ntp.port)
    clients = []
    try:
        clients = [TextClient(p, 30, keep_arrivals=True, keep_lines=False) for p in (bs_mlat, bs_plain)]
        check(st.wait_for("[mlat][i]Registering MLAT station: SUCCESS", timeout=WAIT), "the station registers", st)
        check(zfpeers.wait_until(lambda: len(mlat.events("upload")) >= 3, WAIT), "frames are uploaded", st)
        uploads_before = len(mlat.events("upload"))

        mlat.stall(STALL_S)
        check(zfpeers.wait_until(lambda: mlat.events("stall"), 5), "the MLAT server stops reading")
        t0 = time.monotonic()
        d0 = (decoded(work_mlat), decoded(work_plain))
        check(zfpeers.wait_until(lambda: mlat.events("stall_end"), STALL_S + 10, interval=0.5),
              "the stall lasts its 60 s")
        t1 = time.monotonic()
        d1 = (decoded(work_mlat), decoded(work_plain))

        got = [window(c, t0, t1) for c in clients]
        gap = longest_gap(got[0], t0, t1)
        lines = [sum(n for _, n in g) for g in got]
        print("stall %.1f s: BaseStation lines %d (MLAT) / %d (plain), longest pause %.2f s; "
              "num_decoded +%d / +%d" % (t1 - t0, lines[0], lines[1], gap, d1[0] - d0[0], d1[1] - d0[1]))
        check(gap <= MAX_GAP_S, "no pause over %.0f s in the BaseStation lines (longest %.2f s)" % (MAX_GAP_S, gap), st)
        check(lines[1] > 0 and lines[0] >= PACE_SHARE * lines[1],
              "BaseStation lines at the pace of the station without MLAT (%d / %d)" % tuple(lines), st)
        check(d1[1] > d0[1] and d1[0] - d0[0] >= PACE_SHARE * (d1[1] - d0[1]),
              "the decoder counter at the same pace (+%d / +%d)" % (d1[0] - d0[0], d1[1] - d0[1]), st)
        dropped = int(zfpeers.read_monitor(os.path.join(work_mlat, "monitor.txt")).get("mlat_upload_dropped", "0"))
        check(dropped > 0, "the uploads that found no room are counted (mlat_upload_dropped=%d)" % dropped, st)

        # The server reads again: the station comes back by itself.
        check(zfpeers.wait_until(lambda: len(mlat.events("upload")) > uploads_before + 3, WAIT),
              "uploads arrive again after the stall", st)
        check(st.proc.poll() is None, "the station keeps running", st)
    finally:
        for c in clients:
            c.close()
        status = st.stop()
        plain_status = plain.stop()
        zfpeers.stop_process(beast)
        ntp.stop()
        config.stop()
        mlat.stop()
        del os.environ["ZELTAUTHIP"], os.environ["ZELTAUTHPORT"]
    check(status == 0 and plain_status == 0, "both stations stop cleanly (%s, %s)" % (status, plain_status))
    return 0


if __name__ == "__main__":
    sys.exit(main())
