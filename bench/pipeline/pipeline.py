#!/usr/bin/env python3
"""End-to-end benchmark of the station: generated traffic through the real
binary, from the receiver input to a BaseStation text client.

    bench/pipeline/pipeline.py [--build DIR] [--frames N] [--aircraft N]
                               [--paced-rate F] [--paced-seconds S]
                               [--no-paced] [--no-dump1090] [--keep DIR]

Runs, each on 127.0.0.1 only:

1. Replay: a recording of --frames frames (default 1,000,000) from
   --aircraft aircraft (default 3000) made by zeltsim, read by the station
   as a file (--receiver=beast --path=file://... --play-once=yes) with one
   BaseStation client connected that reads everything. The file is a named
   pipe the benchmark fills once the client is connected, so no line is
   lost to start-up. CPU seconds are the station's own, from wait4(), with
   its start-up and shutdown; peak RSS is its VmHWM; wall time runs from
   the first byte offered to the last BaseStation line received (the time
   to the station's exit is shown as well).
2. Paced: a Beast TCP server sends a recording (the first --paced-seconds x
   --paced-rate frames of the same traffic) at --paced-rate frames a second
   (default 20,000) to the station's live receiver input, which never waits
   (a full ring drops its oldest frame). The station publishes no count of
   the frames its master thread took, so drops are measured on the
   BaseStation lines that stand for exactly one frame each: MSG,6 (every
   identity reply, DF 5/21) and MSG,8 (every all-call reply with an airborne
   or ground capability, DF 11) of an announced aircraft. A replay of the
   same recording waits for room in the ring and so drops nothing; the
   share of those lines missing live, times the frames offered, is the
   estimate of ring drops (the ring drops the oldest frame whatever its
   kind). The monitor key msg_ring_full is shown when it was published.
3. dump1090-mutability, when installed: the same 1,000,000-frame recording
   into its Beast input port as fast as it takes it, network only, one
   BaseStation client on its SBS port; CPU seconds from wait4() after its
   output has gone quiet, and the ratio to the station's.

The last lines are "figure: NAME VALUE UNIT" for bench/run.sh.
Standard library only.
"""

import argparse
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
import zfpeers  # noqa: E402

LOOPBACK = "127.0.0.1"
START_TIME = "2026-12-18T12:00:00Z"
SEED = "1"
DLE = 0x10
PER_FRAME_KINDS = ("MSG,6", "MSG,8")  # one line for each frame of their kind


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


def read_monitor(path):
    keys = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                keys[k] = v
    except OSError:
        pass
    return keys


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


