"""The local feeds of the real binary, end to end: a Beast receiver on
127.0.0.1 feeds the station; BaseStation clients on the bs port get lines of
the standard layout, raw clients get Beast frames; the seventh client is
refused, a client that stops reading is dropped while the others go on, and
connection storms leave the station's descriptors where they were."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
from zfstation import BeastServer, FakeNtp, Station, check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")

D = r"\d{4}/\d{2}/\d{2},\d{2}:\d{2}:\d{2}\.\d{3},\d{4}/\d{2}/\d{2},\d{2}:\d{2}:\d{2}\.\d{3}"
P = r",333,\d+,[0-9A-F]{6,8},\d+," + D
INT, F5, CS = r"-?\d+", r"-?\d+\.\d{5}", r"[ -+\--~]{0,8}"
LINE_PATTERNS = [re.compile(p) for p in (
    "^AIR," + P + "$",
    "^ID," + P + "," + CS + "$",
    "^MSG,1" + P + "," + CS + ",,,,,,,,,,,$",
    "^MSG,2" + P + ",," + INT + ",,," + F5 + "," + F5 + ",,,,,,-1$",
    "^MSG,3" + P + ",," + INT + ",,," + F5 + "," + F5 + ",,,0,0,0,0$",
    "^MSG,4" + P + ",,," + INT + r"\.0,-?\d+\.\d,,," + INT + ",,,,,$",
    "^MSG,5" + P + ",," + INT + ",,,,,,,0,,0,(0|-1)$",
    "^MSG,6" + P + ",," + INT + ",,,,,,[0-9a-f]{4},0,0,0,(0|-1)$",
    "^MSG,8" + P + ",,,,,,,,,,,,(0|-1)$",
    "^STA," + P + ",(SL|RM)$",
)]


class Reader:
    """A feed client that keeps reading into a buffer."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.data = bytearray()
        self.closed = False
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while True:
            if not self.reading.is_set():
                time.sleep(0.05)
                continue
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

    def size(self):
        with self.lock:
            return len(self.data)

    def text(self):
        with self.lock:
            return bytes(self.data).decode("ascii", "replace")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def recording(workdir):
    path = os.path.join(workdir, "traffic.bin")
    subprocess.run([SIM, "--aircraft", "30", "--duration", "60", "--seed", "11", "--beast-out", path,
                    "--quiet"], check=True)
    with open(path, "rb") as f:
        return f.read()


def check_lines(text, st, first):
    lines = text.split("\r\n")
    complete = lines[:-1]  # the last piece may still be arriving
    check(len(complete) > 20, "BaseStation lines arrive (%d)" % len(complete), st)
    bad = [l for l in complete if not any(p.match(l) for p in LINE_PATTERNS)]
    check(not bad, "every line has its strict shape (first bad: %r)" % (bad[:1],), st)
    fields = [len(l.split(",")) for l in complete if l.startswith("MSG,")]
    check(fields and all(n == 22 for n in fields), "every MSG line has the 22 standard fields", st)
    check(complete[0].startswith("AIR,") or complete[0].startswith("MSG,") or complete[0].startswith("ID,"),
          "lines start at a line boundary", st)
    if first:  # aircraft are announced once, to whoever is connected then
        check(any(l.startswith("AIR,") for l in complete), "new aircraft are announced with AIR", st)
    check(any(l.startswith("MSG,3,") for l in complete), "airborne positions arrive as MSG 3", st)


def check_beast(data, st):
    # Escaped Beast frames: 0x1a, type, 6 timestamp bytes (the last three
    # blurred), signal, message; 0x1a inside doubled.
    i, frames = 0, 0
    lengths = {ord("1"): 2, ord("2"): 7, ord("3"): 14}
    while i + 2 <= len(data):
        if data[i] != 0x1A or data[i + 1] not in lengths:
            break
        body, j = bytearray(), i + 2
        need = 7 + lengths[data[i + 1]]
        while len(body) < need and j < len(data):
            if data[j] == 0x1A:
                if j + 1 >= len(data):
                    break
                if data[j + 1] != 0x1A:
                    check(False, "raw feed: 0x1a inside a frame is doubled", st)
                j += 1
            body.append(data[j])
            j += 1
        if len(body) < need:
            break  # the last frame may still be arriving
        # Blurred: zero, except a byte received as an escaped 0x1a pair.
        if any(b not in (0, 0x1A) for b in body[3:6]):
            check(False, "raw feed: the timestamp's last three bytes are zero (%s)" % body[:7].hex(), st)
        frames += 1
        i = j
    check(frames > 50, "raw feed: whole Beast frames from the first byte on (%d)" % frames, st)
    check(len(data) - i < 2 * 23, "raw feed: nothing but frames (%d of %d bytes parsed)" % (i, len(data)), st)


