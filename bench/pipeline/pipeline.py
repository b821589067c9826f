#!/usr/bin/env python3
"""End-to-end benchmark of the station: generated traffic through the real
binary, from the receiver input to BaseStation text clients, with the
station's own counters as the judge of what was done.

    bench/pipeline/pipeline.py [--build DIR] [--frames N] [--aircraft N]
                               [--side-aircraft N,...] [--burst N] [--stall S] [--paced-rate F]
                               [--paced-seconds S] [--cg-rate F] [--cg-seconds S]
                               [--no-paced] [--no-dump1090] [--no-callgrind] [--cg-feed-only]
                               [--check-only] [--keep DIR]

Runs, each on 127.0.0.1 only, over one recording of --frames frames
(default 1,000,000) from --aircraft aircraft (default 3000) made by zeltsim:

1. Replay: the station reads the recording as a file (--receiver=beast
   --path=file://... --play-once=yes) with one BaseStation client, then
   with six; the file is a named pipe filled once the clients are
   connected. CPU seconds are the station's own (wait4(), start-up and
   shutdown included); peak RSS is its VmHWM. Frames decoded are the
   station's num_decoded (Mode S frames its master took off the ring).
   Figure: CPU per decoded frame of six clients against one.
2. Side by side over TCP at full speed: a Beast server writes the whole
   recording as fast as the peer reads it, once to the station (its
   receiver input, --receiver=beast-tcp) and once to dump1090-mutability
   (its Beast input port, --net-only), each with one BaseStation client
   reading everything; the station's peak RSS (VmHWM) is held against the
   memory target. Both must decode every frame: the station's
   num_messages, num_decoded and msg_ring_dropped, dump1090-mutability's
   "Mode S messages received" (--stats at exit). Figure: the station's CPU
   per decoded frame as a share of dump1090-mutability's. The same again on
   recordings of as many frames from --side-aircraft aircraft (default 300,
   a busy real site's count: dump1090-mutability's cost per frame grows with
   the number of aircraft it tracks). On the --aircraft recording the
   station also runs with six BaseStation clients, each of which must get
   every line. Figure: CPU per decoded frame of six clients against one,
   from a live source as well as from the file.
3. Burst: over TCP, part of the recording, a stall of --stall seconds
   (default 2), then --burst frames (default 20,000) in one write; every
   frame must be decoded and none dropped.
4. Paced: --paced-rate frames a second (default 20,000) for --paced-seconds
   (default 20) over TCP, feeding the (fake) service as a deployed station
   does, logged in before the traffic starts and uploading every second;
   CPU share of one core, drops by the counter, and the peak RSS of this
   steady state against the memory target too.
5. Instruction budget (valgrind --tool=callgrind): the station under
   callgrind fed --cg-rate frames a second (default 3000) of the 3000
   aircraft for --cg-seconds (default 20) over TCP, one BaseStation client;
   the counters are zeroed when the traffic starts and dumped when it ends,
   so the instructions are those of the traffic alone. Instructions per
   second of traffic, as a share of one Cortex-A53 core at 1.2 GHz at one
   instruction per cycle. Measured twice: with the BaseStation client alone
   (skipped by --cg-feed-only), then with the service feed connected too
   (the fake service's packet server and configuration endpoint, the
   station pointed at them by ZELTAUTHIP/ZELTAUTHPORT, feed interval 1 s).
   The feed run is bad unless the monitor shows the feed connected when the
   counting starts and, with the same connection time, when it ends, and
   aircraft were both reported sent in the station's log and decoded by the
   service in between. The target is judged on the feed run.

A run whose station exits with a bad status, writes no line, or whose
counters show a frame not decoded or dropped makes the exit status 1.
Targets are reported beside the figures ("target: met|MISSED ...") and do
not change the exit status; --check-only (make test's short run) judges
none of them (bench/benchtargets.py).
The last lines are "figure: NAME VALUE UNIT" for bench/run.sh.
Standard library only.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "peers"))
sys.path.insert(0, os.path.dirname(HERE))
import benchtargets  # noqa: E402
import zfpeers  # noqa: E402
import zftruth  # noqa: E402
from fake_service import FakeConfigService, FeedService, config_answer  # noqa: E402

LOOPBACK = "127.0.0.1"
START_TIME = "2026-12-18T12:00:00Z"
SEED = "1"
DLE = 0x10
# Where the instruction budget is measured against: one Cortex-A53 core at
# 1.2 GHz retiring one instruction per cycle.
A53_INSTRUCTIONS_PER_SECOND = 1.2e9
# The targets (reported by a full run, never a reason for a test to fail):
# dump1090-mutability closes a client at the first send its socket does not
# take whole; its largest socket buffers (64 kB x 2^n) give the client the
# best chance to keep up at full speed.
DUMP1090_NET_BUFFER = 5
TARGET_CPU_RATIO = 0.33        # station CPU per decoded frame / dump1090-mutability's
TARGET_PEAK_RSS_MB = 8.0
TARGET_SIX_CLIENTS_RATIO = 2.0
TARGET_A53_SHARE = 0.01


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------- clients

class Collector:
    """Connects to a TCP feed (retrying until it listens) and keeps reading
    on a thread of its own until the peer closes or stop() is called."""

    def __init__(self, port, keep=False, timeout=30.0):
        deadline = time.monotonic() + timeout
        self.sock = None
        while self.sock is None:
            try:
                self.sock = socket.create_connection((LOOPBACK, port), timeout=1.0)
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nothing listens on %s:%d" % (LOOPBACK, port))
                time.sleep(0.05)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.keep = keep
        self.chunks = []
        self.bytes = 0
        self.newlines = 0
        self.last = time.monotonic()
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                data = self.sock.recv(1 << 18)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            with self.lock:
                self.last = time.monotonic()
                self.bytes += len(data)
                self.newlines += data.count(b"\n")
                if self.keep:
                    self.chunks.append(data)

    def quiet_for(self):
        with self.lock:
            return time.monotonic() - self.last

    def data(self):
        with self.lock:
            return b"".join(self.chunks)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class ProcessCollector:
    """A further client in a process of its own (six readers in one Python
    process would starve each other, and a client that falls behind is
    rightly dropped by the station): reads everything until the station
    closes the connection, then reports bytes and line ends."""

    CODE = ("import socket,sys\n"
            "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=30)\n"
            "s.settimeout(None)\n"
            "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<<20)\n"
            "print('connected',flush=True)\n"
            "n=b=0\n"
            "while True:\n"
            "  d=s.recv(1<<18)\n"
            "  if not d: break\n"
            "  b+=len(d); n+=d.count(b'\\n')\n"
            "import time\n"
            "print(b,n,time.monotonic(),flush=True)\n")

    def __init__(self, port):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CODE, str(port)], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "connected":
            raise BadRun("a further BaseStation client could not connect")
        self.bytes = self.newlines = 0
        self.eof = None  # monotonic time the peer closed the connection

    def stop(self):
        if self.proc.returncode is not None:
            return
        try:
            out, _ = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        parts = out.split()
        if len(parts) == 3:
            self.bytes, self.newlines, self.eof = int(parts[0]), int(parts[1]), float(parts[2])


def count_basestation(data):
    kinds = {}
    for m in re.finditer(rb"^(AIR|ID|STA|MSG),(\d?)", data, re.M):
        k = m.group(1).decode() + ("," + m.group(2).decode() if m.group(2) else "")
        kinds[k] = kinds.get(k, 0) + 1
    return kinds


# ---------------------------------------------------------------- processes

class PeakRss:
    """Follows the child's VmHWM in /proc until it ends. The ru_maxrss that
    wait4() reports is no good here: a child started from this (larger)
    process keeps this process's high-water mark across the exec."""

    def __init__(self, pid):
        self.pid, self.kb, self.stopping = pid, 0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        path = "/proc/%d/status" % self.pid
        while not self.stopping:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.kb = max(self.kb, int(line.split()[1]))
                            break
                    else:
                        return  # a zombie has no memory left
            except (OSError, ValueError):
                return
            time.sleep(0.01)

    def stop(self):
        self.stopping = True
        self.thread.join(2)
        return self.kb


