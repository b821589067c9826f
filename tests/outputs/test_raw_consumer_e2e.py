"""A real consumer of the raw feed, end to end: generated traffic is played
to the station by a Beast receiver on 127.0.0.1; a relay copies the station's
raw feed into the Beast input of Debian's dump1090-mutability, and a
BaseStation client collects the station's own decoded lines. Every
BaseStation line must parse by the public field layout; the raw feed must
carry every received frame unchanged but for the blurred timestamp; and
dump1090-mutability must see the same aircraft, callsigns and squawks as the
station.

Fails when dump1090-mutability is not installed (make deps installs it).
Everything listens on 127.0.0.1 on ports picked at run time; every process
started here is stopped by its pid.
"""

import collections
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import beast_server  # noqa: E402
import zfpeers  # noqa: E402
from zfstation import BIN, FakeNtp, Station, check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
SANITIZED = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")

STATION = (52.3, 4.76)
AIRCRAFT, SEED, SECONDS = 30, 11, 25   # generated traffic, played in real time
FEW = 5            # an aircraft with fewer messages than this may be missing on the other side
POSITION_TOLERANCE = 0.02   # degrees between the two latest positions
BUDGET = 85.0      # seconds for the whole test, start-up included

TICKS_PER_SECOND = 12e6
BEAST_LENGTHS = {0x31: 2, 0x32: 7, 0x33: 14, 0x34: 14}   # message bytes per frame type


# --- Mode S ---------------------------------------------------------------

def _crc_table():
    table = []
    for byte in range(256):
        crc = byte << 16
        for _ in range(8):
            crc = ((crc << 1) ^ 0xFFF409) if crc & 0x800000 else (crc << 1)
        table.append(crc & 0xFFFFFF)
    return table


CRC_TABLE = _crc_table()


def crc_residue(msg):
    """The Mode S parity residue: 0 for a clean extended squitter, the
    address for address/parity replies, the interrogator code for DF 11."""
    crc = 0
    for b in msg[:-3]:
        crc = ((crc << 8) & 0xFFFFFF) ^ CRC_TABLE[((crc >> 16) ^ b) & 0xFF]
    return crc ^ int.from_bytes(msg[-3:], "big")


def frame_address(msg):
    """(address, non-ICAO) of a clean Mode S message, or None."""
    df = msg[0] >> 3
    if df in (11, 17, 18):
        if len(msg) != (7 if df == 11 else 14):
            return None
        residue = crc_residue(msg)
        if (df == 11 and residue & ~0x7F) or (df != 11 and residue):
            return None
        addr = int.from_bytes(msg[1:4], "big")
        # DF 18 control field 0 is an ADS-B message of an ICAO address.
        return addr, df == 18 and (msg[0] & 7) != 0
    if df in (0, 4, 5, 16, 20, 21):
        return crc_residue(msg), False
    return None


def parse_beast(data):
    """Escaped Beast frames as (type, 6 timestamp bytes, signal, message,
    escaped-timestamp flags), and the number of bytes parsed."""
    frames, i, n = [], 0, len(data)
    while i + 2 <= n:
        if data[i] != 0x1A or data[i + 1] not in BEAST_LENGTHS:
            break
        need, body, escaped, j = 7 + BEAST_LENGTHS[data[i + 1]], bytearray(), [], i + 2
        while len(body) < need and j < n:
            if data[j] == 0x1A:
                if j + 1 >= n:
                    break
                if data[j + 1] != 0x1A:
                    return frames, i, "0x1a inside a frame at byte %d is not doubled" % j
                escaped.append(True)
                body.append(0x1A)
                j += 2
                continue
            escaped.append(False)
            body.append(data[j])
            j += 1
        if len(body) < need:
            break  # the last frame may still be arriving
        frames.append((data[i + 1], bytes(body[:6]), body[6], bytes(body[7:]), escaped[:6]))
        i = j
    return frames, i, None


# --- BaseStation text -----------------------------------------------------

