"""The real station's web interface over raw sockets: the file-serving
refusals, oversized and slow requests, the command paths' token and origin
rules, a save that keeps the key and the keys it does not edit, valid JSON,
and 1,000 connections that send garbage or stall, after which the server
still answers with its descriptors and threads where they were."""

import os
import random
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
FLOOD = 1000
WAVE = 100
HELD = 500


def main():
    work = tempfile.mkdtemp(prefix="zf_web_raw_")
    port = zfpeers.free_port()
    ntp = zfstation.FakeNtp(work)
    config = [("zeltkey", ws.KEY), ("receiver", "beast-tcp"), ("host", "127.0.0.1:9"),
              ("net-port", "9100"), ("custom-setting", "keep me"), ("receiver-alt", "12")]
    st = ws.WebStation(work, port, config, ntp_port=ntp.port,
                       extra=["--log-base=" + os.path.join(work, "zflog"), "--logmode=1"])
    try:
        check(st.wait_listening(), "the web interface answers", st)
        run(st, port)
    finally:
        st.stop()
    # Without a configuration file: empty file values, writable as the
    # directory allows, and a save creates the file (mode 0600).
    port = zfpeers.free_port()
    bare_dir = os.path.join(work, "bare")
    os.mkdir(bare_dir)
    bare = ws.WebStation(bare_dir, port, extra=["--zeltkey=" + ws.KEY], ntp_port=ntp.port, write_config=False)
    try:
        check(bare.wait_listening(), "a station without a configuration file answers", bare)
        cfg = bare.config_json()
        check(all(v == "" for k, v in cfg["file"].items() if k != "version") and cfg["writable"] == 1,
              "without a file the configuration JSON has empty file values and is writable")
        check(cfg["live"]["zeltkey"] == ws.KEY[:4] + "*" * 12, "the live key is masked")
        r = ws.raw(port, ws.get("/save.bin?token=%s&mlat=yes&receiver=beast" % cfg["token"]))
        check(ws.status_line(r) == "HTTP/1.1 302 Found", "the first save succeeds")
        text = bare.config_lines().decode()
        check(text == 'receiver="beast"\r\nmlat="yes"\r\nmlat-without-gps="yes"\r\n', "the new file: " + repr(text))
        check(os.stat(bare.config_path).st_mode & 0o777 == 0o600, "a new configuration file is private (0600)")
    finally:
        bare.stop()
        ntp.stop()
        shutil.rmtree(work, ignore_errors=True)


