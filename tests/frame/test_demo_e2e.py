"""The demo set-up end to end: tools/demo.sh on ports of its own brings up
the generator, the time server and the station, BaseStation lines arrive on
the text feed within seconds, the raw feed listens, the station feeds the
demo's fake feed service, and SIGTERM to the script
stops every process it started and removes its temporary directory."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "demo"))
import zfpeers  # noqa: E402
import check_bs  # noqa: E402

SRC = zfpeers.source_dir()
DEMO = os.path.join(SRC, "tools", "demo.sh")
SLOW = os.environ.get("ZF_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
PID_LINE = re.compile(r"\(pid (\d+)\)")


def check(cond, what, lines=None):
    if not cond:
        print("FAIL:", what)
        if lines:
            print("\n".join(lines[-40:]))
        sys.exit(1)
    print("ok:", what)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent's wait is missing.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    bs_port, raw_port, httpd_port = zfpeers.free_port(), zfpeers.free_port(), zfpeers.free_port()
    env = dict(os.environ)
    env.update({
        "ZF_BUILD_DIR": zfpeers.binary_dir(),
        "ZF_DEMO_BS_PORT": str(bs_port),
        "ZF_DEMO_RAW_PORT": str(raw_port),
        "ZF_DEMO_HTTPD_PORT": str(httpd_port),
        "ZF_DEMO_AIRCRAFT": "60",
    })
    proc = subprocess.Popen(["bash", DEMO], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, text=True, bufsize=1)
    lines = []
    lock = threading.Lock()

    def reader():
        for line in proc.stdout:
            with lock:
                lines.append(line.rstrip("\n"))

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    pids = []
    try:
        within = 30.0 if SLOW else 10.0
        got, first, spent, error = check_bs.read_lines("127.0.0.1", bs_port, within, 20)
        good = [l for l in got if check_bs.LINE.match(l)]
        with lock:
            snapshot = list(lines)
        print("%d BaseStation lines in %.1f s" % (len(good), spent))
        check(len(good) >= 20, "at least 20 BaseStation lines within %.0f s%s" % (
            within, "" if len(good) >= 20 else " (%s)" % error), snapshot)
        check(any(l.startswith("MSG,") for l in good), "MSG lines among them", snapshot)
        check(len(good) == len(got), "every line is well formed", snapshot)
        raw = b""
        with socket.create_connection(("127.0.0.1", raw_port), timeout=5) as c:
            deadline = time.monotonic() + (30 if SLOW else 10)
            while time.monotonic() < deadline and raw.count(b"\x1a\x33") < 5:
                try:
                    data = c.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                raw += data
        check(raw.count(b"\x1a\x33") >= 5, "Beast frames on the raw feed (%d bytes)" % len(raw))
        banner = "BaseStation text: nc 127.0.0.1 %d" % bs_port

        def said():
            with lock:
                return any(banner in l for l in lines)

        zfpeers.wait_until(said, 20)
        with lock:
            snapshot = list(lines)
        text = "\n".join(snapshot)
        check("BaseStation text: nc 127.0.0.1 %d" % bs_port in text, "the demo says where the text feed is", snapshot)
        check("raw frames" in text and str(raw_port) in text, "the demo says where the raw feed is", snapshot)
        pids = [int(m.group(1)) for m in map(PID_LINE.search, snapshot) if m]
        check(len(pids) == 4, "generator, time server, feed service and station pids printed", snapshot)
        workdir = None
        m = re.search(r"(/\S*zeltfeed-demo\.[A-Za-z0-9]+)/", text)
        if m:
            workdir = m.group(1)
        check(workdir is not None and os.path.isdir(workdir), "temporary directory in use", snapshot)
        check(os.path.exists(os.path.join(workdir, "decoder.txt")), "monitor file in the temporary directory",
              snapshot)

        def monitor():
            try:
                with open(os.path.join(workdir, "decoder.txt")) as f:
                    return f.read()
            except OSError:
                return ""

        check(zfpeers.wait_until(lambda: "feed_status=connected" in monitor()
                                 and re.search(r"feed_last_ac_sent_num=[1-9]", monitor()), 30 if SLOW else 15),
              "the station feeds the demo's feed service (feed_status=connected, aircraft sent)",
              snapshot + monitor().splitlines())

        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            status = None
        t.join(5)
        with lock:
            snapshot = list(lines)
        check(status == 0, "SIGTERM ends the demo with status 0 (got %s)" % status, snapshot)
        check(zfpeers.wait_until(lambda: not any(alive(p) for p in pids), 10),
              "every process of the demo has ended", snapshot)
        check(not os.path.exists(workdir), "temporary directory removed", snapshot)
        check(any("[main][i]Terminated successfully" in l for l in snapshot), "the station stopped cleanly",
              snapshot)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with lock:
            pids = [int(m.group(1)) for m in map(PID_LINE.search, lines) if m]
        for p in pids:
            if alive(p):
                os.kill(p, signal.SIGKILL)
    print("demo end-to-end checks passed")


if __name__ == "__main__":
    main()