def main():
    with tempfile.TemporaryDirectory(prefix="zf-feeds-e2e-") as workdir:
        data = recording(workdir)
        server = BeastServer(data)
        ntp = FakeNtp(workdir)
        bs_port, raw_port = zfpeers.free_port(), zfpeers.free_port()
        st = Station(["--receiver=beast-tcp", "--host=127.0.0.1:%d" % server.port, "--bs=yes",
                      "--bs-port=%d" % bs_port, "--raw=yes", "--raw-port=%d" % raw_port], workdir, ntp.port)
        readers = []
        try:
            check(st.wait_for("[bs][i]Starting server on 127.0.0.1:%d" % bs_port), "bs server listens", st)
            check(st.wait_for("[raw][i]Starting server on 127.0.0.1:%d" % raw_port), "raw server listens", st)

            # BaseStation: six clients, all served; the seventh is refused.
            for k in range(6):
                readers.append(Reader(bs_port, rcvbuf=4096 if k == 5 else None))
                check(st.wait_for("[bs][i]New client connected", k + 1), "bs client %d accepted" % (k + 1), st)
            seventh = Reader(bs_port)
            check(zfpeers.wait_until(lambda: seventh.closed, 30), "the seventh bs client is closed", st)
            check(st.count("[bs][w]Too many connections!") == 1, "Too many connections! logged", st)
            seventh.close()
            check(zfpeers.wait_until(lambda: all(r.size() > 4000 for r in readers), 60),
                  "every bs client receives lines", st)

            # The sixth stops reading: it is dropped, the others go on.
            stalled = readers.pop()
            stalled.reading.clear()
            check(st.wait_for("[bs][i]Client disconnected, 5 left", 1, 90),
                  "the bs client that stopped reading is dropped", st)
            sizes = [r.size() for r in readers]
            check(zfpeers.wait_until(lambda: all(r.size() > n + 10000 for r, n in zip(readers, sizes)), 30),
                  "the other bs clients keep receiving", st)
            check(not any(r.closed for r in readers), "the other bs clients stay connected", st)
            for k, r in enumerate(readers):
                check_lines(r.text(), st, k == 0)
            stalled.reading.set()
            check(zfpeers.wait_until(lambda: stalled.closed, 30), "the dropped client's socket was closed", st)
            stalled.close()
            for r in readers:
                r.close()

            # Raw: whole Beast frames with blurred timestamps.
            raw = Reader(raw_port)
            check(st.wait_for("[raw][i]New client connected", 1), "raw client accepted", st)
            check(zfpeers.wait_until(lambda: raw.size() > 5000, 30), "the raw client receives frames", st)
            check_beast(bytes(raw.data), st)
            raw.close()

            # Storms: connect and reset, connect and leave, send rubbish (the
            # listener takes one connection a second, so a short storm).
            time.sleep(1.5)
            base = st.fds()
            for i in range(24):
                port = bs_port if i % 2 else raw_port
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(5)
                try:
                    s.connect(("127.0.0.1", port))
                    if i % 3 == 0:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    elif i % 3 == 1:
                        s.sendall(b"\x1a" * 1000 + b"GET / HTTP/1.0\r\n\r\n")
                except OSError:
                    pass
                s.close()
            check(zfpeers.wait_until(lambda: st.fds() <= base, 60),
                  "descriptors back to %d after the storm (now %d)" % (base, st.fds()), st)
            check(st.proc.poll() is None, "the station still runs", st)
            after = Reader(bs_port)
            check(zfpeers.wait_until(lambda: after.size() > 500, 60), "a new bs client is served after the storm", st)
            after.close()
        finally:
            for r in readers:
                r.close()
            server.stop()
            status = st.stop()
            ntp.stop()
        check(status == 0, "SIGTERM ends the station with status 0 (got %s)" % status, st)
    print("all local feed end-to-end checks passed")


if __name__ == "__main__":
    main()
