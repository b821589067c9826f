"""The station's frame counters, end to end: a recording fed through a named
pipe to the real binary (without a statistics file, as on any station but
the appliance) is counted by the reader (num_messages), by the master
(num_decoded) and per downlink format; SIGUSR1 publishes the per-format
counts as df-stats, and nothing is counted lost (msg_ring_dropped)."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from zfstation import check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
TIMEOUT = 120 if zfstation.SANITIZED else 60


def recording(workdir):
    path = os.path.join(workdir, "traffic.beast")
    r = subprocess.run([SIM, "--aircraft", "40", "--duration", "60", "--seed", "11", "--beast-out", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    m = re.search(r"(\d+) frames \((\d+) damaged\)", r.stderr)
    check(m is not None and int(m.group(2)) == 0, "the generator made a clean recording")
    with open(path, "rb") as f:
        return f.read(), int(m.group(1))


def main():
    with tempfile.TemporaryDirectory(prefix="zf-counters-e2e-") as workdir:
        data, frames = recording(workdir)
        fifo = os.path.join(workdir, "input.fifo")
        os.mkfifo(fifo)
        monitor_path = os.path.join(workdir, "monitor.txt")
        # No statistics file: the counters must count anyway.
        args = [a for a in zfstation.local_options(workdir) if not a.startswith("--stats-file=")]
        argv = [zfstation.BIN] + args + ["--bs=no", "--receiver=beast",
                                         "--path=file://" + fifo, "--play-once=yes"]
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, cwd=workdir)
        try:
            # Blocks until the station opens its input.
            with open(fifo, "wb") as w:
                w.write(data)
                w.flush()
                # Everything written, the pipe still open: the station has
                # read it all once the pipe is empty; then a moment for the
                # master to take the last frames off the ring.
                time.sleep(2.0)
                os.kill(proc.pid, signal.SIGUSR1)
                check(zfpeers.wait_until(lambda: "df-stats" in zfpeers.read_monitor(monitor_path), TIMEOUT),
                      "SIGUSR1 published df-stats")
            status = proc.wait(TIMEOUT)
        finally:
            if proc.poll() is None:
                zfpeers.stop_process(proc)
        check(status == 0, "the play-once station ended by itself with status 0 (got %s)" % status)
        keys = zfpeers.read_monitor(monitor_path)
        counts = [int(x, 16) for x in keys["df-stats"].split(",")]
        check(len(counts) == 32, "df-stats holds 32 counters")
        check(counts[17] > 0 and counts[11] > 0 and counts[4] > 0,
              "DF 17, DF 11 and DF 4 were counted (%s)" % keys["df-stats"])
        decoded = int(keys.get("num_decoded", "-1"))
        check(int(keys.get("num_messages", "-1")) == frames,
              "num_messages counts every frame read (%s of %d)" % (keys.get("num_messages"), frames))
        # The first frame of a Beast link is spent setting the UTC offset.
        check(decoded == frames - 1,
              "num_decoded counts every frame the master took (%d of %d - 1)" % (decoded, frames))
        # The per-format counts leave out only immediate duplicates.
        check(frames * 0.99 <= sum(counts) <= decoded,
              "the per-format counts add up to the frames decoded (%d of %d)" % (sum(counts), decoded))
        check(keys.get("msg_ring_dropped") == "0", "no frame was lost (msg_ring_dropped=%s)"
              % keys.get("msg_ring_dropped"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