DATE = re.compile(r"^\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01])$")
TIME = re.compile(r"^([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}$")
HEX_ID = re.compile(r"^[0-9A-F]{6}$|^[0-9A-F]{8}$")
SQUAWK = re.compile(r"^[0-7]{4}$")
CALLSIGN = re.compile(r"^[A-Z0-9 ]{0,8}$")
FIELDS = {"AIR": 10, "ID": 11, "SEL": 11, "STA": 11, "CLK": 10, "MSG": 22}
STATUS = {"PL", "SL", "RM", "AD", "OK"}
# Fields each MSG transmission type carries (1-based: 11 callsign, 12
# altitude, 13 ground speed, 14 track, 15/16 latitude/longitude, 17 vertical
# rate, 18 squawk, 19 alert, 20 emergency, 21 SPI, 22 on ground).
MSG_FIELDS = {1: {11}, 2: {12, 13, 14, 15, 16, 22}, 3: {12, 15, 16, 19, 20, 21, 22},
              4: {13, 14, 17}, 5: {12, 19, 21, 22}, 6: {12, 18, 19, 20, 21, 22},
              7: {12, 22}, 8: {22}}


def _number(text, lo, hi, integer):
    try:
        v = int(text) if integer else float(text)
    except ValueError:
        return False
    return lo <= v <= hi


def _msg_field(k, text):
    if k == 11:
        return bool(CALLSIGN.match(text))
    if k == 12:
        return _number(text, -2000, 130000, True)
    if k == 13:
        return _number(text, 0, 5000, False)
    if k == 14:
        return _number(text, 0, 360, False)
    if k == 15:
        return _number(text, -90, 90, False)
    if k == 16:
        return _number(text, -180, 180, False)
    if k == 17:
        return _number(text, -40000, 40000, True)
    if k == 18:
        return bool(SQUAWK.match(text))
    # flags: -1 true, 0 false
    return text in ("-1", "0")


def parse_basestation(line, now):
    """A dictionary of the line's parts, or raises ValueError naming what is
    wrong. `now` bounds the date-time fields."""
    f = line.split(",")
    kind = f[0]
    if kind not in FIELDS:
        raise ValueError("unknown message type %r" % kind)
    if len(f) != FIELDS[kind]:
        raise ValueError("%s line with %d fields instead of %d" % (kind, len(f), FIELDS[kind]))
    ttype = 0
    if kind == "MSG":
        if not f[1].isdigit() or not 1 <= int(f[1]) <= 8:
            raise ValueError("transmission type %r" % f[1])
        ttype = int(f[1])
    elif f[1] != "":
        raise ValueError("%s line with transmission type %r" % (kind, f[1]))
    for k, what in ((2, "session"), (3, "aircraft"), (5, "flight")):
        if not f[k].isdigit():
            raise ValueError("%s id %r" % (what, f[k]))
    if not HEX_ID.match(f[4]):
        raise ValueError("hex ident %r" % f[4])
    stamps = []
    for k in (6, 8):
        if not DATE.match(f[k]) or not TIME.match(f[k + 1]):
            raise ValueError("date-time %r %r" % (f[k], f[k + 1]))
        stamps.append(time.mktime(time.strptime(f[k] + " " + f[k + 1][:8], "%Y/%m/%d %H:%M:%S")))
    if any(abs(t - now) > 300 for t in stamps):
        raise ValueError("date-time %s %s is not the present" % (f[6], f[7]))
    out = {"type": kind, "ttype": ttype, "addr": int(f[4], 16), "aircraft": int(f[3])}
    if kind in ("ID", "SEL"):
        if not CALLSIGN.match(f[10]):
            raise ValueError("callsign %r" % f[10])
        out["callsign"] = f[10].strip()
    elif kind == "STA":
        if f[10] not in STATUS:
            raise ValueError("status %r" % f[10])
    elif kind == "MSG":
        for k in range(11, 23):
            text = f[k - 1]
            if text == "":
                continue
            if k not in MSG_FIELDS[ttype]:
                raise ValueError("MSG %d carries field %d (%r)" % (ttype, k, text))
            if not _msg_field(k, text):
                raise ValueError("MSG %d field %d is %r" % (ttype, k, text))
        if ttype == 1:
            out["callsign"] = f[10].strip()
        if ttype == 6 and f[17]:
            out["squawk"] = f[17]
        if ttype in (2, 3):
            out["position"] = (float(f[14]), float(f[15]))
    return out


# --- peers ----------------------------------------------------------------

