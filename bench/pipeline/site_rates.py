#!/usr/bin/env python3
"""The station side by side with readsb and Debian's dump1090-mutability at
the rates a real site sees: the same Beast stream paced over TCP to all
three at the same moments, each with one BaseStation client reading
everything; whole-process CPU (user + system of all threads, from
/proc/PID/stat) and wake-ups (voluntary context switches of all threads,
from /proc/PID/task/*/status) over the paced window.

    bench/pipeline/site_rates.py [--build DIR] [--rates 300,3000] [--modes tick,frame]
                                 [--seconds S] [--aircraft N] [--full-frames N] [--full-runs N]
                                 [--idle-seconds S] [--calibrate-frames N] [--check-only] [--keep DIR]

The stream: frames of a zeltsim recording (--aircraft aircraft, default 300,
a busy site's count) with probe frames put in every 50 ms: airborne-velocity
squitters of one extra aircraft, each with a ground speed of its own, so
that each must come back as one BaseStation MSG,4 line on every side. The
time from a probe's send to its line's arrival is the latency; a probe
without its line is a missed line.

Runs (every one on 127.0.0.1; the three decoders are started afresh for
each; the first frames and three probes go out before the window opens, so
that each side knows the probe aircraft and has its connections set up):

1. Paced, for each --rates R and --modes: "tick" sends what is due every
   10 ms in one write, "frame" writes each frame on its own at its moment.
   The sides get each write in turn, the order rotating per write. Figures
   per side: CPU per frame (user, system), wake-ups per second, lines,
   probe latency (p50, p99, max), the station's peak RSS (VmHWM); ratios
   station / readsb and station / dump1090-mutability.
2. Full speed: --full-frames frames written as fast as each side reads, one
   side at a time (the station --full-runs times, for its spread); CPU per
   decoded frame from the window's first write to the last probe's line.
3. Idle: receiver connected, client connected, no traffic, --idle-seconds:
   wake-ups per second.
4. The share of a Cortex-A53 core at 3,000 frames/s (tick mode), from the
   station's measured user + system time: its CPU seconds per second of
   traffic times this machine's instruction rate, over the A53's (1.2 GHz at
   one instruction per cycle). This machine's rate: the traffic generator's
   instructions for --calibrate-frames frames (callgrind) over its CPU time
   for them (natively, best of three). Kernel time is taken to run at that
   rate too.

A bad run makes the exit status 1: a side that received fewer frames than
were sent (its counters: the station's num_messages, num_decoded and
msg_ring_dropped in the monitor file; the peers' exit statistics), a
BaseStation client that missed a probe line or was dropped, a side that
died. Targets are reported as met or missed and do not change the exit
status; --check-only (make test's short run) judges none of them
(bench/benchtargets.py). The last lines are "figure: NAME VALUE UNIT" for
bench/run.sh.
Standard library only.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pipeline  # noqa: E402
from pipeline import LOOPBACK, BadRun, log, zfpeers  # noqa: E402
from beast_server import beast_spans  # noqa: E402  (tools/peers, on the path pipeline set)
from zftruth import crc24  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
TICK = 0.010                 # s: the "tick" mode's write interval
PROBE_EVERY = 0.050          # s of stream between probe frames
PRELUDE_FRAMES = 200
SETTLE = 1.0                 # s between the prelude and the window
TAIL = 0.25                  # s after the last write that the window still counts
PROBE_ADDRESS = 0xE0F0A1
A53_INSTRUCTIONS_PER_SECOND = pipeline.A53_INSTRUCTIONS_PER_SECOND
A53_RATE = 3000              # frames/s at which the A53 share is stated
# The targets.
TARGET_VS_READSB = 0.5
TARGET_VS_DUMP1090 = 1.0
TARGET_LATENCY_P99_MS = 50.0
TARGET_SPREAD = 0.10
TARGET_PEAK_RSS_MB = pipeline.TARGET_PEAK_RSS_MB
TARGET_A53_SHARE = pipeline.TARGET_A53_SHARE
SIDES = ("station", "readsb", "dump1090")
SHOWN = {"station": "station", "readsb": "readsb", "dump1090": "dump1090-mutability"}


# ---------------------------------------------------------------- the stream

def velocity_probe(ground_speed, timestamp):
    """A Beast long frame: an airborne-velocity squitter (type 19, subtype 1)
    of the probe aircraft flying due east at ground_speed knots."""
    me = 19 << 51 | 1 << 48 | (ground_speed + 1) << 32 | 1 << 21 | 1 << 10
    msg = bytes([0x8D]) + PROBE_ADDRESS.to_bytes(3, "big") + me.to_bytes(7, "big")
    msg += crc24(msg).to_bytes(3, "big")
    body = timestamp + b"\x40" + msg
    return b"\x1a\x33" + body.replace(b"\x1a", b"\x1a\x1a")


class Stream:
    """The frames of the recording (each one write's worth of bytes) with a
    probe after every `gap` of them; probes[i] = (index in frames, speed)."""

    def __init__(self, data, count, gap, first_speed=100):
        spans = beast_spans(data, pipeline.zftruth.BEAST_LENGTHS)
        if len(spans) < count:
            raise BadRun("the recording holds %d frames, %d wanted" % (len(spans), count))
        self.frames, self.probes = [], []
        self.first_stamp = spans[0][3][:6] if spans else b"\x00" * 6
        speed = first_speed
        for k, (start, end, _, body) in enumerate(spans[:count]):
            self.frames.append(data[start:end])
            if (k + 1) % gap == 0 or k + 1 == count:
                self.probes.append((len(self.frames), speed))
                self.frames.append(velocity_probe(speed, body[:6]))
                speed = 100 + (speed - 99) % 400  # 100..499 kt, never twice in a row
        self.probe_at = {i: s for i, s in self.probes}


# ---------------------------------------------------------------- the sides

# A BaseStation client in a process of its own (so that reading never waits
# for the sender's interpreter lock): counts lines, prints "probe SPEED TIME"
# for every MSG,4 line of the probe aircraft as it arrives, and at "stop" on
# its standard input (or its end) one JSON line with its counts.
READER = r"""
import json, select, socket, sys, time
port, probe = int(sys.argv[1]), sys.argv[2]
deadline = time.monotonic() + 30
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        break
    except OSError:
        if time.monotonic() > deadline:
            print("nothing listens", flush=True)
            sys.exit(1)
        time.sleep(0.05)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.setblocking(False)
print("connected", flush=True)
lines = nbytes = 0
buf = b""
closed = None
stopping = False
while True:
    watch = [sys.stdin] + ([s] if closed is None else [])
    ready = select.select(watch, [], [])[0]
    if sys.stdin in ready:
        stopping = True  # what has arrived is still counted
    if closed is not None:
        break
    try:
        d = s.recv(1 << 18)
    except BlockingIOError:
        if stopping:
            break
        continue
    except OSError:
        d = b""
    now = time.monotonic()
    if not d:
        closed = now
        continue
    nbytes += len(d)
    lines += d.count(b"\n")
    buf += d
    *complete, buf = buf.split(b"\n")
    for line in complete:
        if line.startswith(b"MSG,4,"):
            f = line.split(b",")
            if len(f) > 12 and f[4].strip().upper() == probe.encode() and f[12].strip():
                print("probe %d %.6f" % (round(float(f[12])), now), flush=True)
print(json.dumps({"lines": lines, "bytes": nbytes, "closed": closed, "partial": len(buf)}), flush=True)
"""


class Reader:
    def __init__(self, port):
        self.proc = subprocess.Popen([sys.executable, "-c", READER, str(port), "%06X" % PROBE_ADDRESS],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if first != "connected":
            raise BadRun("a BaseStation client could not connect (%s)" % (first or "no answer"))
        self.probes = []  # (speed, monotonic arrival)
        self.result = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        for line in self.proc.stdout:
            if line.startswith("probe "):
                _, speed, t = line.split()
                with self.lock:
                    self.probes.append((int(speed), float(t)))
            elif line.startswith("{"):
                self.result = json.loads(line)

    def clear_probes(self):
        with self.lock:
            self.probes = []

    def probe_count(self):
        with self.lock:
            return len(self.probes)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("stop\n")
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.thread.join(5)
        return self.result


def proc_cpu(pid):
    """(user, system, total) CPU seconds of all threads of the process.
    User and system come from /proc/PID/stat in clock ticks (10 ms); the
    total, the same time to the nanosecond, is the sum of the threads'
    run times in /proc/PID/task/*/schedstat (the kernel scales the two
    ticks figures to that sum)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    user, system = int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return user, system, total / 1e9


def cpu_between(before, after):
    """CPU over a window: the precise total, split into user and system in
    the proportion of the ticks figures (all system when no tick fell)."""
    total = after["cpu"] - before["cpu"]
    user, system = after["user"] - before["user"], after["sys"] - before["sys"]
    share = user / (user + system) if user + system > 0 else 0.0
    return {"cpu": total, "user": total * share, "sys": total * (1 - share),
            "ticks_user": user, "ticks_sys": system, "wall": after["t"] - before["t"]}


def proc_wakeups(pid):
    """Voluntary context switches summed over the process's threads."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def proc_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Side:
    """One decoder with its Beast input connection (feed) and one
    BaseStation client (reader)."""

    def __init__(self, kind, ctx):
        self.kind, self.ctx = kind, ctx
        self.proc = self.out = self.feed = self.reader = None
        self.log_path = os.path.join(ctx.work, "%s-%d.log" % (kind, ctx.next_id()))
        self.monitor_path = self.log_path[:-4] + "-monitor.txt"
        bs = zfpeers.free_port()
        self.out = open(self.log_path, "w")
        try:
            if kind == "station":
                listener = socket.create_server((LOOPBACK, 0))
                listener.settimeout(30)
                name = os.path.basename(self.log_path)[:-4]
                argv = pipeline.station_argv(ctx.binary, ctx.work, name, ctx.ntp.port,
                                             ["--receiver=beast-tcp",
                                              "--host=%s:%d" % (LOOPBACK, listener.getsockname()[1])], bs)
                self._start(argv)
                try:
                    self.feed, _ = listener.accept()
                except OSError:
                    raise BadRun("the station did not connect to its receiver") from None
                finally:
                    listener.close()
            else:
                bi = zfpeers.free_port()
                if kind == "readsb":
                    argv = [ctx.readsb, "--net-only", "--net-bind-address", LOOPBACK, "--net-bi-port", str(bi),
                            "--net-sbs-port", str(bs), "--stats", "--quiet"]
                else:
                    argv = pipeline.dump1090_argv(ctx.dump1090, bi, bs)
                self._start(argv)
                deadline = time.monotonic() + 20
                while self.feed is None:
                    try:
                        self.feed = socket.create_connection((LOOPBACK, bi), timeout=5)
                    except OSError:
                        if time.monotonic() > deadline or self.proc.poll() is not None:
                            raise BadRun("%s does not listen on its Beast input" % SHOWN[kind]) from None
                        time.sleep(0.05)
            self.feed.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.feed.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 21)
            self.reader = Reader(bs)
            self.sent_probes = []  # (speed, monotonic send time)
            self.frames_sent = 0
        except BaseException:
            self.stop()
            raise

    def _start(self, argv):
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.ctx.work)

    def send(self, data, frames, probe_speeds):
        t = time.monotonic()
        self.feed.sendall(data)
        self.frames_sent += frames
        for s in probe_speeds:
            self.sent_probes.append((s, t))

    def snapshot(self):
        user, system, total = proc_cpu(self.proc.pid)
        return {"t": time.monotonic(), "user": user, "sys": system, "cpu": total,
                "wakeups": proc_wakeups(self.proc.pid)}

    def close_feed(self):
        """Ends the Beast input without a reset: what the side wrote to it
        (the station's settings) is read first."""
        if self.feed is None:
            return
        self.feed.setblocking(False)
        try:
            while self.feed.recv(65536):
                pass
        except OSError:
            pass
        try:
            self.feed.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.feed.close()
        self.feed = None

    def stop(self):
        """Stops the client and the decoder; returns (client result, exit
        status, exit log)."""
        result = self.reader.stop() if self.reader else None
        self.close_feed()
        status = zfpeers.stop_process(self.proc, grace=20) if self.proc else None
        if self.out:
            self.out.close()
            self.out = None
        with open(self.log_path, errors="replace") as f:
            text = f.read()
        return result, status, text


class Context:
    def __init__(self, args):
        self.binary = os.path.join(args.build, "zeltfeed")
        self.work = args.keep or tempfile.mkdtemp(prefix="zf-site-rates-")
        os.makedirs(self.work, exist_ok=True)
        self.readsb = self.dump1090 = None
        self.ntp = None
        self.attach = args.attach
        self._id = 0

    def next_id(self):
        self._id += 1
        return self._id


# ---------------------------------------------------------------- checks

def finish(sides, stream_frames, what):
    """Stops every side, checks that each received every frame and its
    client every probe line; returns per side the counts."""
    out = {}
    for side in sides:
        hwm = proc_hwm_kb(side.proc.pid) if side.proc.poll() is None else 0
        # Before the client leaves (the station logs that too).
        dropped = side.kind == "station" and pipeline.log_has(side.log_path, "Client disconnected")
        result, status, text = side.stop()
        name = SHOWN[side.kind]
        if status not in (0, -signal.SIGTERM):
            raise BadRun("%s: %s ended with status %s" % (what, name, status))
        if result is None:
            raise BadRun("%s: the BaseStation client of %s reported nothing" % (what, name))
        if result["closed"] is not None:
            raise BadRun("%s: %s closed its BaseStation client (it did not keep up)" % (what, name))
        if side.kind == "station":
            if dropped:
                raise BadRun("%s: the station dropped its BaseStation client" % what)
            m = zfpeers.read_monitor(side.monitor_path)
            r = {"messages": int(m.get("num_messages", "-1")), "decoded": int(m.get("num_decoded", "-1")),
                 "dropped": int(m.get("msg_ring_dropped", "-1")), "monitor": m}
            pipeline.expect_all_decoded("%s: station" % what, r, side.frames_sent)
            received = r["messages"]
        else:
            counts = pipeline.network_message_counts(text)
            if counts is None:
                raise BadRun("%s: %s printed no statistics at exit" % (what, name))
            received = counts[0] + counts[1]
            if received != side.frames_sent:
                raise BadRun("%s: %s received %d frames of %d sent" % (what, name, received, side.frames_sent))
        latencies, missed = [], 0
        arrivals = {}
        with side.reader.lock:
            answered = list(side.reader.probes)
        for speed, t in answered:
            arrivals.setdefault(speed, []).append(t)
        for speed, t_sent in side.sent_probes:
            later = [t for t in arrivals.get(speed, []) if t >= t_sent]
            if not later:
                missed += 1
                continue
            latencies.append(min(later) - t_sent)
        if missed:
            raise BadRun("%s: the BaseStation client of %s missed %d of %d probe lines"
                         % (what, name, missed, len(side.sent_probes)))
        out[side.kind] = {"lines": result["lines"], "received": received, "latencies": latencies, "hwm_kb": hwm}
    return out


def percentile(values, q):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


# ---------------------------------------------------------------- runs

def stop_all(sides):
    """Stops what is left of a run that went wrong (its error is the one told)."""
    for s in sides:
        try:
            s.stop()
        except Exception:
            pass


def start_sides(ctx, kinds):
    sides = []
    try:
        for kind in kinds:
            sides.append(Side(kind, ctx))
    except BaseException:
        stop_all(sides)
        raise
    return sides


def prelude(sides, stream):
    """The first frames and three probes, then a pause: each side knows the
    probe aircraft before the window opens."""
    first = stream.frames[:PRELUDE_FRAMES]
    for k in range(3):
        first.append(velocity_probe(90 + k, stream.first_stamp))
    for s in sides:
        s.send(b"".join(first), len(first), ())
    # (The first probe may only introduce the aircraft.)
    zfpeers.wait_until(lambda: all(s.reader.probe_count() >= 1 for s in sides), 20)
    time.sleep(SETTLE)
    for s in sides:
        if s.reader.probe_count() < 1:
            raise BadRun("%s wrote no line for the first probes" % SHOWN[s.kind])
        # The prelude's probes are no measurement.
        s.sent_probes = []
        s.reader.clear_probes()


def paced(ctx, stream, rate, mode):
    """One paced window over all three sides; returns figures per side."""
    what = "%d frames/s, %s" % (rate, "every 10 ms" if mode == "tick" else "frame by frame")
    sides = start_sides(ctx, SIDES)
    attached = None
    try:
        prelude(sides, stream)
        frames, probe_at = stream.frames, stream.probe_at
        n = len(frames)
        if ctx.attach:
            out = os.path.join(ctx.work, "attach-%d-%s.txt" % (rate, mode))
            attached = subprocess.Popen(ctx.attach.format(pid=sides[0].proc.pid, out=out), shell=True,
                                        stdout=subprocess.DEVNULL, start_new_session=True)
            time.sleep(1.0)
        before = [s.snapshot() for s in sides]
        t0 = time.monotonic()
        k = sent = 0
        while sent < n:
            if mode == "tick":
                due = t0 + (k + 1) * TICK
                upto = min(n, int(round((k + 1) * TICK * rate)))
            else:
                due = t0 + sent / rate
                upto = sent + 1
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if upto > sent:
                data = b"".join(frames[sent:upto])
                probes = [probe_at[i] for i in range(sent, upto) if i in probe_at]
                order = sides[k % 3:] + sides[:k % 3]
                for s in order:
                    s.send(data, upto - sent, probes)
                sent = upto
            k += 1
        t_last = time.monotonic()
        time.sleep(TAIL)
        after = [s.snapshot() for s in sides]
        if attached:
            os.killpg(attached.pid, signal.SIGINT)
            attached.wait(30)
            log("profile of the station (%s) in %s" % (ctx.attach, out))
        # The last lines, then the counters.
        zfpeers.wait_until(lambda: all(s.reader.probe_count() >= len(s.sent_probes) for s in sides), 5)
        time.sleep(0.3)
        counts = finish(sides, n, what)
        sides = []
    finally:
        stop_all(sides)
    res = {"what": what, "rate": rate, "mode": mode, "frames": n, "send_seconds": t_last - t0}
    for kind, b, a in zip(SIDES, before, after):
        c = counts[kind]
        wall = a["t"] - b["t"]
        res[kind] = dict(cpu_between(b, a), wakeups_per_s=(a["wakeups"] - b["wakeups"]) / wall, lines=c["lines"],
                         latencies=c["latencies"], hwm_kb=c["hwm_kb"])
        res[kind]["us_per_frame"] = 1e6 * res[kind]["cpu"] / n
        res[kind]["frames"] = n
    return res


def full_speed(ctx, stream, kind):
    """The whole stream written as fast as the side reads it; the window
    ends with the last probe's line."""
    what = "full speed, %s" % SHOWN[kind]
    sides = start_sides(ctx, (kind,))
    try:
        side = sides[0]
        prelude(sides, stream)
        data = b"".join(stream.frames)
        expected = len(stream.probes)
        before = side.snapshot()
        writer = threading.Thread(target=side.send, args=(data, len(stream.frames), [s for _, s in stream.probes]))
        writer.start()
        ok = zfpeers.wait_until(lambda: side.reader.probe_count() >= expected, 60, 0.005)
        after = side.snapshot()
        writer.join(60)
        if not ok:
            raise BadRun("%s: %d of %d probe lines arrived" % (what, side.reader.probe_count(), expected))
        counts = finish(sides, len(stream.frames), what)
        sides = []
    finally:
        stop_all(sides)
    c = counts[kind]
    return dict(cpu_between(before, after), lines=c["lines"], hwm_kb=c["hwm_kb"],
                us_per_frame=1e6 * (after["cpu"] - before["cpu"]) / len(stream.frames))


def host_instruction_rate(ctx, sim, frames):
    """This machine's instructions per CPU second on compiled user-space
    work: the traffic generator making `frames` frames, its instructions
    counted by callgrind, its CPU time (user + system) measured natively
    (the best of three runs)."""
    argv = [sim, "--aircraft", "300", "--frames", str(frames), "--seed", pipeline.SEED,
            "--start-time", pipeline.START_TIME, "--beast-out", os.devnull]
    best = None
    for _ in range(3):
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise BadRun("zeltsim failed (status %d)" % proc.returncode)
        cpu = usage.ru_utime + usage.ru_stime
        best = cpu if best is None else min(best, cpu)
    if not shutil.which("valgrind"):
        raise BadRun("valgrind (callgrind) is not installed")
    out = os.path.join(ctx.work, "callgrind.zeltsim")
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    if r.returncode != 0:
        raise BadRun("zeltsim under callgrind failed (status %d)" % r.returncode)
    instructions = None
    with open(out, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                instructions = int(line.split()[1])
    if not instructions or best <= 0:
        raise BadRun("the calibration counted nothing (%s instructions, %.3f CPU s)" % (instructions, best))
    return instructions / best, instructions, best


def a53_share(ctx, sim, measured, calibrate_frames):
    """The station's share of a Cortex-A53 core: its CPU share here (user +
    system over the paced window) times this machine's instruction rate,
    over the A53's."""
    host_ips, instructions, cpu = host_instruction_rate(ctx, sim, calibrate_frames)
    core = measured["cpu"] / measured["wall"]
    share = core * host_ips / A53_INSTRUCTIONS_PER_SECOND
    log("  A53 share: %.3f%% of a core here (user + system %.3f s over %.2f s) x %.3g instructions per CPU "
        "second here (zeltsim: %d instructions by callgrind in %.3f CPU s) / %.3g (A53) = %.3f%% of a Cortex-A53 core"
        % (100 * core, measured["cpu"], measured["wall"], host_ips, instructions, cpu,
           A53_INSTRUCTIONS_PER_SECOND, 100 * share))
    return share


def idle(ctx, seconds):
    sides = start_sides(ctx, SIDES)
    try:
        time.sleep(SETTLE)
        before = [s.snapshot() for s in sides]
        time.sleep(seconds)
        after = [s.snapshot() for s in sides]
        for s in sides:
            if s.proc.poll() is not None:
                raise BadRun("idle: %s ended" % SHOWN[s.kind])
    finally:
        stop_all(sides)
    return {k: (a["wakeups"] - b["wakeups"]) / (a["t"] - b["t"]) for k, b, a in zip(SIDES, before, after)}


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.environ.get("ZF_BUILD_DIR", os.path.join(pipeline.ROOT, "build")))
    p.add_argument("--rates", default="300,3000")
    p.add_argument("--modes", default="tick,frame")
    p.add_argument("--seconds", type=float, default=20.0, help="length of each paced window")
    p.add_argument("--aircraft", type=int, default=300)
    p.add_argument("--full-frames", type=int, default=446400)
    p.add_argument("--full-runs", type=int, default=5, help="full-speed runs of the station (its spread)")
    p.add_argument("--idle-seconds", type=float, default=10.0)
    p.add_argument("--calibrate-frames", type=int, default=200000,
                   help="frames the generator makes to measure this machine's instruction rate "
                        "for the A53 share (0: no A53 share)")
    p.add_argument("--keep", help="keep recordings and logs in this directory")
    p.add_argument("--attach", help="a profiler run on the station over each paced window (a shell command; "
                   "{pid} and {out} are replaced; it gets SIGINT at the end), e.g. 'strace -c -f -p {pid} -o {out}'")
    pipeline.benchtargets.add_argument(p)
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    rates = [int(r) for r in args.rates.split(",") if r.strip()]
    modes = [m for m in args.modes.split(",") if m.strip()]
    if any(m not in ("tick", "frame") for m in modes):
        p.error("--modes takes tick and frame")

    ctx = Context(args)
    sim = os.path.join(args.build, "zeltsim")
    figures = []
    targets = pipeline.benchtargets.Targets(args.check_only)
    target = targets.add
    failed = None

    try:
        for f in (ctx.binary, sim):
            if not os.access(f, os.X_OK):
                raise BadRun("missing %s (build first)" % f)
        ctx.dump1090 = shutil.which("dump1090-mutability")
        if not ctx.dump1090:
            raise BadRun("dump1090-mutability is not installed (the Debian package of that name)")
        r = subprocess.run([os.path.join(pipeline.ROOT, "tools", "peers", "readsb", "build.sh"), args.build],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise BadRun("readsb did not build: " + r.stderr.strip())
        ctx.readsb = r.stdout.strip().splitlines()[-1]
        ctx.ntp = pipeline.TimeServer(ctx.work)

        longest = max([int(r * args.seconds) for r in rates] + [args.full_frames])
        recording = os.path.join(ctx.work, "site.beast")
        pipeline.make_recording(sim, recording, longest + PRELUDE_FRAMES, args.aircraft)
        with open(recording, "rb") as f:
            data = f.read()

        # 1. Paced.
        paced_runs = []
        for rate in rates:
            stream = Stream(data, int(rate * args.seconds), max(1, int(rate * PROBE_EVERY)))
            for mode in modes:
                res = paced(ctx, stream, rate, mode)
                paced_runs.append(res)
                st, rs, dm = res["station"], res["readsb"], res["dump1090"]
                log("")
                log("== paced: %s, %d frames (%d probes) in %.2f s, %d aircraft"
                    % (res["what"], res["frames"], len(stream.probes), res["send_seconds"], args.aircraft))
                log("  %-20s %9s %9s %9s %10s %8s %8s %8s %8s" % ("", "us/frame", "user", "system", "wake-ups/s",
                                                                  "lines", "p50 ms", "p99 ms", "max ms"))
                for kind in SIDES:
                    x = res[kind]
                    log("  %-20s %9.2f %9.2f %9.2f %10.0f %8d %8.1f %8.1f %8.1f"
                        % (SHOWN[kind], x["us_per_frame"], 1e6 * x["user"] / res["frames"],
                           1e6 * x["sys"] / res["frames"], x["wakeups_per_s"], x["lines"],
                           1e3 * percentile(x["latencies"], 0.5), 1e3 * percentile(x["latencies"], 0.99),
                           1e3 * max(x["latencies"] or [0])))
                vs_readsb = st["us_per_frame"] / rs["us_per_frame"] if rs["us_per_frame"] else float("inf")
                vs_dump = st["us_per_frame"] / dm["us_per_frame"] if dm["us_per_frame"] else float("inf")
                p99 = 1e3 * percentile(st["latencies"], 0.99)
                log("  station / readsb %.2f, station / dump1090-mutability %.2f; station peak RSS %.1f MB"
                    % (vs_readsb, vs_dump, st["hwm_kb"] / 1024.0))
                tag = "%d_%s" % (rate, mode)
                target("%s: CPU per frame at most %.1f of readsb's" % (res["what"], TARGET_VS_READSB),
                       vs_readsb <= TARGET_VS_READSB)
                target("%s: CPU per frame at most dump1090-mutability's" % res["what"], vs_dump <= TARGET_VS_DUMP1090)
                target("%s: BaseStation line p99 within %.0f ms of the frame" % (res["what"], TARGET_LATENCY_P99_MS),
                       p99 <= TARGET_LATENCY_P99_MS)
                target("%s: peak RSS at most %.0f MB" % (res["what"], TARGET_PEAK_RSS_MB),
                       st["hwm_kb"] / 1024.0 <= TARGET_PEAK_RSS_MB)
                for kind in SIDES:
                    figures += [("site.%s.%s_us_per_frame" % (tag, kind), "%.2f" % res[kind]["us_per_frame"], "us"),
                                ("site.%s.%s_wakeups" % (tag, kind), "%.0f" % res[kind]["wakeups_per_s"], "/s")]
                figures += [("site.%s.vs_readsb" % tag, "%.2f" % vs_readsb, "x"),
                            ("site.%s.vs_dump1090" % tag, "%.2f" % vs_dump, "x"),
                            ("site.%s.station_latency_p99" % tag, "%.1f" % p99, "ms"),
                            ("site.%s.station_peak_rss" % tag, "%.1f" % (st["hwm_kb"] / 1024.0), "MB")]
                if rate == A53_RATE and mode == "tick" and args.calibrate_frames > 0:
                    share = a53_share(ctx, sim, st, args.calibrate_frames)
                    target("%s: below %.0f%% of a Cortex-A53 core (from user + system time)"
                           % (res["what"], 100 * TARGET_A53_SHARE), share < TARGET_A53_SHARE)
                    figures.append(("site.a53_core_share", "%.3f" % (100 * share), "%"))

        # 2. Full speed.
        if args.full_frames > 0:
            stream = Stream(data, args.full_frames, max(1, args.full_frames // 100))
            log("")
            log("== full speed: %d frames (%d probes) as fast as each side reads" % (len(stream.frames),
                                                                                  len(stream.probes)))
            runs = {"station": [full_speed(ctx, stream, "station") for _ in range(max(1, args.full_runs))],
                    "readsb": [full_speed(ctx, stream, "readsb")],
                    "dump1090": [full_speed(ctx, stream, "dump1090")]}
            for kind in SIDES:
                for x in runs[kind]:
                    log("  %-20s %7.3f us/frame (user %.2f s, system %.2f s, wall %.2f s, %d lines)"
                        % (SHOWN[kind], x["us_per_frame"], x["user"], x["sys"], x["wall"], x["lines"]))
            mine = [x["us_per_frame"] for x in runs["station"]]
            med = statistics.median(mine)
            spread = max(max(mine) / med - 1, 1 - min(mine) / med) if med else 0.0
            ratio = med / runs["readsb"][0]["us_per_frame"]
            log("  station median %.3f us/frame, spread %+.0f%%/-%.0f%% over %d runs; station / readsb %.2f, "
                "station / dump1090-mutability %.2f" % (med, 100 * (max(mine) / med - 1), 100 * (1 - min(mine) / med),
                                                        len(mine), ratio, med / runs["dump1090"][0]["us_per_frame"]))
            target("full speed: CPU per decoded frame at most %.1f of readsb's" % TARGET_VS_READSB,
                   ratio <= TARGET_VS_READSB)
            if len(mine) >= 5:
                target("full speed: the station's spread within +-%.0f%% over %d runs" % (100 * TARGET_SPREAD, len(mine)),
                       spread <= TARGET_SPREAD)
            figures += [("site.full.station_us_per_frame", "%.3f" % med, "us"),
                        ("site.full.readsb_us_per_frame", "%.3f" % runs["readsb"][0]["us_per_frame"], "us"),
                        ("site.full.dump1090_us_per_frame", "%.3f" % runs["dump1090"][0]["us_per_frame"], "us"),
                        ("site.full.vs_readsb", "%.2f" % ratio, "x"),
                        ("site.full.station_spread", "%.1f" % (100 * spread), "%")]

        # 3. Idle.
        if args.idle_seconds > 0:
            w = idle(ctx, args.idle_seconds)
            log("")
            log("== idle: receiver and one client connected, no traffic, %.0f s" % args.idle_seconds)
            for kind in SIDES:
                log("  %-20s %6.1f wake-ups/s" % (SHOWN[kind], w[kind]))
            target("idle: at most dump1090-mutability's wake-ups per second", w["station"] <= w["dump1090"])
            figures += [("site.idle.%s_wakeups" % kind, "%.1f" % w[kind], "/s") for kind in SIDES]
    except BadRun as e:
        failed = str(e)
    finally:
        if ctx.ntp:
            ctx.ntp.stop()
        if not args.keep:
            shutil.rmtree(ctx.work, ignore_errors=True)
    return pipeline.report_end(targets, figures, failed)


if __name__ == "__main__":
    sys.exit(main())
