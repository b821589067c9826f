"""Damaged traffic through the real station: the generator's traffic with 1 %
and 5 % of the frames damaged (bit errors, truncation, garbage bytes, lone
escapes) reaches the station as a Beast file, as Beast over TCP and as AVR
text from a child program. Whatever the damage, no published position may
lie more than 0.01 degree from where the aircraft truly was, and every
aircraft the clean run of the same source shows a position for must get
positions too. The frames refused for their parity are counted in the
status file.

Every run gets its data only once its BaseStation text client is connected
(a named pipe for the file and the child, a gated server for TCP), so the
output is complete; the runs of one damage rate go side by side."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import beast_server  # noqa: E402
from zfstation import FakeNtp, Station  # noqa: E402
from zftruth import (TOLERANCE_DEG, TextClient, check, match_positions, match_track,  # noqa: E402
                     open_fifo_writer, parse_output)

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
STATION = (52.3, 4.76)
AIRCRAFT, DURATION, SEED = 80, 60, 29
DAMAGE = (0.01, 0.05)
SOURCES = ("beast-file", "beast-tcp", "avr-child")
TCP_SPEED = 12.0  # the TCP receiver sends at twelve times the recorded pace
# The child's lines at about the same pace: 27,000 lines in about 5 s.
AVR_CHUNK_LINES = 250
AVR_CHUNK_PAUSE_S = 0.04
RUN_TIMEOUT = 90


def generate(work, corrupt):
    name = "traffic-%g" % corrupt
    beast, avr = os.path.join(work, name + ".beast"), os.path.join(work, name + ".txt")
    truth = os.path.join(work, name + ".truth")
    argv = [SIM, "--aircraft", str(AIRCRAFT), "--duration", str(DURATION), "--seed", str(SEED),
            "--lat", str(STATION[0]), "--lon", str(STATION[1]), "--start-time", "2026-12-18T12:00:00Z",
            "--beast-out", beast, "--avr-out", avr, "--truth", truth, "--corrupt", str(corrupt)]
    r = subprocess.run(argv, check=True, timeout=60, stderr=subprocess.PIPE, text=True)
    with open(beast, "rb") as f:
        beast_data = f.read()
    with open(avr, "rb") as f:
        avr_data = f.read()
    return beast_data, avr_data, zfpeers.read_jsonl(truth), r.stderr


def run_station(work, name, source, beast_data, avr_data):
    """One station reading one source; returns what it published."""
    rundir = os.path.join(work, name)
    os.mkdir(rundir)
    result = {"name": name, "lines": [], "status": None, "tail": "", "error": None}
    bs_port = zfpeers.free_port()
    listener = None
    if source == "beast-file":
        fifo = os.path.join(rundir, "replay.fifo")
        os.mkfifo(fifo)
        args = ["--receiver=beast", "--path=file://" + fifo]
    elif source == "avr-child":
        fifo = os.path.join(rundir, "lines.fifo")
        os.mkfifo(fifo)
        args = ["--receiver=beast", "--path=exe:///bin/cat " + fifo]
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        args = ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % listener.getsockname()[1]]
    args += ["--play-once=yes", "--bs=yes", "--bs-port=%d" % bs_port, "--raw=no",
             "--receiver-lat=%s" % STATION[0], "--receiver-lon=%s" % STATION[1]]
    station = client = None
    try:
        station = Station(args, rundir, ntp_port=NTP.port)
        if listener is not None:
            conn, _ = listener.accept()
        client = TextClient(bs_port, 30)
        if not station.wait_for("[bs][i]New client connected", 1, 30):
            raise RuntimeError("the text client was not taken")
        if listener is not None:
            frames = beast_server.beast_frames(beast_data)
            beast_server.serve_client(conn, frames, TCP_SPEED, False, threading.Event())  # closes conn
        else:
            fd = open_fifo_writer(fifo, station.proc, 30)
            with os.fdopen(fd, "wb") as w:
                if source == "beast-file":
                    w.write(beast_data)  # a file replay waits for room in the decoder's queue
                else:
                    # A child is a live receiver, whose frames are dropped
                    # when the decoder falls behind: paced like the TCP one.
                    lines = avr_data.splitlines(keepends=True)
                    for i in range(0, len(lines), AVR_CHUNK_LINES):
                        w.write(b"".join(lines[i:i + AVR_CHUNK_LINES]))
                        w.flush()
                        time.sleep(AVR_CHUNK_PAUSE_S)
        # play-once: the station ends by itself once the decoder has every frame.
        result["status"] = station.wait(RUN_TIMEOUT)
        zfpeers.wait_until(lambda: client.quiet_for() > 0.5, 10)
        with client.lock:
            result["lines"] = list(client.lines)
    except Exception as e:  # reported by the main thread
        result["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        if client:
            client.close()
        if station and station.proc.poll() is None:
            station.stop()
        if listener is not None:
            listener.close()
    if station:
        result["tail"] = station.tail()
    result["refused"] = zfpeers.read_monitor(os.path.join(rundir, "monitor.txt")).get("num_parity_refused")
    return result


def run_all(work, runs):
    results = {}
    threads = []
    for name, source, beast_data, avr_data in runs:
        def body(name=name, source=source, b=beast_data, a=avr_data):
            results[name] = run_station(work, name, source, b, a)
        t = threading.Thread(target=body)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return results


def evaluate(r, truth):
    """Positions of one run against the truth: (aircraft with positions, count)."""
    check(r["error"] is None and r["status"] == 0, "%s: the replay ends the station with status 0" % r["name"],
          "%s\n%s" % (r["error"], r["tail"]))
    seen, _, _, positions, malformed = parse_output(r["lines"])
    check(not malformed, "%s: every line is a BaseStation line" % r["name"], "\n".join(malformed[:10]))
    air = [p for p in positions if not p[3]]
    sfc = [p for p in positions if p[3]]
    matched, failures, worst = match_positions(air, [t for t in truth if not t["ground"]])
    check(not failures, "%s: all %d airborne positions within %.2f degree of the truth (worst %.5f)"
          % (r["name"], len(air), TOLERANCE_DEG, worst), "\n".join("%s %.5f %.5f" % f[:3] for f in failures[:20]))
    failures, worst = [], 0.0
    for addr in sorted({p[0] for p in sfc}):
        f, w = match_track([p for p in sfc if p[0] == addr], [t for t in truth if t["ground"] and t["addr"] == addr])
        failures += f
        worst = max(worst, w)
    check(not failures, "%s: all %d surface positions within %.2f degree of the truth (worst %.5f)"
          % (r["name"], len(sfc), TOLERANCE_DEG, worst), "\n".join("%s %.5f %.5f" % f[:3] for f in failures[:20]))
    return {p[0] for p in positions}, len(positions)


def main():
    global NTP
    with tempfile.TemporaryDirectory(prefix="zf-damage-e2e-") as work:
        NTP = FakeNtp(work)
        try:
            clean_beast, clean_avr, truth, _ = generate(work, 0.0)
            check(len(truth) > 5000, "clean traffic with %d true positions" % len(truth))
            traffic = {0.0: (clean_beast, clean_avr)}
            for rate in DAMAGE:
                beast_data, avr_data, t, summary = generate(work, rate)
                check(len(t) == len(truth), "%g damage: the same traffic as the clean run" % rate)
                traffic[rate] = (beast_data, avr_data)
                print("zeltsim --corrupt %g: %s" % (rate, summary.strip().splitlines()[-1] if summary else ""))
            runs = [("%s-%g" % (src, rate), src, b, a) for rate, (b, a) in traffic.items() for src in SOURCES]
            results = run_all(work, runs)
        finally:
            NTP.stop()

    covered = {}
    for src in SOURCES:
        r = results["%s-0" % src]
        covered[src], n = evaluate(r, truth)
        check(len(covered[src]) >= AIRCRAFT // 2, "%s clean: %d positions of %d aircraft" % (src, n, len(covered[src])))
        check(r["refused"] == "0", "%s clean: no frame refused for its parity (%s)" % (src, r["refused"]))
    for rate in DAMAGE:
        for src in SOURCES:
            r = results["%s-%g" % (src, rate)]
            shown, n = evaluate(r, truth)
            missing = sorted(covered[src] - shown)
            check(not missing, "%s: positions for every one of the %d aircraft of the clean run (%d positions)"
                  % (r["name"], len(covered[src]), n), " ".join(missing))
            refused = int(r["refused"] or 0)
            check(refused > 0, "%s: %d frames refused for their parity, counted in num_parity_refused"
                  % (r["name"], refused))
    print("damaged traffic end-to-end checks passed")


NTP = None

if __name__ == "__main__":
    main()