class GatedBeastServer:
    """A Beast receiver on 127.0.0.1: serves the recording to its client in
    real time (by the 12 MHz timestamps), once the gate opens."""

    def __init__(self, data):
        self.frames = beast_server.beast_frames(data)
        self.gate = threading.Event()
        self.stopping = threading.Event()
        self.sent = []
        self.done = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                c, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self._serve(c)  # one client at a time: the station
            c.close()

    def _serve(self, c):
        try:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while not self.gate.wait(0.1):
                if self.stopping.is_set():
                    return
            start, first = time.monotonic(), self.frames[0][1]
            for raw, ts in self.frames:
                due = start + (ts - first) / TICKS_PER_SECOND
                while not self.stopping.is_set() and due - time.monotonic() > 0.002:
                    time.sleep(min(due - time.monotonic(), 0.2))
                if self.stopping.is_set():
                    return
                c.sendall(raw)
                self.sent.append(raw)
            self.done.set()
            while not self.stopping.wait(0.1):
                pass
        except OSError:
            pass

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


class Collector:
    """A TCP client that keeps everything it reads; with `forward`, also
    copies it to another socket (the relay into dump1090's Beast input)."""

    def __init__(self, port, forward=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.forward = forward
        self.data = bytearray()
        self.closed = False
        self.error = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while True:
            try:
                b = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                b = b""
            if not b:
                self.closed = True
                return
            with self.lock:
                self.data += b
            if self.forward:
                try:
                    self.forward.sendall(b)
                except OSError as e:
                    self.error = "relay: %s" % e
                    self.closed = True
                    return

    def snapshot(self):
        with self.lock:
            return bytes(self.data)

    def close(self):
        for s in (self.sock, self.forward):
            if s:
                try:
                    s.close()
                except OSError:
                    pass


class Dump1090:
    def __init__(self, binary, workdir):
        self.json_dir = os.path.join(workdir, "json")
        os.mkdir(self.json_dir)
        self.bi_port = zfpeers.free_port()
        # Port 0 turns a listener off; its Beast input is the only one needed.
        argv = [binary, "--net-only", "--net-bind-address", "127.0.0.1",
                "--net-bi-port", str(self.bi_port), "--net-ri-port", "0", "--net-ro-port", "0",
                "--net-sbs-port", "0", "--net-bo-port", "0", "--net-http-port", "0",
                "--net-heartbeat", "0", "--write-json", self.json_dir, "--write-json-every", "1",
                "--lat", str(STATION[0]), "--lon", str(STATION[1]), "--quiet"]
        with open(os.path.join(workdir, "dump1090.log"), "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=workdir)

    def connect(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                return socket.create_connection(("127.0.0.1", self.bi_port), timeout=0.5)
            except OSError:
                time.sleep(0.1)
        return None

    def read(self, name):
        try:
            with open(os.path.join(self.json_dir, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None  # not written yet, or being replaced

    def stop(self):
        return zfpeers.stop_process(self.proc)


# --- the test -------------------------------------------------------------

def recording(workdir):
    path = os.path.join(workdir, "traffic.bin")
    subprocess.run([SIM, "--aircraft", str(AIRCRAFT), "--duration", str(SECONDS), "--seed", str(SEED),
                    "--lat", str(STATION[0]), "--lon", str(STATION[1]), "--ground-fraction", "0.2",
                    "--nonicao-fraction", "0.1", "--beast-out", path, "--quiet"],
                   check=True, timeout=30)
    with open(path, "rb") as f:
        return f.read()


def check_raw_feed(raw, sent, st):
    """The raw feed: every received frame in order, message unchanged, the
    timestamp's last three bytes blurred to zero (a byte received as an
    escaped 0x1a pair stays); per-address frame counts."""
    frames, parsed, error = parse_beast(raw)
    check(error is None, "raw feed: Beast escaping (%s)" % error, st)
    check(len(raw) - parsed < 2 * 23, "raw feed: nothing but whole frames (%d of %d bytes parsed)"
          % (parsed, len(raw)), st)
    received, _, _ = parse_beast(b"".join(sent))
    received = [f for f in received if f[0] != 0x34]  # status frames are never forwarded
    print("frames played: %d, frames on the raw feed: %d" % (len(received), len(frames)))
    check(len(frames) == len(received), "raw feed: one frame for each frame received (%d of %d)"
          % (len(frames), len(received)), st)
    changed = [k for k, (a, b) in enumerate(zip(frames, received)) if (a[0], a[3]) != (b[0], b[3])]
    check(not changed, "raw feed: types and messages unchanged, in order (first change at frame %s)"
          % changed[:1], st)
    kept = [k for k, (a, b) in enumerate(zip(frames, received)) if a[1][:3] != b[1][:3]]
    check(not kept, "raw feed: the first three timestamp bytes are kept (first change at frame %s)" % kept[:1], st)
    blurred = [k for k, (a, b) in enumerate(zip(frames, received))
               if any(a[1][i] != 0 and not (a[1][i] == b[1][i] == 0x1A and a[4][i]) for i in range(3, 6))]
    check(not blurred, "raw feed: the timestamp's last three bytes are zero (first not at frame %s)"
          % blurred[:1], st)
    # The signal byte is a random value, never 0x1a but where 0x1a came in
    # as an escaped pair.
    signals = collections.Counter(f[2] for f in frames)
    stray = [k for k, (a, b) in enumerate(zip(frames, received)) if a[2] == 0x1A and b[2] != 0x1A]
    check(not stray, "raw feed: the blurred signal byte is 0x1a only where it came in so (%d of %d frames; "
          "%d distinct values)" % (len(stray), len(frames), len(signals)), st)
    print("signal bytes: %d of %d frames as received, %d came in as 0x1a" % (
        sum(1 for a, b in zip(frames, received) if a[2] == b[2]), len(frames),
        sum(1 for b in received if b[2] == 0x1A)))
    per_address = collections.Counter()
    for f in frames:
        key = frame_address(f[3])
        if key:
            per_address[key] += 1
    return per_address


def main():
    dump1090 = shutil.which("dump1090-mutability")
    check(dump1090 is not None, "dump1090-mutability is installed (make deps installs it)")
    for path in (BIN, SIM):
        check(os.access(path, os.X_OK), "%s is built" % path)
    started = time.monotonic()

    def left():
        return BUDGET - (time.monotonic() - started)

    with tempfile.TemporaryDirectory(prefix="zf-raw-consumer-") as workdir:
        data = recording(workdir)
        server = GatedBeastServer(data)
        ntp = FakeNtp(workdir)
        dump = Dump1090(dump1090, workdir)
        bs_port, raw_port = zfpeers.free_port(), zfpeers.free_port()
        st = Station(["--receiver=beast-tcp", "--host=127.0.0.1:%d" % server.port, "--bs=yes",
                      "--bs-port=%d" % bs_port, "--raw=yes", "--raw-port=%d" % raw_port], workdir, ntp.port)
        relay = bs = None
        try:
            into_dump = dump.connect(15)
            check(into_dump is not None, "dump1090-mutability listens on its Beast input 127.0.0.1:%d"
                  % dump.bi_port)
            check(st.wait_for("[bs][i]Starting server on 127.0.0.1:%d" % bs_port, timeout=30), "bs server listens", st)
            check(st.wait_for("[raw][i]Starting server on 127.0.0.1:%d" % raw_port, timeout=30),
                  "raw server listens (after the clock synchronisation)", st)
            bs = zfpeers.wait_until(lambda: _connect(bs_port), 10)
            check(bs and st.wait_for("[bs][i]New client connected", timeout=10), "BaseStation client connected", st)
            into_raw = zfpeers.wait_until(lambda: _connect(raw_port, into_dump), 10)
            relay = into_raw
            check(relay and st.wait_for("[raw][i]New client connected", timeout=10),
                  "relay connected: station raw feed -> dump1090-mutability Beast input", st)

            # The traffic starts only now: both sides see it from its first frame.
            server.gate.set()
            check(zfpeers.wait_until(server.done.is_set, max(5.0, left() - 15)),
                  "the receiver played %d s of traffic (%d frames)" % (SECONDS, len(server.sent)), st)
            # Let the last frames through and dump1090 rewrite its list.
            time.sleep(3.0 if not SANITIZED else 4.0)
            check(relay.error is None and not relay.closed, "the relay ran to the end (%s)" % relay.error, st)
            seen = zfpeers.wait_until(lambda: dump.read("aircraft.json"), 10)
            raw, text = relay.snapshot(), bs.snapshot()
        finally:
            for c in (relay, bs):
                if c:
                    c.close()
            server.stop()
            dump_status = dump.stop()
            status = st.stop()
            ntp.stop()
        check(status == 0, "SIGTERM ends the station with status 0 (got %s)" % status, st)
        check(dump_status is not None, "dump1090-mutability stopped (status %s)" % dump_status)
        check(st.count("runtime error:") == 0 and st.count("Sanitizer") == 0,
              "the station's output holds no sanitizer report", st)

        # The station's BaseStation lines.
        now = time.time()
        lines = text.decode("ascii", "replace").split("\r\n")
        check(lines[-1] == "", "the BaseStation stream ends with a whole line")
        lines = lines[:-1]
        bad, parsed = [], []
        for l in lines:
            try:
                parsed.append(parse_basestation(l, now))
            except ValueError as e:
                bad.append((l, str(e)))
        kinds = collections.Counter(p["type"] + ("," + str(p["ttype"]) if p["ttype"] else "") for p in parsed)
        print("BaseStation lines: %d, by type: %s" % (len(lines), dict(sorted(kinds.items()))))
        check(len(lines) > 100, "BaseStation lines arrive (%d)" % len(lines), st)
        check(not bad, "every BaseStation line parses (%d bad; first: %r)" % (len(bad), bad[:1]), st)
        # Flags: the layout writes true as -1 and false as 0.
        flags = collections.Counter()
        for l in lines:
            f = l.split(",")
            if f[0] == "MSG":
                for k in range(18, 22):
                    if f[k]:
                        flags[(int(f[1]), k + 1, f[k])] += 1
        print("MSG flag fields (type, field, value): count: %s" % dict(sorted(flags.items())))
        station_lines = collections.Counter(p["addr"] for p in parsed)
        station_calls, station_squawks, station_positions = {}, {}, {}
        station_ids = collections.defaultdict(set)
        for p in parsed:
            station_ids[p["addr"]].add(p["aircraft"])
            if p.get("callsign"):
                station_calls[p["addr"]] = p["callsign"]
            if p.get("squawk"):
                station_squawks[p["addr"]] = p["squawk"]
            if p.get("position"):
                station_positions[p["addr"]] = p["position"]
        renumbered = {a: n for a, n in station_ids.items() if len(n) != 1}
        check(not renumbered, "each aircraft keeps its BaseStation number (%s)" % renumbered)
        check(all(k in ("AIR", "ID") or k.startswith("MSG") for k in kinds),
              "nothing was removed or lost during the run (%s)" % dict(kinds))
        first = {}
        for p in parsed:
            first.setdefault(p["addr"], p["type"])
        check(all(t == "AIR" for t in first.values()), "every aircraft is announced with AIR before its other lines")

        # The raw feed as dump1090 received it.
        frames_per_address = check_raw_feed(raw, server.sent, None)

        # dump1090-mutability's view.
        check(seen and isinstance(seen.get("aircraft"), list), "dump1090-mutability wrote its aircraft list")
        print("dump1090-mutability: %d messages over its aircraft, %d positions, %d callsigns, %d squawks"
              % (sum(ac.get("messages", 0) for ac in seen["aircraft"]),
                 sum(1 for ac in seen["aircraft"] if "lat" in ac),
                 sum(1 for ac in seen["aircraft"] if ac.get("flight", "").strip()),
                 sum(1 for ac in seen["aircraft"] if ac.get("squawk"))))

        def station_key(addr):
            return addr & 0xFFFFFF, addr > 0xFFFFFF

        def dump_key(ac):
            return int(ac["hex"].lstrip("~"), 16), ac["hex"].startswith("~")

        theirs = {dump_key(ac): ac for ac in seen["aircraft"]}
        ours = {station_key(a): a for a in station_lines}
        strong = {k for k, ac in theirs.items() if ac.get("messages", 0) >= FEW}
        print("aircraft: station %d, dump1090-mutability %d (%d with %d messages or more), generated %d"
              % (len(ours), len(theirs), len(strong), FEW, AIRCRAFT))
        for k in sorted(set(ours) | set(theirs)):
            if k not in ours or k not in theirs:
                print("  only %s: %06X%s, station lines %d, dump1090 messages %s, raw frames %d"
                      % ("station" if k in ours else "dump1090", k[0], " (non-ICAO)" if k[1] else "",
                         station_lines.get(ours.get(k), 0), theirs.get(k, {}).get("messages"),
                         frames_per_address.get(k, 0)))
        print("  address   station: lines callsign squawk position | dump1090: messages callsign squawk position"
              " | raw frames")
        for k in sorted(set(ours) | set(theirs)):
            a, ac = ours.get(k), theirs.get(k, {})
            pos = station_positions.get(a)
            print("  %s%06X  %5d %-8s %-4s %-19s | %5s %-8s %-4s %-19s | %d" % (
                "~" if k[1] else " ", k[0], station_lines.get(a, 0), station_calls.get(a, "-"),
                station_squawks.get(a, "-"), "%.4f,%.4f" % pos if pos else "-", ac.get("messages", "-"),
                ac.get("flight", "-").strip() or "-", ac.get("squawk", "-"),
                "%.4f,%.4f" % (ac["lat"], ac["lon"]) if "lat" in ac else "-", frames_per_address.get(k, 0)))
        missing = sorted("%06X" % k[0] for k in strong - set(ours))
        check(not missing, "every aircraft dump1090-mutability saw well, the station reports (missing %s)" % missing)
        unseen = sorted("%06X" % k[0] for k in set(ours) - set(theirs)
                        if frames_per_address.get(k, 0) >= FEW or station_lines[ours[k]] >= FEW)
        check(not unseen, "every aircraft the station reports, dump1090-mutability saw on the raw feed (not %s)"
              % unseen)
        check(len(strong) >= AIRCRAFT * 0.8, "most generated aircraft are seen well (%d of %d)"
              % (len(strong), AIRCRAFT))

        both_calls = disagree = 0
        for k, ac in theirs.items():
            theirs_cs = ac.get("flight", "").strip()
            ours_cs = station_calls.get(ours.get(k))
            if theirs_cs and ours_cs:
                both_calls += 1
                if theirs_cs != ours_cs:
                    disagree += 1
                    print("  callsign of %06X: station %r, dump1090 %r" % (k[0], ours_cs, theirs_cs))
        check(disagree == 0, "callsigns agree where both know one (%d compared)" % both_calls)
        check(both_calls >= len(strong) * 0.5, "callsigns are known on both sides for most aircraft (%d)"
              % both_calls)
        both_squawks = disagree = 0
        for k, ac in theirs.items():
            ours_sq = station_squawks.get(ours.get(k))
            if ac.get("squawk") and ours_sq:
                both_squawks += 1
                if ac["squawk"] != ours_sq:
                    disagree += 1
                    print("  squawk of %06X: station %s, dump1090 %s" % (k[0], ours_sq, ac["squawk"]))
        check(disagree == 0, "squawks agree where both know one (%d compared)" % both_squawks)
        # Both decoded the same last frames: their latest positions are close.
        both_positions = disagree = 0
        for k, ac in theirs.items():
            ours_pos = station_positions.get(ours.get(k))
            if "lat" in ac and ours_pos:
                both_positions += 1
                err = max(abs(ac["lat"] - ours_pos[0]), abs(ac["lon"] - ours_pos[1]))
                if err > POSITION_TOLERANCE:
                    disagree += 1
                    print("  position of %06X: station %.5f,%.5f, dump1090 %.5f,%.5f"
                          % (k[0], ours_pos[0], ours_pos[1], ac["lat"], ac["lon"]))
        check(disagree == 0, "latest positions agree within %.2f degree (%d compared)"
              % (POSITION_TOLERANCE, both_positions))
        check(both_positions >= len(strong) * 0.5, "positions are known on both sides for most aircraft (%d)"
              % both_positions)
        print("took %.1f s" % (time.monotonic() - started))
    print("all raw-feed consumer end-to-end checks passed")
    return 0


def _connect(port, forward=None):
    try:
        return Collector(port, forward)
    except OSError:
        return None


if __name__ == "__main__":
    sys.exit(main())
