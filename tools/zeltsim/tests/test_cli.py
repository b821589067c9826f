#!/usr/bin/env python3
"""zeltsim from the outside: usage and bad options, reproducible files in
every format, and the live Beast server serving clients that come and go."""
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

FAILURES = []
PASSED = [0]


def check(cond, what):
    if cond:
        PASSED[0] += 1
    else:
        FAILURES.append(what)
        print("FAIL:", what)


def zeltsim():
    env = os.environ.get("ZELTSIM")
    if env:
        return env
    return os.path.join(os.environ.get("ZF_BINARY_DIR", "build"), "zeltsim")


def run(args, timeout=60):
    return subprocess.run([zeltsim()] + args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def crc24(data):
    crc = 0
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1FFF409
    return crc & 0xFFFFFF


def parse_beast(buf):
    """Strict Beast reader: list of (type, timestamp, signal, message)."""
    frames, i = [], 0
    while i < len(buf):
        if buf[i] != 0x1A or i + 1 >= len(buf):
            i += 1
            continue
        t = buf[i + 1]
        need = {0x32: 14, 0x33: 21}.get(t)
        if need is None:
            i += 2
            continue
        body, j, ok = bytearray(), i + 2, True
        while len(body) < need and j < len(buf):
            if buf[j] == 0x1A:
                if j + 1 < len(buf) and buf[j + 1] == 0x1A:
                    body.append(0x1A)
                    j += 2
                else:
                    ok = False
                    break
            else:
                body.append(buf[j])
                j += 1
        if ok and len(body) == need:
            frames.append((t, int.from_bytes(body[:6], "big"), body[6], bytes(body[7:])))
        i = j
    return frames


def test_usage_and_bad_options():
    r = run(["--help"])
    check(r.returncode == 0 and b"Usage: zeltsim" in r.stdout, "--help prints the usage and exits 0")
    for args in (["--bogus"], ["--aircraft", "0", "--beast-out", "x"], ["--aircraft"],
                 ["--lat", "north", "--truth", "x"], ["--beast-listen", "-1"], ["--frames", "1"],
                 ["--corrupt", "2", "--avr-out", "x"], ["--start-time", "soon", "--avr-out", "x"]):
        r = run(args)
        check(r.returncode == 2 and r.stderr.startswith(b"zeltsim: ") and b"--help" in r.stderr,
              f"{args} exits 2 with a clear error (got {r.returncode}: {r.stderr[:120]!r})")
    r = run(["--beast-out", "/nonexistent-dir/x.beast", "--frames", "5"])
    check(r.returncode == 1 and b"cannot open /nonexistent-dir/x.beast" in r.stderr,
          "an unwritable output exits 1 and names the file")


def test_files(tmp):
    def make(tag, seed):
        paths = {k: os.path.join(tmp, f"{tag}.{k}") for k in ("beast", "txt", "rec", "truth")}
        r = run(["--aircraft", "40", "--seed", str(seed), "--frames", "3000", "--start-time", "2026-12-18T17:00:00Z",
                 "--beast-out", paths["beast"], "--avr-out", paths["txt"], "--sbs1-records", paths["rec"],
                 "--truth", paths["truth"], "--quiet"])
        check(r.returncode == 0, f"file run {tag} exits 0 ({r.stderr!r})")
        return {k: open(p, "rb").read() for k, p in paths.items()}

    a, b, c = make("a", 5), make("b", 5), make("c", 6)
    check(a == b, "the same seed gives byte-identical outputs")
    check(a["beast"] != c["beast"], "another seed gives other traffic")

    frames = parse_beast(a["beast"])
    check(len(frames) == 3000, f"--frames 3000 writes 3000 Beast frames (got {len(frames)})")
    stamps = [f[1] for f in frames]
    check(all(x < y for x, y in zip(stamps, stamps[1:])), "Beast timestamps rise strictly")
    span = (stamps[-1] - stamps[0]) / 12e6
    check(5 < span < 120, f"timestamps count 12 MHz ticks ({span:.1f} s for 3000 frames of 40 aircraft)")
    ok = sum(1 for f in frames if (f[3][0] >> 3) in (17, 18) and crc24(f[3]) == 0)
    es = sum(1 for f in frames if (f[3][0] >> 3) in (17, 18))
    check(es > 1000 and ok == es, f"every extended squitter has good parity ({ok}/{es})")

    lines = a["txt"].decode().splitlines()
    check(len(lines) == 3000 and all(l.startswith("*") and l.endswith(";") for l in lines),
          "AVR file holds one *...; line per frame")
    check([bytes.fromhex(l[1:-1]) for l in lines] == [f[3] for f in frames], "AVR and Beast carry the same frames")

    rec = a["rec"]
    check(rec[:4] == struct.pack("=I", 1), "record file starts with the value 1 in host order")
    pos, count, ok_layout = 4, 0, True
    while pos < len(rec):
        secs, ptype, length = struct.unpack_from("=IBB", rec, pos)
        img = rec[pos + 6:pos + 6 + length]
        ok_layout &= length in (18, 25) and img[:3] == bytes([0x10, 0x02, ptype]) and \
            img[length - 4:length - 2] == b"\x10\x03" and 1797613200 <= secs < 1797613400
        pos += 6 + length
        count += 1
    check(pos == len(rec) and count == 3000 and ok_layout, f"3000 well-formed SBS-1 records ({count})")

    truth = [json.loads(l) for l in a["truth"].decode().splitlines()]
    keys = {"t", "addr", "callsign", "squawk", "alt", "lat", "lon", "gs", "track", "vr", "ground"}
    check(truth and all(keys <= set(t) for t in truth), "truth lines carry every field")
    check(all(0 <= t["frame"] < 3000 and (frames[t["frame"]][3][0] >> 3) in (17, 18) for t in truth),
          "each truth line points at its position frame")


def test_corrupt(tmp):
    path = os.path.join(tmp, "bad.beast")
    r = run(["--aircraft", "20", "--frames", "4000", "--corrupt", "0.2", "--beast-out", path, "--seed", "2"])
    check(r.returncode == 0 and b"damaged" in r.stderr, "a corrupted run succeeds and reports its damage")
    frames = parse_beast(open(path, "rb").read())
    check(2800 < len(frames) < 4000, f"most frames survive 20 % damage ({len(frames)})")


def read_port(proc, timeout):
    deadline = time.monotonic() + timeout
    buf = b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stderr], [], [], 0.2)
        if r:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            for line in buf.decode(errors="replace").splitlines():
                if "listening on 127.0.0.1:" in line:
                    return int(line.rsplit(":", 1)[1])
    return None