def wait_rusage(proc, timeout):
    """Waits for the child by pid; returns (status, rusage) or (None, None)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage
        time.sleep(0.02)
    return None, None


def terminate_rusage(proc, grace=20.0):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
    status, usage = wait_rusage(proc, grace)
    if status is None:
        os.kill(proc.pid, signal.SIGKILL)
        status, usage = wait_rusage(proc, 10)
    return status, usage


class TimeServer:
    def __init__(self, work):
        port_file = os.path.join(work, "ntp.port")
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "peers", "fake_ntp.py"),
                                      "--port-file", port_file, "--lifetime", "3600"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        if not zfpeers.wait_until(lambda: os.path.exists(port_file), 10):
            raise RuntimeError("the fake NTP server did not start")
        with open(port_file) as f:
            self.port = int(f.read().strip())

    def stop(self):
        zfpeers.stop_process(self.proc)


def station_argv(binary, work, name, ntp_port, receiver_args, bs_port):
    argv = [binary, "--zeltkey=BENCH0000BENCH00",
            "--config-file=" + os.path.join(work, "none.ini"),
            "--monitor-file=" + os.path.join(work, name + "-monitor.txt"),
            "--write-pid=" + os.path.join(work, name + ".pid"),
            "--lpmap-file=" + os.path.join(work, "lpmap.bin"),
            "--stats-file=" + os.path.join(work, "stats.bin"),
            "--dns-mode=ping", "--bind-interface=" + LOOPBACK, "--httpd=no", "--raw=no",
            "--time-server=" + LOOPBACK, "--time-server-port=9",
            "--net-host=" + LOOPBACK, "--mlat-server=" + LOOPBACK, "--config-host=" + LOOPBACK,
            "--signup-host=" + LOOPBACK, "--stats-host=" + LOOPBACK, "--flarm-db-host=" + LOOPBACK,
            "--dns-verify-host=" + LOOPBACK,
            "--bs=yes", "--bs-port=%d" % bs_port]
    argv += ["--ntp-host-%d=%s:%d" % (i, LOOPBACK, ntp_port) for i in range(1, 7)]
    return argv + receiver_args


# ---------------------------------------------------------------- runs

def make_recording(sim, path, frames, aircraft):
    t0 = time.monotonic()
    r = subprocess.run([sim, "--aircraft", str(aircraft), "--frames", str(frames), "--seed", SEED,
                        "--start-time", START_TIME, "--beast-out", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError("zeltsim failed: " + r.stderr)
    m = re.search(r"(\d+) frames \((\d+) damaged\), ([\d.]+) s simulated", r.stderr)
    offered = int(m.group(1)) if m else frames
    simulated = float(m.group(3)) if m else 0.0
    log("recording: %d frames of %d aircraft, %.1f s simulated, %.1f MB, made in %.1f s"
        % (offered, aircraft, simulated, os.path.getsize(path) / 1e6, time.monotonic() - t0))
    return offered, simulated


def log_count(path, text):
    try:
        with open(path, errors="replace") as f:
            return f.read().count(text)
    except OSError:
        return 0


def log_has(path, text):
    return log_count(path, text) > 0


class BadRun(Exception):
    """A run whose counters, exit status or output say it did not do what
    was asked: the benchmark fails."""


def open_fifo_writer(path, proc, timeout=60.0):
    """Opens the named pipe for writing once the station reads it (never
    blocks on a station that died)."""
    try:
        return zftruth.open_fifo_writer(path, proc, timeout)
    except OSError:
        raise RuntimeError("the station did not open its input") from None


def exited(proc):
    """Whether the child has ended, without reaping it (wait4 wants it)."""
    return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def run_station(proc, logfile, clients, feed, finished, timeout):
    """Shared run control: waits for the clients to be taken, lets feed()
    deliver the traffic, waits until finished() and the text has gone quiet,
    then stops the station. Returns (status, usage)."""
    if not zfpeers.wait_until(lambda: log_count(logfile, "[bs][i]New client connected") >= clients, 60):
        raise BadRun("the station did not take its %d BaseStation client(s)" % clients)
    feed()
    if not zfpeers.wait_until(finished, timeout, 0.05):
        raise BadRun("the station did not finish the traffic in %d s" % timeout)


def start_station(binary, work, name, ntp_port, receiver_args, clients, prefix=None, env=None):
    bs_port = zfpeers.free_port()
    argv = (prefix or []) + station_argv(binary, work, name, ntp_port, receiver_args, bs_port)
    logfile = os.path.join(work, name + ".log")
    out = open(logfile, "w")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work,
                            env=env)
    texts = []
    try:
        texts.append(Collector(bs_port, keep=True, timeout=120 if prefix else 30))
        for _ in range(clients - 1):
            texts.append(ProcessCollector(bs_port))
    except Exception:
        for t in texts:
            t.stop()
        terminate_rusage(proc)
        out.close()
        raise
    return proc, out, logfile, texts


def figures_of(name, proc, status, usage, peak, texts, work, t0, t_end):
    if status != 0:
        raise BadRun("%s: the station exited with status %s" % (name, status))
    if texts and texts[0].newlines == 0:
        raise BadRun("%s: no BaseStation line reached the client" % name)
    monitor = zfpeers.read_monitor(os.path.join(work, name + "-monitor.txt"))
    return {
        "status": status,
        "wall": t_end - t0,
        "cpu": usage.ru_utime + usage.ru_stime,
        "user": usage.ru_utime,
        "sys": usage.ru_stime,
        "maxrss_kb": peak,
        "text_lines": texts[0].newlines if texts else 0,
        "client_lines": [t.newlines for t in texts],
        "text_bytes": texts[0].bytes if texts else 0,
        "monitor": monitor,
        "kinds": count_basestation(texts[0].data()) if texts else {},
        "messages": int(monitor.get("num_messages", "-1")),
        "decoded": int(monitor.get("num_decoded", "-1")),
        "dropped": int(monitor.get("msg_ring_dropped", "-1")),
    }


def replay(binary, work, name, ntp_port, recording, clients=1):
    """The station replays the recording through a named pipe once its
    clients are connected, and ends by itself (play-once)."""
    fifo = os.path.join(work, name + ".fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    proc, out, logfile, texts = start_station(
        binary, work, name, ntp_port, ["--receiver=beast", "--path=file://" + fifo, "--play-once=yes"], clients)
    rss = PeakRss(proc.pid)
    status = usage = None
    t0 = time.monotonic()
    try:
        def feed():
            nonlocal t0
            fd = open_fifo_writer(fifo, proc)
            t0 = time.monotonic()
            with open(recording, "rb") as src, os.fdopen(fd, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)

        run_station(proc, logfile, clients, feed, lambda: exited(proc), 600)
        status, usage = wait_rusage(proc, 10)
        zfpeers.wait_until(lambda: texts[0].quiet_for() > 0.3, 5)
        t_end = texts[0].last
    finally:
        peak = rss.stop()
        for t in texts:
            t.stop()
        if proc.returncode is None:
            terminate_rusage(proc)
        out.close()
        os.unlink(fifo)
    return figures_of(name, proc, status, usage, peak, texts, work, t0, t_end)


class BeastSender:
    """A Beast TCP server for one client: on connection it writes `first`,
    waits `stall` seconds, writes `second` in one call (or, with a rate,
    sends everything paced at `rate` bytes a second in 5 ms slices), then
    closes; it takes no second client."""

    def __init__(self, first, stall=0.0, second=b"", rate=None):
        self.first, self.stall, self.second, self.rate = first, stall, second, rate
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.go = threading.Event()
        self.started = threading.Event()
        self.done = threading.Event()
        self.sent = 0
        self.elapsed = 0.0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _send(self, conn, data):
        conn.sendall(data)
        self.sent += len(data)

    def _run(self):
        self.listener.settimeout(120)
        try:
            conn, _ = self.listener.accept()
        except OSError as e:
            self.error = str(e)
            self.done.set()
            return
        self.listener.close()  # the station's reconnects after the end find nobody
        try:
            self.go.wait(120)
            self.started.set()
            start = time.monotonic()
            if self.rate:
                n = len(self.first)
                while self.sent < n:
                    due = min(n, int((time.monotonic() - start + 0.005) * self.rate))
                    if due > self.sent:
                        self._send(conn, self.first[self.sent:due])
                    time.sleep(0.005)
            else:
                self._send(conn, self.first)
                if self.stall:
                    time.sleep(self.stall)
                if self.second:
                    self._send(conn, self.second)
            self.elapsed = time.monotonic() - start
            # The end of the stream, then what the station wrote (its Beast
            # settings) is read up to its close: a socket closed with unread
            # input would reset the connection and throw away what the
            # station had not read yet.
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(600)
            while conn.recv(4096):
                pass
        except OSError as e:
            self.error = str(e)
        finally:
            conn.close()
            self.done.set()


def live(binary, work, name, ntp_port, sender, clients=1, prefix=None, on_start=None, on_end=None,
         timeout=600, extra_args=(), env=None):
    """The station reads the sender over TCP until the sender has written
    everything and closed, the reader has seen the end and the text has
    been quiet for a second; then it is stopped (SIGTERM) and its final
    monitor keys are read."""
    proc, out, logfile, texts = start_station(
        binary, work, name, ntp_port,
        ["--receiver=beast-tcp", "--host=%s:%d" % (LOOPBACK, sender.port)] + list(extra_args), clients, prefix,
        env)
    rss = PeakRss(proc.pid)
    status = usage = None
    t0 = time.monotonic()
    try:
        def feed():
            nonlocal t0
            if on_start:
                on_start(proc)
            t0 = time.monotonic()
            sender.go.set()

        def finished():
            return (sender.done.is_set() and log_has(logfile, "Connection terminated")
                    and texts[0].quiet_for() > 1.0)

        run_station(proc, logfile, clients, feed, finished, timeout)
        if log_has(logfile, "Client disconnected"):
            raise BadRun("%s: the station dropped a BaseStation client that did not keep up" % name)
        if sender.error:
            raise BadRun("%s: the sender failed: %s" % (name, sender.error))
        t_end = texts[0].last
        if on_end:
            on_end(proc)
        peak = rss.stop()
        status, usage = terminate_rusage(proc, grace=120 if prefix else 20)
    finally:
        rss.stop()
        for t in texts:
            t.stop()
        if proc.returncode is None:
            terminate_rusage(proc)
        out.close()
    r = figures_of(name, proc, status, usage, peak, texts, work, t0, t_end)
    r["send_seconds"] = sender.elapsed
    return r


def dump1090(work, recording):
    """dump1090-mutability with the recording written into its Beast input
    as fast as it reads, one SBS client; its own statistics at exit."""
    exe = shutil.which("dump1090-mutability")
    if not exe:
        raise BadRun("dump1090-mutability is not installed (the Debian package of that name)")
    bi, sbs = zfpeers.free_port(), zfpeers.free_port()
    argv = dump1090_argv(exe, bi, sbs)
    log_path = os.path.join(work, "dump1090.log")
    out = open(log_path, "w")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work)
    rss = PeakRss(proc.pid)
    text = None
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((LOOPBACK, sbs), timeout=1.0).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise BadRun("dump1090-mutability does not listen on its SBS port")
                time.sleep(0.05)
        text = ProcessCollector(sbs)
        deadline = time.monotonic() + 20
        feeder = None
        while feeder is None:
            try:
                feeder = socket.create_connection((LOOPBACK, bi), timeout=30)
            except OSError:
                if time.monotonic() > deadline:
                    raise BadRun("dump1090-mutability does not listen on its Beast input")
                time.sleep(0.05)
        t0 = time.monotonic()
        with open(recording, "rb") as src:
            while True:
                chunk = src.read(1 << 20)
                if not chunk:
                    break
                feeder.sendall(chunk)
        feeder.shutdown(socket.SHUT_WR)
        # It closes the connection once it has read everything up to the
        # end; then it is done when its text output has been quiet a second.
        feeder.settimeout(1.0)
        consumed = False
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            try:
                if not feeder.recv(4096):
                    consumed = True
                    break
            except socket.timeout:
                continue
            except OSError:
                consumed = True
                break
        wall = time.monotonic() - t0
        # It writes the lines of a frame as it decodes it: a second more for
        # the last of them to leave.
        time.sleep(1.0)
        feeder.close()
        peak = rss.stop()
        t_term = time.monotonic()
        status, usage = terminate_rusage(proc)
        text.stop()
    finally:
        rss.stop()
        if text:
            text.stop()
        if proc.returncode is None:
            terminate_rusage(proc)
        out.close()
    with open(log_path, errors="replace") as f:
        counts = network_message_counts(f.read())
    if status != 0 or counts is None:
        raise BadRun("dump1090-mutability ended with status %s and %s statistics" % (status, "its" if counts else "no"))
    if text.newlines == 0:
        raise BadRun("dump1090-mutability wrote no SBS line")
    if text.eof is None or text.eof < t_term:
        # A client whose socket is full is closed, and with no client it
        # formats no line any more: its CPU would no longer be comparable.
        raise BadRun("dump1090-mutability closed its SBS client after %d lines: it could not send them as fast "
                     "as it decoded, so its CPU is not that of a station with a client" % text.newlines)
    return {
        "status": status,
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "maxrss_kb": peak,
        "text_lines": text.newlines,
        "consumed": consumed,
        "mode_ac": counts[0],
        "decoded": counts[1],
    }


def dump1090_argv(exe, beast_in_port, sbs_port):
    """dump1090-mutability on 127.0.0.1 with a Beast input and an SBS output
    only, its statistics printed at exit."""
    return [exe, "--net-only", "--net-bind-address", LOOPBACK, "--net-bi-port", str(beast_in_port),
            "--net-sbs-port", str(sbs_port), "--net-ri-port", "0", "--net-ro-port", "0", "--net-bo-port", "0",
            "--net-heartbeat", "0", "--net-buffer", str(DUMP1090_NET_BUFFER), "--stats", "--quiet"]


def network_message_counts(stats):
    """(Mode A/C, Mode S) frames a decoder's exit statistics say it received
    from network clients (dump1090-mutability and readsb print them alike),
    or None when the block is missing."""
    block = stats.partition("Messages from network clients:")[2]
    ac = re.search(r"(\d+) Mode A/C messages received", block)
    mode_s = re.search(r"(\d+) Mode S messages received", block)
    if not block or ac is None or mode_s is None:
        return None
    return int(ac.group(1)), int(mode_s.group(1))


def beast_frame_ends(data, count):
    """Byte offsets just past each of the first `count` Beast frames."""
    lengths = {0x31: 2 + 7, 0x32: 7 + 7, 0x33: 14 + 7, 0x34: 14 + 7}
    ends, i, n = [], 0, len(data)
    while i < n and len(ends) < count:
        if data[i] != 0x1A or i + 1 >= n or data[i + 1] not in lengths:
            i += 1
            continue
        want, j = lengths[data[i + 1]], i + 2
        while want > 0 and j < n:
            j += 2 if data[j] == 0x1A else 1
            want -= 1
        ends.append(j)
        i = j
    return ends


def expect_all_decoded(name, r, frames):
    """Every frame read and decoded, none dropped (the first frame of a Beast
    link is spent setting the UTC offset)."""
    if r["messages"] != frames or r["decoded"] != frames - 1 or r["dropped"] != 0:
        raise BadRun("%s: %d frames sent, the station read %d, decoded %d, dropped %d (monitor: %s)"
                     % (name, frames, r["messages"], r["decoded"], r["dropped"],
                        {k: r["monitor"].get(k) for k in ("num_messages", "num_decoded", "msg_ring_dropped")}))


def callgrind_dump_total(work, before):
    files = sorted(set(glob.glob(os.path.join(work, "callgrind.out*"))) - before, key=os.path.getmtime)
    for path in reversed(files):
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise BadRun("no callgrind dump with a total was written")


# What the callgrind station's feed is pointed at: the fake service's packet
# server (it decodes every aircraft record) and a configuration endpoint whose
# answer names it, the answer of the fake service's --feed-demo mode with the
# shortest feed interval (the most uploads a window can hold).
FEED_ANSWER = {"interval": "1", "protocol": "udp", "timestamps": "0", "server": LOOPBACK, "server_alt": []}
FEED_LOGIN_TIMEOUT = 120.0  # s: configuration download and login, under callgrind
SENT_LINE = re.compile(r"\[i\]sent (\d+) AC in \d+ packet")


class FeedPeer:
    def __init__(self):
        self.service = FeedService({})
        self.port = self.service.bind()
        answer = dict(FEED_ANSWER, port=str(self.port))
        self.config = FakeConfigService([{"kind": "success", "body": config_answer(answer)}]).start()
        self.service.start()

    def env(self):
        env = dict(os.environ)
        env["ZELTAUTHIP"] = LOOPBACK
        env["ZELTAUTHPORT"] = str(self.config.port)
        return env

    def args(self):
        return ["--net-port=%d" % self.port]

    def records(self):
        return len(self.service.received())

    def stop(self):
        self.config.stop()
        self.service.stop()


def wait_for_login(name, monitor_path):
    if not zfpeers.wait_until(lambda: zfpeers.read_monitor(monitor_path).get("feed_status") == "connected",
                              FEED_LOGIN_TIMEOUT, 0.2):
        raise BadRun("%s: the feed did not connect in %.0f s (monitor feed_status=%s)"
                     % (name, FEED_LOGIN_TIMEOUT, zfpeers.read_monitor(monitor_path).get("feed_status")))


def sent_aircraft(logfile):
    """Aircraft the station's feed reports sent, over its whole log."""
    try:
        with open(logfile, errors="replace") as f:
            return sum(int(m.group(1)) for m in SENT_LINE.finditer(f.read()))
    except OSError:
        return 0


