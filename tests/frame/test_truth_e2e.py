"""The station's decoding of simulated traffic against the generator's ground
truth: the real binary replays a recorded Beast stream of 100 aircraft over
120 simulated seconds once, and its BaseStation text feed must show every aircraft that transmitted enough with the right
callsign and squawk, and every published position within 0.01 degree of
where the aircraft truly was when it sent that report.

The recording reaches the station through a named pipe that is filled only
once the text client is connected, so no line is lost to start-up; a replay
waits for room in the message ring, so no frame is lost under load either.

Positions carry no stream time in the text feed, so they are matched by
order: the published positions of all aircraft, in the order they arrive,
must be a subsequence of the true position reports in stream order, each
matched to a report of the same aircraft within the tolerance. A stale or
misplaced fix cannot hide behind a later or earlier report that way."""

import collections
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
from zftruth import (TOLERANCE_DEG, TextClient, beast_frames, check, identity_replies,  # noqa: E402
                     match_positions, match_track, open_fifo_writer, parse_output)

BIN = os.environ.get("ZF_BIN", os.path.join(zfpeers.binary_dir(), "zeltfeed"))
SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
STATION = (52.3, 4.76)  # the generator's and the station's receiver position
NTP = os.path.join(zfpeers.source_dir(), "tools", "peers", "fake_ntp.py")
SLOW = os.environ.get("ZF_SANITIZE", "0") in ("1", "ON", "TRUE", "true")

AIRCRAFT, DURATION, SEED = 100, 120, 11
# Enough to be expected in the output: this many true airborne position
# reports (two a second, so at least 15 s of flight with several
# identifications), or this many identity replies for the squawk.
ENOUGH_POSITIONS = 30
ENOUGH_IDENTITY_REPLIES = 3

