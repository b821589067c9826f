"""The station from the receiver to the aircraft table, end to end: the real
binary reads a Beast server on 127.0.0.1, survives the server going away
twenty times without leaking, replays a file once and stops, and keeps
running through receivers that send garbage, never send, or do not exist."""

import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import beast_server  # noqa: E402
import zfstation  # noqa: E402
from zfstation import BeastServer, check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
SLOW = zfstation.SANITIZED
# A debug line per decoded frame: time, stamp, address (six hex digits, two
# more for a non-ICAO address), then the aircraft's fields.
DEBUG_LINE = re.compile(r"^\d+,\d+,[0-9a-f]{6}(?:[0-9a-f]{2})?,")
# The recording (zeltsim, 20 aircraft, 60 s, seed 7) holds this many frames,
# and decoding all of it, in order, gives this many debug lines; the SBS-1
# record file made of its first 400 extended squitters gives RECORD_LINES.
# A frame lost anywhere changes the count. A change of the generator's
# traffic or of the decoder's rules changes it too: then recount.
RECORDING_FRAMES = 7145
RECORDING_LINES = 6170
RECORD_MESSAGES = 400
RECORD_LINES = 329
# A name the resolver refuses by its characters, so that no name server is
# ever asked (a resolvable-looking name would go out to the network's DNS).
NO_SUCH_HOST = "zf_no_such_host"


class Station(zfstation.Station):
    """The station without its BaseStation feed; patterns are regular
    expressions."""

    def __init__(self, args, workdir):
        super().__init__(["--bs=no"] + args, workdir)

    count = zfstation.Station.count_re
    wait_for = zfstation.Station.wait_for_re

    def debug_lines(self):
        with self.lock:
            return sum(1 for l in self.lines if DEBUG_LINE.match(l))


def recording(workdir):
    path = os.path.join(workdir, "traffic.bin")
    subprocess.run([SIM, "--aircraft", "20", "--duration", "60", "--seed", "7", "--beast-out", path,
                    "--quiet"], check=True)
    with open(path, "rb") as f:
        return path, f.read()


def reconnect_cycles(workdir, data):
    server = BeastServer(data)
    port = server.port
    st = Station(["--receiver=beast-tcp", "--host=127.0.0.1:%d" % port, "--debug=stdout"], workdir)
    try:
        check(zfpeers.wait_until(lambda: st.debug_lines() > 20, 30), "aircraft decoded from the Beast server", st)
        cycles = 20
        base = None
        for i in range(cycles):
            server.stop()
            check(st.wait_for(r"\[reader\]\[i\]\[0\]Connection terminated", i + 1, 30),
                  "cycle %d: connection terminated logged" % (i + 1), st)
            before = st.debug_lines()
            server = BeastServer(data, port=port)
            check(st.wait_for(r"Connecting to Generic receiver", i + 2, 30), "cycle %d: reconnects" % (i + 1), st)
            check(zfpeers.wait_until(lambda: st.debug_lines() > before, 30),
                  "cycle %d: the table keeps filling" % (i + 1), st)
            if i == 1:
                base = (st.fds(), st.threads(), st.rss_kb())
        end = (st.fds(), st.threads(), st.rss_kb())
        print("descriptors, threads, RSS kB after 2 cycles:", base, "after %d:" % cycles, end)
        check(end[0] <= base[0], "no descriptor leaks across reconnects", st)
        check(end[1] <= base[1], "no thread leaks across reconnects", st)
        if not SLOW:
            check(end[2] - base[2] < 4096, "memory stays flat across reconnects", st)
    finally:
        server.stop()
        status = st.stop()
    check(status == 0, "SIGTERM ends the station with status 0 (got %s)" % status, st)


def play_once(workdir, path):
    st = Station(["--receiver=beast", "--path=file://" + path, "--play-once=yes", "--debug=stdout"], workdir)
    try:
        status = st.proc.wait(120)
    except subprocess.TimeoutExpired:
        status = None
    st.thread.join(5)
    check(status == 0, "play-once replay exits 0 (got %s)" % status, st)
    check(st.count(r"\[main\]\[i\]Terminated successfully") == 1, "Terminated successfully", st)
    check(st.debug_lines() == RECORDING_LINES, "the whole file was decoded (%d debug lines, expected %d)"
          % (st.debug_lines(), RECORDING_LINES), st)


def beast_frames(data):
    """(type, body) of every whole Beast frame in a recording, escapes undone."""
    return [(kind, body) for _, _, kind, body in beast_server.beast_spans(data)]


def beast_long_frames(data):
    """The 14-byte messages of the Beast frames of type '3' in a recording."""
    return [body[7:] for kind, body in beast_frames(data) if kind == 0x33]