def wait_for_line(proc, text, timeout):
    deadline = time.monotonic() + timeout
    buf = b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stderr], [], [], 0.2)
        if r:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                return False
            buf += chunk
            if text.encode() in buf:
                return True
    return False


def read_frames(sock, want, timeout):
    deadline = time.monotonic() + timeout
    buf = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        if len(parse_beast(buf)) >= want:
            break
    return parse_beast(buf)


def test_live_server():
    proc = subprocess.Popen([zeltsim(), "--beast-listen", "0", "--aircraft", "60", "--seed", "4"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        port = read_port(proc, 15)
        check(port is not None, "the live server reports its port")
        if port is None:
            return
        first = socket.create_connection(("127.0.0.1", port), timeout=5)
        got = read_frames(first, 100, 20)
        check(len(got) >= 100, f"a client gets a live Beast stream ({len(got)} frames)")
        first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        first.close()  # reset, as a crashing client would
        quiet = socket.create_connection(("127.0.0.1", port), timeout=5)
        quiet.close()  # and one that leaves at once
        chatty = socket.create_connection(("127.0.0.1", port), timeout=5)
        chatty.sendall(b"\x1a1j\x1a1c" + bytes(range(256)) * 64)  # settings and garbage are ignored
        got_chatty = read_frames(chatty, 20, 20)
        chatty.close()
        check(len(got_chatty) >= 20, "a client sending bytes still gets the stream")
        second = socket.create_connection(("127.0.0.1", port), timeout=5)
        third = socket.create_connection(("127.0.0.1", port), timeout=5)
        got2 = read_frames(second, 100, 20)
        got3 = read_frames(third, 100, 20)
        check(len(got2) >= 100 and len(got3) >= 100, "the server survives clients leaving and serves the next ones")
        good = [f for f in got2 if (f[3][0] >> 3) == 17]
        check(good and all(crc24(f[3]) == 0 for f in good), "live squitters have good parity")
        second.close()
        third.close()
        check(proc.poll() is None, "the server is still running")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
        proc.stderr.close()
    check(rc == 0, f"SIGTERM stops the server cleanly (exit {rc})")


def test_slow_client_is_dropped():
    # A client that never reads must not hold the server up: once its backlog
    # is too long it is dropped, and the server goes on serving others.
    proc = subprocess.Popen([zeltsim(), "--beast-listen", "0", "--aircraft", "2000", "--speed", "20", "--seed", "8"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        port = read_port(proc, 30)
        check(port is not None, "the busy live server reports its port")
        if port is None:
            return
        slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", port))
        noted = wait_for_line(proc, "dropped a client", 90)
        check(noted, "the server notes that it dropped the slow client")
        slow.settimeout(30)
        dropped, total = False, 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            chunk = slow.recv(1 << 20)
            if not chunk:
                dropped = True
                break
            total += len(chunk)
        slow.close()
        check(dropped, f"a client that does not read is dropped (after {total} bytes)")
        late = socket.create_connection(("127.0.0.1", port), timeout=10)
        got = read_frames(late, 50, 20)
        late.close()
        check(len(got) >= 50, "the server serves a new client after dropping a slow one")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def test_push_reconnects():
    # Pushing to a peer's Beast input: when the peer drops the connection,
    # the generator connects again and goes on.
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    lsock.settimeout(15)
    port = lsock.getsockname()[1]
    proc = subprocess.Popen([zeltsim(), "--beast-connect", f"127.0.0.1:{port}", "--aircraft", "40", "--duration", "60",
                             "--quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn, _ = lsock.accept()
        got = read_frames(conn, 50, 20)
        check(len(got) >= 50, f"the pushed stream arrives ({len(got)} frames)")
        conn.close()
        conn2, _ = lsock.accept()
        got2 = read_frames(conn2, 50, 20)
        conn2.close()
        check(len(got2) >= 50, "after the peer dropped it, the generator connects again")
    except socket.timeout:
        check(False, "the generator connects to the peer")
    finally:
        lsock.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    with tempfile.TemporaryDirectory(prefix="zeltsim-cli-") as tmp:
        test_usage_and_bad_options()
        test_files(tmp)
        test_corrupt(tmp)
        test_live_server()
        test_slow_client_is_dropped()
        test_push_reconnects()
    print(f"{PASSED[0]} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