def run(st, port):
    # File serving: no path leaves the (absent) home directory.
    for path in ["/../etc/passwd", "//etc/passwd", "/a/../../etc/passwd", "/%2e%2e/etc/passwd",
                 "/sub\\..\\x", "/zeltfeed.ini", "/x.log", "/monitor.txt/../../etc/passwd"]:
        r = ws.raw(port, ws.get(path))
        check(ws.status_line(r) in ("HTTP/1.1 403 Forbidden", "HTTP/1.1 404 Not Found")
              and b"root:" not in r, "%s is refused (%s)" % (path, ws.status_line(r)))
    r = ws.raw(port, b"GET /index.html\x00/../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    check(ws.status_line(r) in ("HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK") and b"root:" not in r,
          "a NUL byte in the path does not cut it short (%s)" % ws.status_line(r))
    check(ws.raw(port, ws.get("/../etc/passwd")) ==
          b"HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nFORBIDDEN :>",
          "traversal gets the fixed 403 text")

    # The station's own log file is served by its name, no other ".log" name.
    served = zfpeers.wait_until(lambda: b"Server started" in ws.raw(port, ws.get("/zflog.log")), 10)
    check(served, "the station's log file is served")
    for path in ["/other.log", "/zflog.1.log.txt", "/sub/zflog.log"]:
        check(ws.status_line(ws.raw(port, ws.get(path))) == "HTTP/1.1 403 Forbidden", path + " is refused")

    # Oversized and malformed requests.
    check(ws.status_line(ws.raw(port, b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n")) ==
          "HTTP/1.1 414 URI Too Long", "an oversized request line gets 414")
    check(ws.status_line(ws.raw(port, b"GET / HTTP/1.1\r\nX-Big: " + b"b" * 6000 + b"\r\n\r\n")) ==
          "HTTP/1.1 400 Bad Request", "an oversized header gets 400")
    check(ws.raw(port, b"GET /index.html\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request"),
          "a two-part request line gets 400")
    check(ws.raw(port, b"DELETE / HTTP/1.1\r\n\r\n") == b"", "DELETE is dropped unanswered")
    check(ws.raw(port, b"POST /save.bin HTTP/1.1\r\n\r\nzeltkey=x").startswith(b"HTTP/1.1 501"),
          "POST gets 501")
    check(ws.raw(port, ws.get("/json2")).endswith(b"\r\n\r\n/json2"), "/json2 returns its path")

    # A slow sender is dropped; the server goes on answering meanwhile.
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    s.sendall(b"GET /mon")
    s.settimeout(15)
    closed = s.recv(100) == b""
    took = time.monotonic() - t0
    s.close()
    check(closed and 3.5 <= took <= 6.5, "a stalled request is dropped after 4 s (%.1f s)" % took)

    # The command paths: token, origin.
    cfg = st.config_json()
    token = cfg["token"]
    check(len(token) == 32 and all(c in "0123456789abcdef" for c in token), "the page token is 128 bits of hex")
    check(cfg["file"]["zeltkey"] == ws.KEY[:4] + "*" * 12 and ws.KEY.encode() not in st.fetch("/config.json")[2],
          "the key is masked in the configuration JSON")
    before = st.config_lines()
    for target, headers in [("/restart.bin", ""), ("/shutdown.bin?token=", ""),
                            ("/shutdown.bin?token=" + token[:-1] + ("1" if token[-1] == "0" else "0"), ""),
                            ("/save.bin?zeltkey=&bs=no", ""),
                            ("/restart.bin?token=" + token, "Origin: http://evil.example\r\n"),
                            ("/shutdown.bin?token=" + token, "Referer: http://127.0.0.1:1/attack.html\r\n"),
                            ("/save.bin?token=%s&bs=no" % token, "Origin: null\r\n"),
                            ("/timesync.bin?token=" + token, "")]:
        r = ws.raw(port, ws.get(target, headers))
        check(ws.status_line(r) == "HTTP/1.1 403 Forbidden", "%s %s-> 403" % (target[:40], headers.strip()))
    time.sleep(0.5)
    check(st.proc.poll() is None and st.monitor().get("shutdown") == "no", "the refused commands changed nothing")
    check(st.config_lines() == before, "the configuration file is untouched")

    # A save from the station's own page: the key and unrelated keys survive,
    # and so does the file's mode (an unusual one, so that neither a fresh
    # file's nor a default mode can pass for it).
    os.chmod(st.config_path, 0o640)
    r = ws.raw(port, ws.get("/save.bin?token=%s&zeltkey=%s&receiver=beast-tcp&host=127.0.0.1%%3A9&bs=no"
                            "&procargs=--gain+42&mlat=no" % (token, ws.KEY[:4] + "*" * 12),
                            "Referer: http://127.0.0.1/settings.html\r\n"))
    check(ws.status_line(r) == "HTTP/1.1 302 Found" and b"Location: /settings.html?time=" in r, "the save redirects")
    text = st.config_lines().decode()
    for line in ['zeltkey="%s"' % ws.KEY, 'bs="no"', 'procargs="--gain 42"', 'mlat-without-gps="no"',
                 'net-port="9100"', 'custom-setting="keep me"', 'receiver-alt="12"']:
        check(line + "\r\n" in text, "after the save the file holds " + line)
    mode = os.stat(st.config_path).st_mode & 0o777
    check(mode == 0o640, "the file mode is kept (%s)" % oct(mode))
    r = ws.raw(port, ws.get("/save.bin?token=%s&procargs=--x%%3Breboot" % token))
    check(ws.status_line(r) == "HTTP/1.1 400 Bad Request" and b"Settings not saved" in r,
          "a refused save says why")
    check(st.config_lines().decode() == text, "a refused save writes nothing")

    # Valid JSON whatever the values hold.
    import json
    for path in ["/config.json", "/monitor.json", "/flights.json", "/rate.json"]:
        status, headers, body = st.fetch(path)
        try:
            json.loads(body.decode("utf-8"))
            ok = status == 200
        except ValueError:
            ok = False
        check(ok, path + " is valid JSON")
    status, headers, body = st.fetch("/metrics")
    check(status == 200 and b"# TYPE zeltfeed_messages_total counter" in body and
          b"zeltfeed_time_valid " in body, "/metrics is in the Prometheus text format")

    flood(st, port)


def flood(st, port):
    base_fds, base_threads = st.fds(), st.threads()
    rng = random.Random(7)
    peak_fds = base_fds
    opened = 0
    held = []
    t0 = time.monotonic()
    while opened < ws_total():
        wave = []
        for i in range(WAVE):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                wave.append(s)
            except OSError:
                pass
        time.sleep(0.05)
        for i, s in enumerate(wave):
            kind = (opened + i) % 4
            try:
                if kind == 0:
                    s.send(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 300))))
                elif kind == 1:
                    s.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n")  # never ends
                elif kind == 2:
                    s.send(b"GET /" + b"z" * 3000)  # stalls half way
            except OSError:
                pass
        peak_fds = max(peak_fds, st.fds())
        held += wave
        opened += len(wave)
        if len(held) >= HELD:
            # Hundreds of stalled connections at once, then all gone.
            time.sleep(1.0)
            peak_fds = max(peak_fds, st.fds())
            for s in held:
                s.close()
            held = []
    for s in held:
        s.close()
    took = time.monotonic() - t0
    check(opened >= FLOOD, "%d garbage or stalling connections in %.1f s" % (opened, took))
    answered = zfpeers.wait_until(st.answers, 20)
    check(answered, "the server answers after the flood", st)
    # Two handlers, one queued and one waiting for room, plus a margin of 2.
    check(peak_fds <= base_fds + 4 + 2, "descriptors stayed bounded during the flood (%d, before %d)" % (peak_fds, base_fds))
    settled = zfpeers.wait_until(lambda: st.fds() <= base_fds + 1, 20)
    check(settled, "descriptors back to %d after the flood (%d)" % (base_fds, st.fds()))
    check(st.threads() == base_threads, "threads unchanged (%d)" % st.threads())
    check(st.proc.poll() is None, "the station still runs")


def ws_total():
    return FLOOD


if __name__ == "__main__":
    main()