def log_has(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except OSError:
        return False


def main():
    with tempfile.TemporaryDirectory(prefix="zf-truth-e2e-") as work:
        rec, truth_path = os.path.join(work, "traffic.beast"), os.path.join(work, "truth.json")
        subprocess.run([SIM, "--aircraft", str(AIRCRAFT), "--duration", str(DURATION), "--seed", str(SEED),
                        "--lat", str(STATION[0]), "--lon", str(STATION[1]),
                        "--start-time", "2026-12-18T12:00:00Z", "--beast-out", rec, "--truth", truth_path,
                        "--quiet"], check=True, timeout=60)
        with open(rec, "rb") as f:
            data = f.read()
        frames = beast_frames(data)
        truth = zfpeers.read_jsonl(truth_path)
        check(len(frames) > 10000 and len(truth) > 1000, "recording of %d frames, %d true positions"
              % (len(frames), len(truth)))

        fifo = os.path.join(work, "replay.fifo")
        os.mkfifo(fifo)
        log_path = os.path.join(work, "station.log")
        bs_port = zfpeers.free_port()
        station = client = log = None
        out_lines = []
        ntp_port_file = os.path.join(work, "ntp.port")
        ntp = subprocess.Popen([sys.executable, NTP, "--lifetime", "200", "--port-file", ntp_port_file],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            zfpeers.wait_until(lambda: os.path.exists(ntp_port_file), 10)
            with open(ntp_port_file) as f:
                ntp_port = int(f.read().strip())
            argv = [BIN, "--zeltkey=TESTKEY123456789", "--config-file=" + os.path.join(work, "none.ini"),
                    "--monitor-file=" + os.path.join(work, "monitor.txt"), "--httpd=no",
                    "--write-pid=" + os.path.join(work, "pid"), "--dns-mode=ping", "--bind-interface=127.0.0.1",
                    "--lpmap-file=" + os.path.join(work, "lpmap.bin"),
                    "--stats-file=" + os.path.join(work, "stats.bin"),
                    "--time-server=127.0.0.1", "--time-server-port=9",
                    "--receiver=beast", "--path=file://" + fifo, "--play-once=yes",
                    "--bs=yes", "--bs-port=%d" % bs_port, "--raw=no",
                    "--receiver-lat=%s" % STATION[0], "--receiver-lon=%s" % STATION[1]]
            argv += ["--ntp-host-%d=127.0.0.1:%d" % (i, ntp_port) for i in range(1, 7)]
            log = open(log_path, "w")
            station = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       cwd=work)
            client = TextClient(bs_port, 60)
            check(zfpeers.wait_until(lambda: log_has(log_path, "[bs][i]New client connected"), 30),
                  "the text client is connected")
            fd = open_fifo_writer(fifo, station, 60)
            with os.fdopen(fd, "wb") as w:
                w.write(data)
            # A replay ends the station by itself once the master has taken every frame.
            try:
                station.wait(120)
            except subprocess.TimeoutExpired:
                pass
            check(station.returncode == 0, "the replay ends the station with status 0 (got %s)"
                  % station.returncode)
            zfpeers.wait_until(lambda: client.quiet_for() > 0.5, 10)
            with client.lock:
                out_lines = list(client.lines)
        finally:
            if client:
                client.close()
            status = zfpeers.stop_process(station, grace=30) if station else None
            zfpeers.stop_process(ntp)
            if log:
                log.close()
        with open(log_path, errors="replace") as f:
            log_tail = "".join(f.readlines()[-30:])
        check(status == 0 and "[main][i]Terminated successfully" in log_tail, "the station stopped cleanly",
              log_tail)

        seen, callsign, squawks, positions, malformed = parse_output(out_lines)
        print("%d text lines, %d aircraft, %d positions (%d surface)" % (
            len(out_lines), len(seen), len(positions), sum(1 for p in positions if p[3])))
        check(not malformed, "every line is a BaseStation line", "\n".join(malformed[:10]))

        per = collections.defaultdict(lambda: {"air": 0, "ground": 0, "callsign": None, "squawk": set()})
        for t in truth:
            a = per[t["addr"]]
            a["ground" if t["ground"] else "air"] += 1
            if t["callsign"]:
                a["callsign"] = t["callsign"]
            if t["squawk"]:
                a["squawk"].add(t["squawk"])
        replies = identity_replies(frames)
        enough = [addr for addr, a in per.items() if a["air"] + a["ground"] >= ENOUGH_POSITIONS]
        missing = [a for a in enough if a not in seen]
        check(not missing, "every aircraft with %d+ position reports appears (%d of them)"
              % (ENOUGH_POSITIONS, len(enough)), " ".join(missing))

        wrong = []
        expected_calls = [a for a in enough if per[a]["callsign"]]
        for a in expected_calls:
            if callsign.get(a) != per[a]["callsign"]:
                wrong.append("%s: %r, true %r" % (a, callsign.get(a), per[a]["callsign"]))
        check(not wrong, "callsigns right for all %d aircraft that sent one" % len(expected_calls), "\n".join(wrong))

        wrong = []
        for a, shown in squawks.items():
            true = per[a]["squawk"] if a in per else set()
            for s in shown:
                if s not in true:
                    wrong.append("%s: squawk %s shown, true %s" % (a, s, sorted(true)))
        expected_sq = [a for a in enough if per[a]["squawk"] and replies.get(a, 0) >= ENOUGH_IDENTITY_REPLIES]
        for a in expected_sq:
            if a not in squawks:
                wrong.append("%s: no squawk after %d identity replies, true %s" % (a, replies[a], sorted(per[a]["squawk"])))
        check(not wrong, "squawks right: %d aircraft with identity replies, none shown wrong" % len(expected_sq),
              "\n".join(wrong[:20]))

        airborne_truth = [t for t in truth if not t["ground"]]
        surface_truth = [t for t in truth if t["ground"]]
        air_pos = [p for p in positions if not p[3]]
        sfc_pos = [p for p in positions if p[3]]
        # The matcher itself must see a fix moved by twice the tolerance, or
        # one published before its report.
        if len(air_pos) > 100:
            a, lat, lon, sfc = air_pos[50]
            moved = air_pos[:50] + [(a, lat + 2 * TOLERANCE_DEG, lon, sfc)] + air_pos[51:]
            early = [air_pos[-1]] + air_pos[:-1]
            check(match_positions(moved, airborne_truth)[1] and match_positions(early, airborne_truth)[1],
                  "the position check catches a displaced fix and one out of order")
        matched, failures, worst = match_positions(air_pos, airborne_truth)
        check(not failures, "all %d airborne positions within %.2f degree of the truth, in stream order"
              " (worst %.5f)" % (len(air_pos), TOLERANCE_DEG, worst),
              "\n".join("%s %.5f %.5f" % f[:3] for f in failures[:20]))
        flying = [a for a in enough if per[a]["air"] >= ENOUGH_POSITIONS]
        no_pos = [a for a in flying if not any(p[0] == a for p in air_pos)]
        check(not no_pos, "every one of %d airborne aircraft with %d+ reports has positions"
              % (len(flying), ENOUGH_POSITIONS), " ".join(no_pos))
        share = len(air_pos) / max(1, len(airborne_truth))
        print("airborne: %d of %d true reports published (%.0f%%)" % (len(air_pos), len(airborne_truth), 100 * share))
        check(share > 0.5, "most airborne reports are published")

        # Surface fixes are matched aircraft by aircraft, each against its
        # own reports in order (taxiing aircraft report seldom and slowly, so
        # the order across aircraft says little).
        failures, worst = [], 0.0
        for addr in sorted({p[0] for p in sfc_pos}):
            f, w = match_track([p for p in sfc_pos if p[0] == addr],
                               [t for t in surface_truth if t["addr"] == addr])
            failures += f
            worst = max(worst, w)
        check(not failures, "all %d surface positions within %.2f degree of the truth (worst %.5f)"
              % (len(sfc_pos), TOLERANCE_DEG, worst), "\n".join("%s %.5f %.5f" % f[:3] for f in failures[:20]))
        taxiing = {t["addr"] for t in surface_truth}
        shown = {p[0] for p in sfc_pos}
        # The receiver position is the reference of the first surface fix.
        print("surface: %d aircraft taxiing in the truth, %d with surface positions shown" % (len(taxiing),
                                                                                             len(shown)))
        check(taxiing and len(shown) >= len(taxiing) // 2 and len(sfc_pos) > 50,
              "taxiing aircraft get surface positions (%d of %d aircraft, %d positions)"
              % (len(shown), len(taxiing), len(sfc_pos)))
        check(shown <= taxiing, "surface positions only for aircraft on the ground")
    print("truth end-to-end checks passed")


if __name__ == "__main__":
    main()