def instruction_budget(binary, work, name, ntp_port, data, cends, rate_bytes, feed=None):
    """One paced run under callgrind, its counters zeroed when the traffic
    starts and dumped when the last line is out. With a feed peer the
    station's feed must be logged in before the traffic starts, and stay
    connected and upload through the window, or the run is bad."""
    for stale in glob.glob(os.path.join(work, "callgrind.out*")):
        os.unlink(stale)
    totals = {}
    monitor_path = os.path.join(work, name + "-monitor.txt")
    logfile = os.path.join(work, name + ".log")

    def feed_state():
        m = zfpeers.read_monitor(monitor_path)
        return {"status": m.get("feed_status"), "mode": m.get("feed_current_mode"),
                "connected_at": m.get("feed_last_connected_time"),
                "records": feed.records(), "sent": sent_aircraft(logfile)}

    def zero(proc):
        if feed:
            wait_for_login(name, monitor_path)
            totals["feed0"] = feed_state()
        subprocess.run(["callgrind_control", "--zero", str(proc.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
        totals["t0"] = time.monotonic()

    def dump(proc):
        totals["seconds"] = time.monotonic() - totals["t0"]
        if feed:
            totals["feed1"] = feed_state()
        subprocess.run(["callgrind_control", "--dump", str(proc.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
        # The dump of the traffic; the one at exit comes later.
        totals["instructions"] = callgrind_dump_total(work, set())

    prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(work, "callgrind.out")]
    c = live(binary, work, name, ntp_port, BeastSender(data[:cends[-1]], rate=rate_bytes),
             prefix=prefix, on_start=zero, on_end=dump, timeout=600,
             extra_args=feed.args() if feed else (), env=feed.env() if feed else None)
    if c["messages"] != len(cends) or c["dropped"] != 0:
        raise BadRun("%s: %d frames sent, %d read, %d dropped" % (name, len(cends), c["messages"], c["dropped"]))
    window = None
    if feed:
        f0, f1 = totals["feed0"], totals["feed1"]
        window = {"status": f1["status"], "mode": f1["mode"],
                  "sent": f1["sent"] - f0["sent"], "records": f1["records"] - f0["records"]}
        if f1["status"] != "connected" or f1["connected_at"] != f0["connected_at"]:
            raise BadRun("%s: the feed did not stay connected through the window (feed_status %s -> %s, "
                         "connected at %s -> %s)" % (name, f0["status"], f1["status"], f0["connected_at"],
                                                     f1["connected_at"]))
        if window["sent"] <= 0 or window["records"] <= 0:
            raise BadRun("%s: the feed uploaded nothing in the window (%d aircraft sent by its log, "
                         "%d records decoded by the service)" % (name, window["sent"], window["records"]))
    instructions = totals["instructions"]
    per_second = instructions / c["send_seconds"]
    return {"instructions": instructions, "seconds": totals["seconds"], "traffic_seconds": c["send_seconds"],
            "per_frame": instructions / len(cends), "per_second": per_second,
            "share": per_second / A53_INSTRUCTIONS_PER_SECOND, "feed": window}


# ---------------------------------------------------------------- main

def report_end(targets, figures, failed):
    """The end of a benchmark script's output: its targets, its figures as
    "figure: NAME VALUE UNIT" lines for bench/run.sh, and why a bad run was
    bad. Returns the exit status (1 for a bad run)."""
    targets.report(log)
    log("")
    for name, value, unit in figures:
        log("figure: %s %s %s" % (name, value, unit))
    if failed:
        log("")
        log("BAD RUN: " + failed)
        return 1
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.environ.get("ZF_BUILD_DIR", os.path.join(ROOT, "build")))
    p.add_argument("--frames", type=int, default=1000000)
    p.add_argument("--aircraft", type=int, default=3000)
    p.add_argument("--side-aircraft", default="300",
                   help="comma-separated aircraft counts of further side-by-side recordings (default 300)")
    p.add_argument("--burst", type=int, default=20000)
    p.add_argument("--stall", type=float, default=2.0)
    p.add_argument("--paced-rate", type=float, default=20000.0)
    p.add_argument("--paced-seconds", type=float, default=20.0)
    p.add_argument("--cg-rate", type=float, default=3000.0)
    p.add_argument("--cg-seconds", type=float, default=20.0)
    p.add_argument("--no-paced", action="store_true")
    p.add_argument("--no-dump1090", action="store_true")
    p.add_argument("--no-callgrind", action="store_true")
    p.add_argument("--cg-feed-only", action="store_true",
                   help="measure the instruction budget with the service feed connected only")
    p.add_argument("--keep", help="keep recordings and station logs in this directory")
    benchtargets.add_argument(p)
    args = p.parse_args()
    args.side_aircraft = [int(x) for x in args.side_aircraft.split(",") if x.strip()]

    build = os.path.abspath(args.build)
    binary = os.path.join(build, "zeltfeed")
    sim = os.path.join(build, "zeltsim")
    for f in (binary, sim):
        if not os.access(f, os.X_OK):
            log("missing %s (build first)" % f)
            return 1
    work = args.keep or tempfile.mkdtemp(prefix="zf-pipeline-")
    os.makedirs(work, exist_ok=True)
    figures = []
    targets = benchtargets.Targets(args.check_only)
    target = targets.add
    ntp = None
    failed = None

    try:
        ntp = TimeServer(work)
        recording = os.path.join(work, "bench.beast")
        offered, simulated = make_recording(sim, recording, args.frames, args.aircraft)
        with open(recording, "rb") as f:
            data = f.read()

        # 1. Replay, one client and six.
        r = replay(binary, work, "replay", ntp.port, recording)
        expect_all_decoded("replay", r, offered)
        r6 = replay(binary, work, "replay6", ntp.port, recording, clients=6)
        expect_all_decoded("replay6", r6, offered)
        if min(r6["client_lines"]) != r6["text_lines"] or r6["text_lines"] != r["text_lines"]:
            raise BadRun("six clients did not each get every line (%s, one client alone %d)"
                         % (r6["client_lines"], r["text_lines"]))
        per_cpu = r["decoded"] / r["cpu"] if r["cpu"] > 0 else 0.0
        six_ratio = (r6["cpu"] / r6["decoded"]) / (r["cpu"] / r["decoded"]) if r["cpu"] > 0 else 0.0
        log("")
        log("== replay: %d frames, play-once from a file, one BaseStation client" % offered)
        log("  exit status            %s" % r["status"])
        log("  frames                 %d read (num_messages), %d decoded (num_decoded), %d dropped"
            % (r["messages"], r["decoded"], r["dropped"]))
        log("  wall seconds           %.2f first byte offered to last line received" % r["wall"])
        log("  CPU seconds            %.2f (user %.2f, system %.2f; start-up and shutdown included)"
            % (r["cpu"], r["user"], r["sys"]))
        log("  decoded frames per CPU second  %.0f (%.2f us of CPU per frame)" % (per_cpu, 1e6 / per_cpu if per_cpu else 0))
        log("  peak RSS               %.1f MB (%d kB, VmHWM)" % (r["maxrss_kb"] / 1024.0, r["maxrss_kb"]))
        log("  BaseStation lines      %d (%.1f MB)" % (r["text_lines"], r["text_bytes"] / 1e6))
        log("  line kinds             %s" % " ".join("%s:%d" % kv for kv in sorted(r.get("kinds", {}).items())))
        log("== replay with six BaseStation clients")
        log("  CPU seconds            %.2f, each client %d lines" % (r6["cpu"], r6["text_lines"]))
        log("  CPU per frame          %.2f of one client's (target at most %.1f)" % (six_ratio, TARGET_SIX_CLIENTS_RATIO))
        target("six clients cost at most %.0fx the CPU per frame of one" % TARGET_SIX_CLIENTS_RATIO,
               six_ratio <= TARGET_SIX_CLIENTS_RATIO)
        figures += [("pipeline.frames_per_cpu_second", "%.0f" % per_cpu, "frames/s"),
                    ("pipeline.cpu_seconds", "%.2f" % r["cpu"], "s"),
                    ("pipeline.wall_seconds", "%.2f" % r["wall"], "s"),
                    ("pipeline.peak_rss", "%.1f" % (r["maxrss_kb"] / 1024.0), "MB"),
                    ("pipeline.basestation_lines", "%d" % r["text_lines"], "lines"),
                    ("pipeline.six_clients_cpu_ratio", "%.2f" % six_ratio, "x")]

        # 2. Side by side over TCP at full speed, on this recording and on
        # recordings of the same length with other numbers of aircraft.
        counts = [args.aircraft] + [n for n in args.side_aircraft if n != args.aircraft]
        for n_aircraft in counts:
            if n_aircraft == args.aircraft:
                side_rec, side_data, side_offered = recording, data, offered
            else:
                side_rec = os.path.join(work, "side-%d.beast" % n_aircraft)
                side_offered, _ = make_recording(sim, side_rec, args.frames, n_aircraft)
                with open(side_rec, "rb") as f:
                    side_data = f.read()
            name = "tcp-%d" % n_aircraft
            t = live(binary, work, name, ntp.port, BeastSender(side_data))
            expect_all_decoded(name, t, side_offered)
            t_per_frame = t["cpu"] / t["decoded"]
            log("")
            log("== station over TCP at full speed: %d frames of %d aircraft in one stream, one BaseStation client"
                % (side_offered, n_aircraft))
            log("  frames                 %d read, %d decoded, %d dropped (msg_ring_dropped)"
                % (t["messages"], t["decoded"], t["dropped"]))
            log("  CPU seconds            %.2f (user %.2f, system %.2f), %.3f us per decoded frame"
                % (t["cpu"], t["user"], t["sys"], 1e6 * t_per_frame))
            log("  wall seconds           %.2f to the last line, sender done after %.2f" % (t["wall"], t["send_seconds"]))
            log("  peak RSS               %.1f MB (target at most %.0f MB)" % (t["maxrss_kb"] / 1024.0, TARGET_PEAK_RSS_MB))
            log("  BaseStation lines      %d" % t["text_lines"])
            target("%d aircraft: peak RSS at most %.0f MB" % (n_aircraft, TARGET_PEAK_RSS_MB),
                   t["maxrss_kb"] / 1024.0 <= TARGET_PEAK_RSS_MB)
            figures += [("pipeline.tcp%d_cpu_us_per_frame" % n_aircraft, "%.3f" % (1e6 * t_per_frame), "us"),
                        ("pipeline.tcp%d_ring_drops" % n_aircraft, "%d" % t["dropped"], "frames"),
                        ("pipeline.tcp%d_peak_rss" % n_aircraft, "%.1f" % (t["maxrss_kb"] / 1024.0), "MB")]
            if n_aircraft == args.aircraft:
                # Six clients again, now from a live source at full speed.
                t6 = live(binary, work, name + "-six", ntp.port, BeastSender(side_data), clients=6)
                expect_all_decoded(name + "-six", t6, side_offered)
                if min(t6["client_lines"]) != t["text_lines"]:
                    raise BadRun("six clients over TCP did not each get every line (%s, one client alone %d)"
                                 % (t6["client_lines"], t["text_lines"]))
                tcp_six_ratio = (t6["cpu"] / t6["decoded"]) / t_per_frame
                log("== the same with six BaseStation clients")
                log("  CPU seconds            %.2f (user %.2f, system %.2f), each client %d lines"
                    % (t6["cpu"], t6["user"], t6["sys"], min(t6["client_lines"])))
                log("  CPU per frame          %.2f of one client's (target at most %.1f)"
                    % (tcp_six_ratio, TARGET_SIX_CLIENTS_RATIO))
                target("TCP at full speed: six clients cost at most %.0fx the CPU per frame of one"
                       % TARGET_SIX_CLIENTS_RATIO, tcp_six_ratio <= TARGET_SIX_CLIENTS_RATIO)
                figures.append(("pipeline.tcp_six_clients_cpu_ratio", "%.2f" % tcp_six_ratio, "x"))
            if args.no_dump1090:
                continue
            d = dump1090(work, side_rec)
            if d["decoded"] + d["mode_ac"] != side_offered or not d["consumed"]:
                raise BadRun("dump1090-mutability received %d Mode S and %d Mode A/C frames of %d sent"
                             % (d["decoded"], d["mode_ac"], side_offered))
            d_per_frame = d["cpu"] / d["decoded"]
            ratio = t_per_frame / d_per_frame
            log("== dump1090-mutability over TCP at full speed: the same stream, one SBS client")
            log("  frames                 %d Mode S received (its --stats)" % d["decoded"])
            log("  CPU seconds            %.2f, %.3f us per decoded frame; wall %.2f; peak RSS %.1f MB; SBS lines %d"
                % (d["cpu"], 1e6 * d_per_frame, d["wall"], d["maxrss_kb"] / 1024.0, d["text_lines"]))
            log("  station / dump1090     %.3f of its CPU per decoded frame (target at most %.2f)"
                % (ratio, TARGET_CPU_RATIO))
            target("%d aircraft: CPU per decoded frame at most %.2f of dump1090-mutability's"
                   % (n_aircraft, TARGET_CPU_RATIO), ratio <= TARGET_CPU_RATIO)
            figures += [("pipeline.dump1090_%d_cpu_us_per_frame" % n_aircraft, "%.3f" % (1e6 * d_per_frame), "us"),
                        ("pipeline.cpu_ratio_vs_dump1090_%d" % n_aircraft, "%.3f" % ratio, "x")]

        # 3. A burst after a stall.
        ends = beast_frame_ends(data, 2 * args.burst)
        lead = len(ends) - args.burst
        if lead < 1:
            raise BadRun("the recording is too short for a burst of %d frames" % args.burst)
        first, second = data[:ends[lead - 1]], data[ends[lead - 1]:ends[-1]]
        b = live(binary, work, "burst", ntp.port, BeastSender(first, args.stall, second))
        expect_all_decoded("burst", b, len(ends))
        log("")
        log("== burst: %d frames, a %.1f-s stall, then %d frames in one write (%d bytes)"
            % (lead, args.stall, args.burst, len(second)))
        log("  frames                 %d read, %d decoded, %d dropped" % (b["messages"], b["decoded"], b["dropped"]))
        figures += [("pipeline.burst_ring_drops", "%d" % b["dropped"], "frames")]

        # 4. Paced.
        if not args.no_paced:
            n = min(len(data), int(args.paced_rate * args.paced_seconds))
            pends = beast_frame_ends(data, n)
            rate_bytes = args.paced_rate * pends[-1] / len(pends)
            feed = FeedPeer()
            try:
                pr = live(binary, work, "paced", ntp.port, BeastSender(data[:pends[-1]], rate=rate_bytes),
                          on_start=lambda _p: wait_for_login("paced", os.path.join(work, "paced-monitor.txt")),
                          extra_args=feed.args(), env=feed.env())
                pr_records = feed.records()
            finally:
                feed.stop()
            expect_all_decoded("paced", pr, len(pends))
            if pr_records == 0:
                raise BadRun("paced: the service received no aircraft record in %.0f s" % pr["send_seconds"])
            log("")
            log("== paced: %d frames at %.0f frames/s over TCP" % (len(pends), args.paced_rate))
            log("  frames                 %d read, %d decoded, %d dropped" % (pr["messages"], pr["decoded"], pr["dropped"]))
            log("  CPU seconds            %.2f over %.1f s of traffic (%.2f%% of one core)"
                % (pr["cpu"], pr["send_seconds"], 100.0 * pr["cpu"] / max(0.001, pr["send_seconds"])))
            log("  service feed           %d aircraft records received by the service" % pr_records)
            log("  peak RSS               %.1f MB (target at most %.0f MB)" % (pr["maxrss_kb"] / 1024.0,
                                                                          TARGET_PEAK_RSS_MB))
            target("paced, feeding: peak RSS at most %.0f MB" % TARGET_PEAK_RSS_MB,
                   pr["maxrss_kb"] / 1024.0 <= TARGET_PEAK_RSS_MB)
            figures += [("pipeline.paced_ring_drops", "%d" % pr["dropped"], "frames"),
                        ("pipeline.paced_peak_rss", "%.1f" % (pr["maxrss_kb"] / 1024.0), "MB"),
                        ("pipeline.paced_core_share", "%.2f" % (100.0 * pr["cpu"] / max(0.001, pr["send_seconds"])), "%")]

        # 5. Instructions per second of traffic under callgrind: one BaseStation
        # client alone, then the same with the service feed connected too.
        if not args.no_callgrind:
            if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
                raise BadRun("valgrind (callgrind) is not installed")
            n = min(len(data), int(args.cg_rate * args.cg_seconds))
            cends = beast_frame_ends(data, n)
            rate_bytes = args.cg_rate * cends[-1] / len(cends)
            runs = []
            if not args.cg_feed_only:
                runs.append(("BaseStation", "pipeline",
                             instruction_budget(binary, work, "callgrind", ntp.port, data, cends, rate_bytes)))
            peer = FeedPeer()
            try:
                runs.append(("BaseStation + feed", "pipeline.feed",
                             instruction_budget(binary, work, "callgrind-feed", ntp.port, data, cends, rate_bytes,
                                                peer)))
            finally:
                peer.stop()
            for what, stem, cg in runs:
                log("")
                log("== instruction budget: %d frames of %d aircraft at %.0f frames/s over TCP under callgrind, "
                    "one BaseStation client%s" % (len(cends), args.aircraft, args.cg_rate,
                                                  ", service feed connected" if cg["feed"] else ""))
                log("  instructions           %d from the first frame sent to the last line (%.1f s counted, %.1f s of traffic)"
                    % (cg["instructions"], cg["seconds"], cg["traffic_seconds"]))
                if cg["feed"]:
                    f = cg["feed"]
                    log("  feed                   %s over %s; %d aircraft sent in the window (its log), "
                        "%d records decoded by the service" % (f["status"], f["mode"], f["sent"], f["records"]))
                log("  per frame              %.0f" % cg["per_frame"])
                log("  per second of traffic  %.3g; one Cortex-A53 core at 1.2 GHz, 1 IPC: %.3f%% (target below %.0f%%)"
                    % (cg["per_second"], 100.0 * cg["share"], 100.0 * TARGET_A53_SHARE))
                figures += [(stem + ".instructions_per_frame", "%.0f" % cg["per_frame"], "instructions"),
                            (stem + ".instructions_per_second", "%.0f" % cg["per_second"], "instructions"),
                            (stem + ".a53_core_share", "%.3f" % (100.0 * cg["share"]), "%")]
            target("below %.0f%% of a Cortex-A53 core at %.0f frames/s, BaseStation client and feed"
                   % (100.0 * TARGET_A53_SHARE, args.cg_rate), runs[-1][2]["share"] < TARGET_A53_SHARE)
    except BadRun as e:
        failed = str(e)
    finally:
        if ntp:
            ntp.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return report_end(targets, figures, failed)


if __name__ == "__main__":
    sys.exit(main())
