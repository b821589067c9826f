"""Ground-truth checks shared by the end-to-end tests that replay simulated
traffic (build/zeltsim) through the real station: Beast framing, the
BaseStation text client, and the matching of published positions against
the generator's true position reports. Standard library only."""

import collections
import os
import socket
import sys
import threading
import time

from beast_server import BEAST_BODY_LENGTHS, beast_spans

TOLERANCE_DEG = 0.01

# Mode-AC, short and long frames (no status frames).
BEAST_LENGTHS = {k: v for k, v in BEAST_BODY_LENGTHS.items() if k != 0x34}


def check(cond, what, detail=None):
    """Prints ok/FAIL for one claim; a failed claim (with its detail) ends the test."""
    if not cond:
        print("FAIL:", what)
        if detail:
            print(detail)
        sys.exit(1)
    print("ok:", what)


def beast_frames(data):
    """(start, end, message) of every well-formed frame of an escaped Beast stream."""
    return [(s, e, body[7:]) for s, e, _, body in beast_spans(data, BEAST_LENGTHS)]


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


def play_into_fifo(recording, path, proc, timeout):
    """Writes the whole recording into the station's named pipe and closes
    it (the station reads to the end and, with --play-once, stops)."""
    with open(recording, "rb") as f:
        data = f.read()
    with os.fdopen(open_fifo_writer(path, proc, timeout), "wb") as w:
        w.write(data)


class TextClient:
    """Collects the BaseStation lines of the station's text feed."""

    def __init__(self, port, timeout, keep_arrivals=False, keep_lines=True):
        """keep_arrivals: also note when each piece of the feed came, as
        (monotonic time, lines it completed) in self.arrivals; keep_lines
        False: the lines themselves are not kept (a long, fast feed)."""
        self.arrivals = [] if keep_arrivals else None
        self.keep_lines = keep_lines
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
                if self.keep_lines:
                    self.lines.extend(c.decode("ascii", "replace") for c in complete)
                if self.arrivals is not None:
                    self.arrivals.append((self.last, len(complete)))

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