def record_play_once(workdir, data):
    """An SBS-1 record file (marker, then time, type, length and packet image
    per record) replayed once: the station stops by itself after the ring drains."""
    messages = [m for m in beast_long_frames(data) if m[0] >> 3 == 17][:RECORD_MESSAGES]
    path = os.path.join(workdir, "traffic.rec")
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 1))
        for n, m in enumerate(messages):
            image = bytes([0x10, 0x02, 0x01, 0, 0, 0, 0]) + m + bytes([0x10, 0x03, 0, 0])
            f.write(struct.pack("<IBB", 1700000000 + n // 10, 0x01, len(image)) + image)
    st = Station(["--receiver=sbs1-record", "--path=" + path, "--play-once=yes", "--debug=stdout"], workdir)
    try:
        status = st.proc.wait(120)
    except subprocess.TimeoutExpired:
        status = None
    st.thread.join(5)
    check(len(messages) == RECORD_MESSAGES, "record file holds %d extended squitters" % len(messages))
    check(status == 0, "record replay exits 0 (got %s)" % status, st)
    check(st.count(r"\[reader\]\[i\]\[0\]File endianess is compatible") == 1, "record marker read", st)
    check(st.count(r"\[main\]\[i\]Terminated successfully") == 1, "record replay: Terminated successfully", st)
    check(st.debug_lines() == RECORD_LINES, "the whole record file was decoded (%d debug lines, expected %d)"
          % (st.debug_lines(), RECORD_LINES), st)


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def sbs1_packet(kind, payload):
    """DLE STX, type, payload and checksum with every DLE doubled, DLE ETX."""
    crc = crc16_xmodem(bytes([kind]) + payload)
    stuff = lambda b: b.replace(b"\x10", b"\x10\x10")  # noqa: E731
    return b"\x10\x02" + stuff(bytes([kind]) + payload) + b"\x10\x03" + stuff(bytes([crc >> 8, crc & 0xFF]))


class Sbs1Server:
    """An SBS-1 receiver on 127.0.0.1: keeps what the station sends and,
    once the station's start command came, sends its packets in a loop."""

    START = sbs1_packet(0x37, b"\x01" + bytes(7))

    def __init__(self, packets):
        self.packets = packets
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(30)
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        c.settimeout(0.05)
        pos = 0
        with c:
            while not self.stopping.is_set():
                try:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    self.received += chunk
                except socket.timeout:
                    pass
                except OSError:
                    break
                if self.START in self.received:
                    try:
                        c.sendall(self.packets[pos:pos + 512])
                    except OSError:
                        break
                    pos = (pos + 512) % len(self.packets)

    def starts(self):
        return bytes(self.received).count(self.START)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()


def sbs1_tcp(workdir, data):
    """An SBS-1 receiver over TCP: the start command, frames into the table,
    the command once more when the station lets go of the receiver."""
    messages = [m for m in beast_long_frames(data) if m[0] >> 3 == 17][:2000]
    packets = b"".join(sbs1_packet(0x01, bytes(4) + m) for m in messages)
    server = Sbs1Server(packets)
    st = Station(["--receiver=sbs1tcp", "--host=127.0.0.1:%d" % server.port, "--debug=stdout"], workdir)
    try:
        check(st.wait_for(r"\[reader\]\[i\]\[0\]Connecting to SBS1 receiver on 127\.0\.0\.1:%d$" % server.port),
              "SBS-1: connects to the configured port", st)
        check(zfpeers.wait_until(lambda: server.starts() >= 1, 30), "SBS-1: start command received", st)
        check(zfpeers.wait_until(lambda: st.debug_lines() > 20, 30), "SBS-1: aircraft decoded", st)
    finally:
        status = st.stop()
        zfpeers.wait_until(lambda: server.starts() >= 2, 10)
        server.stop()
    check(status == 0, "SBS-1: SIGTERM ends the station with status 0 (got %s)" % status, st)
    check(server.starts() == 2, "SBS-1: the start command again at the disconnect (%d)" % server.starts(), st)


def bad_receivers(workdir):
    garbage = bytes(random.Random(3).getrandbits(8) for _ in range(65536))
    silent = BeastServer(b"")
    noisy = BeastServer(garbage)
    empty = os.path.join(workdir, "empty.rec")
    open(empty, "wb").close()
    truncated = os.path.join(workdir, "truncated.rec")
    with open(truncated, "wb") as f:
        f.write(b"\x01\x00\x00\x00" + b"\x00\x00\x00\x00\x01\x19" + b"\x10\x02\x01")
    cases = [
        ("garbage", ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % noisy.port], r"Connecting to Generic"),
        ("silent", ["--receiver=beast-tcp", "--host=127.0.0.1:%d" % silent.port], r"Connecting to Generic"),
        ("unresolvable", ["--receiver=beast-tcp", "--host=%s:30005" % NO_SUCH_HOST], r"Could not connect"),
        ("missing device", ["--receiver=beast", "--path=/dev/zf-no-such-device"], r"Could not connect"),
        ("missing SBS-1 host", ["--receiver=sbs1tcp", "--host=" + NO_SUCH_HOST],
         r"\[reader\]\[e\]\[0\]Could not resolve " + NO_SUCH_HOST + "$"),
        ("empty record file", ["--receiver=sbs1-record", "--path=" + empty], r"Opening SBS1 record file"),
        ("truncated record file", ["--receiver=sbs1-record", "--path=" + truncated], r"Opening SBS1 record file"),
    ]
    try:
        stations = [(name, Station(args, workdir), pattern) for name, args, pattern in cases]
        for name, st, pattern in stations:
            check(st.wait_for(pattern, 1, 30), "%s: logged" % name, st)
        time.sleep(6)  # past one retry pause
        for name, st, pattern in stations:
            check(st.proc.poll() is None, "%s: still running" % name, st)
            if name not in ("garbage", "silent"):
                check(st.count(pattern) >= 2, "%s: retried" % name, st)
        for name, st, _ in stations:
            check(st.stop() == 0, "%s: clean stop" % name, st)
    finally:
        silent.stop()
        noisy.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="zf-reader-e2e-") as workdir:
        path, data = recording(workdir)
        check(len(beast_frames(data)) == RECORDING_FRAMES, "the recording holds %d Beast frames (expected %d)"
              % (len(beast_frames(data)), RECORDING_FRAMES))
        play_once(workdir, path)
        record_play_once(workdir, data)
        sbs1_tcp(workdir, data)
        bad_receivers(workdir)
        reconnect_cycles(workdir, data)
    print("all reader end-to-end checks passed")


if __name__ == "__main__":
    main()