def log_has(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except OSError:
        return False


def open_fifo_writer(path, proc, timeout=60.0):
    """Opens the named pipe for writing once the station reads it (never
    blocks on a station that died)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            os.set_blocking(fd, True)
            return fd
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the station did not open its input")
            time.sleep(0.05)


def replay(binary, work, name, ntp_port, recording, logfile=None):
    """The station replays the recording through a named pipe once its
    clients are connected. Returns a dict of figures."""
    fifo = os.path.join(work, name + ".fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    bs_port = zfpeers.free_port()
    argv = station_argv(binary, work, name, ntp_port,
                        ["--receiver=beast", "--path=file://" + fifo, "--play-once=yes"], bs_port)
    logfile = logfile or os.path.join(work, name + ".log")
    out = open(logfile, "w")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work)
    rss = PeakRss(proc.pid)
    text = None
    try:
        text = Collector(bs_port, keep=True)
        if not zfpeers.wait_until(lambda: log_has(logfile, "[bs][i]New client connected"), 30):
            raise RuntimeError("the station did not take the BaseStation client")
        fd = open_fifo_writer(fifo, proc)
        t0 = time.monotonic()
        with open(recording, "rb") as src, os.fdopen(fd, "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        t_written = time.monotonic()
        status, usage = wait_rusage(proc, 600)
        t_exit = time.monotonic()
        if status is None:
            raise RuntimeError("the station did not end after the replay")
        zfpeers.wait_until(lambda: text.quiet_for() > 0.3, 5)
        t_last = text.last
    finally:
        peak = rss.stop()
        if text:
            text.stop()
        if proc.returncode is None:
            terminate_rusage(proc)
        out.close()
        os.unlink(fifo)
    r = {
        "status": status,
        "wall": t_exit - t0,
        "write_wall": t_written - t0,
        "output_wall": t_last - t0,
        "cpu": usage.ru_utime + usage.ru_stime,
        "user": usage.ru_utime,
        "sys": usage.ru_stime,
        "maxrss_kb": peak,
        "text_bytes": text.bytes,
        "text_lines": text.newlines,
        "monitor": read_monitor(os.path.join(work, name + "-monitor.txt")),
        "kinds": count_basestation(text.data()),
    }
    return r


class PacedBeastServer:
    """Sends a byte stream to its one client at a fixed frame rate (bytes
    per second = rate x average frame size), in 5 ms slices."""

    def __init__(self, data, frames, rate):
        self.data, self.rate = data, rate
        self.bytes_per_frame = len(data) / max(1, frames)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.go = threading.Event()
        self.done = threading.Event()
        self.sent = 0
        self.elapsed = 0.0
        self.late = 0.0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(60)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            self.done.set()
            return
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.go.wait(60)
            bytes_per_second = self.rate * self.bytes_per_frame
            start = time.monotonic()
            n = len(self.data)
            while self.sent < n:
                now = time.monotonic()
                due = min(n, int((now - start + 0.005) * bytes_per_second))
                if due > self.sent:
                    conn.sendall(self.data[self.sent:due])
                    self.sent = due
                self.late = max(self.late, (now - start) - self.sent / bytes_per_second)
                time.sleep(0.005)
            self.elapsed = time.monotonic() - start
            time.sleep(1.0)
        except OSError:
            pass
        finally:
            conn.close()
            self.done.set()

    def stop(self):
        self.listener.close()


def paced(binary, work, ntp_port, recording, frames, rate, logfile=None):
    with open(recording, "rb") as f:
        data = f.read()
    server = PacedBeastServer(data, frames, rate)
    bs_port = zfpeers.free_port()
    argv = station_argv(binary, work, "paced", ntp_port,
                        ["--receiver=beast-tcp", "--host=%s:%d" % (LOOPBACK, server.port)], bs_port)
    logfile = logfile or os.path.join(work, "paced.log")
    out = open(logfile, "w")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work)
    rss = PeakRss(proc.pid)
    text = None
    try:
        text = Collector(bs_port, keep=True)
        if not zfpeers.wait_until(lambda: log_has(logfile, "[bs][i]New client connected"), 30):
            raise RuntimeError("the station did not take the BaseStation client")
        server.go.set()
        if not server.done.wait(frames / rate * 3 + 60):
            raise RuntimeError("the paced sender did not finish")
        zfpeers.wait_until(lambda: text.quiet_for() > 1.0, 30)
        peak = rss.stop()
        status, usage = terminate_rusage(proc)
    finally:
        rss.stop()
        if text:
            text.stop()
        if proc.returncode is None:
            terminate_rusage(proc)
        server.stop()
        out.close()
    return {
        "status": status,
        "send_seconds": server.elapsed,
        "send_rate": frames / server.elapsed if server.elapsed else 0.0,
        "late": server.late,
        "cpu": usage.ru_utime + usage.ru_stime if usage else 0.0,
        "maxrss_kb": peak,
        "kinds": count_basestation(text.data()),
        "text_lines": text.newlines,
        "monitor": read_monitor(os.path.join(work, "paced-monitor.txt")),
    }


def dump1090(work, recording):
    exe = shutil.which("dump1090-mutability")
    if not exe:
        return None
    bi, sbs = zfpeers.free_port(), zfpeers.free_port()
    argv = [exe, "--net-only", "--net-bind-address", LOOPBACK, "--net-bi-port", str(bi),
            "--net-sbs-port", str(sbs), "--net-ri-port", "0", "--net-ro-port", "0", "--net-bo-port", "0",
            "--quiet"]
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, cwd=work)
    rss = PeakRss(proc.pid)
    text = None
    try:
        text = Collector(sbs, timeout=20)
        feeder = socket.create_connection((LOOPBACK, bi), timeout=30)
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
        t_read = time.monotonic() - t0
        zfpeers.wait_until(lambda: text.quiet_for() > 1.0, 300, 0.05)
        wall = time.monotonic() - t0 - 1.0
        feeder.close()
        peak = rss.stop()
        status, usage = terminate_rusage(proc)
    finally:
        rss.stop()
        if text:
            text.stop()
        if proc.returncode is None:
            terminate_rusage(proc)
    return {
        "status": status,
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "maxrss_kb": peak,
        "text_lines": text.newlines,
        "consumed": consumed,
        "read_wall": t_read,
    }


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.environ.get("ZF_BUILD_DIR", os.path.join(ROOT, "build")))
    p.add_argument("--frames", type=int, default=1000000)
    p.add_argument("--aircraft", type=int, default=3000)
    p.add_argument("--paced-rate", type=float, default=20000.0)
    p.add_argument("--paced-seconds", type=float, default=20.0)
    p.add_argument("--no-paced", action="store_true")
    p.add_argument("--no-dump1090", action="store_true")
    p.add_argument("--keep", help="keep recordings and station logs in this directory")
    args = p.parse_args()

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
    ntp = None
    try:
        ntp = TimeServer(work)
        recording = os.path.join(work, "bench.beast")
        offered, simulated = make_recording(sim, recording, args.frames, args.aircraft)

        r = replay(binary, work, "replay", ntp.port, recording)
        per_cpu = offered / r["cpu"] if r["cpu"] > 0 else 0.0
        log("")
        log("== replay: %d frames, play-once from a file, one BaseStation client" % offered)
        log("  exit status            %s" % r["status"])
        log("  wall seconds           %.2f first byte offered to last line received, %.2f to exit"
            % (r["output_wall"], r["wall"]))
        log("  CPU seconds            %.2f (user %.2f, system %.2f; start-up and shutdown included)"
            % (r["cpu"], r["user"], r["sys"]))
        log("  frames per CPU second  %.0f" % per_cpu)
        log("  frames per wall second %.0f (to the last line)" % (offered / r["output_wall"] if r["output_wall"] > 0 else 0))
        log("  peak RSS               %.1f MB (%d kB, VmHWM)" % (r["maxrss_kb"] / 1024.0, r["maxrss_kb"]))
        log("  BaseStation lines      %d (%.1f MB)" % (r["text_lines"], r["text_bytes"] / 1e6))
        log("  line kinds             %s" % " ".join("%s:%d" % kv for kv in sorted(r.get("kinds", {}).items())))
        one = sum(r["kinds"].get(k, 0) for k in PER_FRAME_KINDS)
        log("  frames decoded         not counted by the station itself; the BaseStation lines are the")
        log("                         decoded changes; %d of them (MSG,6 + MSG,8) stand for one frame each" % one)
        log("  ring drops             0 by construction (a replay waits for room in the ring)")
        figures += [("pipeline.frames_per_cpu_second", "%.0f" % per_cpu, "frames/s"),
                    ("pipeline.cpu_seconds", "%.2f" % r["cpu"], "s"),
                    ("pipeline.wall_seconds", "%.2f" % r["output_wall"], "s"),
                    ("pipeline.peak_rss", "%.1f" % (r["maxrss_kb"] / 1024.0), "MB"),
                    ("pipeline.basestation_lines", "%d" % r["text_lines"], "lines")]

        if not args.no_paced:
            n = int(args.paced_rate * args.paced_seconds)
            prec = os.path.join(work, "paced.beast")
            pn, _ = make_recording(sim, prec, n, args.aircraft)
            ref = replay(binary, work, "paced-ref", ntp.port, prec)
            pr = paced(binary, work, ntp.port, prec, pn, args.paced_rate)
            want = sum(ref["kinds"].get(k, 0) for k in PER_FRAME_KINDS)
            got = sum(pr["kinds"].get(k, 0) for k in PER_FRAME_KINDS)
            missing = max(0, want - got)
            share = missing / want if want else 0.0
            drops = share * pn
            log("")
            log("== paced: %d frames at %.0f frames/s over TCP (live receiver: a full ring drops its oldest)"
                % (pn, args.paced_rate))
            log("  achieved send rate     %.0f frames/s over %.1f s (sender at most %.2f s behind)"
                % (pr["send_rate"], pr["send_seconds"], pr["late"]))
            log("  one-frame lines        %d live, %d in a replay of the same recording (%s)"
                % (got, want, " + ".join(PER_FRAME_KINDS)))
            log("  ring drops             %.0f estimated (%d of %d one-frame lines missing, %.4f%%)"
                % (drops, missing, want, 100.0 * share))
            log("  BaseStation lines      %d live, %d replayed" % (pr["text_lines"], ref["text_lines"]))
            m = pr["monitor"]
            log("  monitor keys           num_messages=%s msg_ring_length=%s (the last publication, not"
                " the end state)" % (m.get("num_messages", "-"), m.get("msg_ring_length", "-")))
            ring_full = pr["monitor"].get("msg_ring_full")
            log("  msg_ring_full          %s" % (ring_full if ring_full is not None
                                                 else "not published in this run"))
            log("  CPU seconds            %.2f (%.1f%% of one core), peak RSS %.1f MB"
                % (pr["cpu"], 100.0 * pr["cpu"] / max(0.001, pr["send_seconds"]), pr["maxrss_kb"] / 1024.0))
            figures += [("pipeline.paced_ring_drops", "%.0f" % drops, "frames"),
                        ("pipeline.paced_rate", "%.0f" % pr["send_rate"], "frames/s")]

        if not args.no_dump1090:
            d = dump1090(work, recording)
            log("")
            if d is None:
                log("== dump1090-mutability: not installed, skipped")
            else:
                ratio = r["cpu"] / d["cpu"] if d["cpu"] > 0 else 0.0
                log("== dump1090-mutability: the same %d frames into its Beast input, one SBS client" % offered)
                log("  CPU seconds            %.2f (wall %.2f, input read in %.2f%s), peak RSS %.1f MB, SBS lines %d"
                    % (d["cpu"], d["wall"], d["read_wall"], "" if d["consumed"] else " NOT ALL READ",
                       d["maxrss_kb"] / 1024.0, d["text_lines"]))
                log("  frames per CPU second  %.0f" % (offered / d["cpu"] if d["cpu"] > 0 else 0))
                log("  station / dump1090     %.2f of its CPU seconds" % ratio)
                figures += [("pipeline.dump1090_cpu_seconds", "%.2f" % d["cpu"], "s"),
                            ("pipeline.cpu_ratio_vs_dump1090", "%.2f" % ratio, "x")]
    finally:
        if ntp:
            ntp.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    log("")
    for name, value, unit in figures:
        log("figure: %s %s %s" % (name, value, unit))
    return 0


if __name__ == "__main__":
    sys.exit(main())
