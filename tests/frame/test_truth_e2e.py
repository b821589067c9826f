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
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402

BIN = os.environ.get("ZF_BIN", os.path.join(zfpeers.binary_dir(), "zeltfeed"))
SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
STATION = (52.3, 4.76)  # the generator's and the station's receiver position
NTP = os.path.join(zfpeers.source_dir(), "tools", "peers", "fake_ntp.py")
SLOW = os.environ.get("ZF_SANITIZE", "0") in ("1", "ON", "TRUE", "true")

AIRCRAFT, DURATION, SEED = 100, 120, 11
TOLERANCE_DEG = 0.01
# Enough to be expected in the output: this many true airborne position
# reports (two a second, so at least 15 s of flight with several
# identifications), or this many identity replies for the squawk.
ENOUGH_POSITIONS = 30
ENOUGH_IDENTITY_REPLIES = 3

BEAST_LENGTHS = {0x31: 2, 0x32: 7, 0x33: 14}


def check(cond, what, detail=None):
    if not cond:
        print("FAIL:", what)
        if detail:
            print(detail)
        sys.exit(1)
    print("ok:", what)


def beast_frames(data):
    """(start, end, message) of every well-formed frame of an escaped Beast stream."""
    out, i, n = [], 0, len(data)
    while i < n:
        if data[i] != 0x1A or i + 1 >= n or data[i + 1] not in BEAST_LENGTHS:
            i += 1
            continue
        need = 7 + BEAST_LENGTHS[data[i + 1]]
        body, j = bytearray(), i + 2
        while len(body) < need and j < n:
            if data[j] == 0x1A:
                if j + 1 < n and data[j + 1] == 0x1A:
                    body.append(0x1A)
                    j += 2
                    continue
                break
            body.append(data[j])
            j += 1
        if len(body) == need:
            out.append((i, j, bytes(body[7:])))
        i = j if j > i else i + 1
    return out


def crc24(msg):
    crc = 0
    for b in msg:
        crc ^= b << 16
        for _ in range(8):
            crc = (crc << 1) ^ 0x1FFF409 if crc & 0x800000 else crc << 1
    return crc & 0xFFFFFF


def identity_replies(frames):
    """Identity replies (DF 5 and 21) per address, the address taken from the
    address/parity field."""
    counts = collections.Counter()
    for _, _, m in frames:
        if len(m) >= 7 and (m[0] >> 3) in (5, 21):
            ap = int.from_bytes(m[-3:], "big")
            counts["%06X" % (crc24(m[:-3]) ^ ap)] += 1
    return counts


def open_fifo_writer(path, proc, timeout):
    """Opens the named pipe for writing once the station has it open for
    reading (never blocks on a station that died)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            os.set_blocking(fd, True)
            return fd
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def log_has(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except OSError:
        return False


class TextClient:
    """Collects the BaseStation lines of the station's text feed."""

    def __init__(self, port, timeout):
        deadline = time.monotonic() + timeout
        self.sock = None
        while self.sock is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.lines, self.buf, self.last = [], b"", time.monotonic()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while True:
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            with self.lock:
                self.last = time.monotonic()
                self.buf += data
                *complete, self.buf = self.buf.split(b"\r\n")
                self.lines.extend(c.decode("ascii", "replace") for c in complete)

    def quiet_for(self):
        with self.lock:
            return time.monotonic() - self.last

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


def parse_output(lines):
    """Per aircraft: callsigns and squawks shown, and the positions in order."""
    seen = set()
    callsign = {}
    squawks = collections.defaultdict(list)
    positions = []  # (address, lat, lon, surface)
    malformed = []
    for line in lines:
        f = line.split(",")
        if len(f) < 10 or f[2] != "333":
            malformed.append(line)
            continue
        # Non-ICAO DF 18 addresses carry flag bits above the 24 address bits.
        try:
            addr = "%06X" % (int(f[4], 16) & 0xFFFFFF)
        except ValueError:
            malformed.append(line)
            continue
        seen.add(addr)
        if f[0] == "ID" and len(f) > 10:
            callsign[addr] = f[10]
        elif f[0] == "MSG" and f[1] == "1":
            callsign[addr] = f[10]
        elif f[0] == "MSG" and f[1] in ("2", "3"):
            positions.append((addr, float(f[14]), float(f[15]), f[1] == "2"))
        elif f[0] == "MSG" and f[1] == "6":
            squawks[addr].append(f[17])
    return seen, callsign, squawks, positions, malformed


def match_positions(positions, truth):
    """Subsequence match in stream order: each published position takes the
    first true report of its aircraft within the tolerance after the previous
    match, moved on to that aircraft's following reports while they lie
    closer (the report the fix came from). Returns (matched, failures, worst
    error of a match in degrees)."""
    following, last = [None] * len(truth), {}
    for k in range(len(truth) - 1, -1, -1):
        following[k] = last.get(truth[k]["addr"])
        last[truth[k]["addr"]] = k

    def error(k, lat, lon):
        return max(abs(truth[k]["lat"] - lat), abs(truth[k]["lon"] - lon))

    j, failures, matched, worst = 0, [], 0, 0.0
    for addr, lat, lon, surface in positions:
        k = j
        while k < len(truth) and not (truth[k]["addr"] == addr and error(k, lat, lon) < TOLERANCE_DEG):
            k += 1
        if k == len(truth):
            failures.append((addr, lat, lon, surface))
            continue
        while following[k] is not None and error(following[k], lat, lon) < error(k, lat, lon):
            k = following[k]
        worst = max(worst, error(k, lat, lon))
        matched += 1
        j = k + 1
    return matched, failures, worst


def match_track(positions, truth, window=64):
    """One aircraft's fixes against its own reports in order: each fix is
    the closest of the next `window` reports from the last match on (a
    report may stand for several fixes: a stationary aircraft's even and odd
    reports give the same position). Returns (failures, worst error)."""
    j, failures, worst = 0, [], 0.0
    for fix in positions:
        _, lat, lon, _ = fix
        best, best_k = None, None
        for k in range(j, min(len(truth), j + window)):
            e = max(abs(truth[k]["lat"] - lat), abs(truth[k]["lon"] - lon))
            if best is None or e < best:
                best, best_k = e, k
        if best is None or best >= TOLERANCE_DEG:
            failures.append(fix)
            continue
        worst = max(worst, best)
        j = best_k
    return failures, worst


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
