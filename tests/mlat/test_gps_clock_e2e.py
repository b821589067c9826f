"""The station's clock from GPS on a Radarcape-style set-up: the real binary
(--system=rcd, MLAT on, --gps-time) reads a live Beast stream with GPS
timestamps from the generator and a TSIP GPS from tools/peers/fake_gps.py.

- With GPS and generator in step with this machine, the time manager
  synchronises from GPS: "Synchronized from GPS" and timing_source=GPS,
  with the offset the station's rule gives: the UTC offset plus one second
  is taken off a Radarcape's seconds, and the generator's seconds are UTC,
  so the clock is set one second behind (within the time a frame takes
  from the generator to the clock).
- With both 3 hours off, the GPS time is ignored and the station goes on to
  NTP (which fails here: nothing listens) without a GPS synchronisation.
- The GPS link's status reaches the monitor file (gps-status), and a GPS that
  falls silent is dropped and reconnected.
- "[time][i]Set system time" is printed only when the clock took the time;
  /timesync.bin answers what became of the request.

Standard library only; everything on 127.0.0.1."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
from fake_gps import FakeGps  # noqa: E402
from zfstation import Station, check  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
SLOW = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")
# Start-up waits five 5-second passes for GPS time before it synchronises,
# then the GPS report itself may take 10 s: the claim is about 40 s.
SYNC_WITHIN = 60 if not SLOW else 120
THREE_HOURS = 3 * 3600
# In step the clock is set one second behind (the UTC-offset-plus-one rule),
# less the time a frame takes to reach the clock: the claim plus a margin
# for a loaded machine.
OFFSET_LOW, OFFSET_HIGH = -1.25, -0.95
SYNC_LINE = re.compile(r"\[time\]\[i\]Synchronized from GPS, offset (-?\d+\.\d+) seconds")


def synced_offset(st):
    with st.lock:
        for line in st.lines:
            m = SYNC_LINE.search(line)
            if m:
                return float(m.group(1))
    return float("nan")


def monitor(workdir):
    return zfpeers.read_monitor(os.path.join(workdir, "monitor.txt"))


def run_case(offset_s):
    """Station, generator and GPS with the given time offset; returns
    (station, workdir, gps, sim) still running."""
    workdir = tempfile.mkdtemp(prefix="zf-gpsclock-")
    gps = FakeGps(time_offset=offset_s, lag=2)
    beast_port = zfpeers.free_port()
    # In step, the generator stamps each frame with the time it sends it at.
    start = ["--start-time", "%.6f" % (time.time() + offset_s)] if offset_s else []
    sim = subprocess.Popen([SIM, "--beast-listen", str(beast_port), "--beast-timestamps", "gps", "--aircraft",
                            "10", "--seed", "5", "--quiet"] + start,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    time.sleep(0.3)
    st = Station(["--system=rcd", "--43=tcp://127.0.0.1:%d" % beast_port, "--mlat=yes", "--gps-time",
                  "--gps-port=%d" % gps.port], workdir)
    return st, workdir, gps, sim


def finish(st, gps, sim):
    status = st.stop()
    zfpeers.stop_process(sim)
    gps.stop()
    return status


def main():
    # In step: synchronised from GPS.
    st, workdir, gps, sim = run_case(0)
    try:
        check(st.wait_for("[gps][i]Connected to the GPS receiver", timeout=15), "the GPS link connects", st)
        check(st.wait_for("[gps][i]New position: 50.00,8.50,150.0,", timeout=15), "the GPS fix is taken", st)
        check(st.wait_for("[time][i]Synchronized from GPS, offset", timeout=SYNC_WITHIN),
              "the clock is synchronised from GPS", st)
        check(zfpeers.wait_until(lambda: monitor(workdir).get("timing_source") == "GPS", 10),
              "timing_source = GPS", st)
        offset = synced_offset(st)
        check(OFFSET_LOW <= offset <= OFFSET_HIGH,
              "the offset is the one-second rule's (%.4f s, claim -1.0 s, %.2f..%.2f)"
              % (offset, OFFSET_LOW, OFFSET_HIGH), st)
        check(abs(float(monitor(workdir).get("timing_last_offset", "nan")) - offset) < 1e-3,
              "timing_last_offset holds the same offset", st)
        check(st.count("[time][i]Set system time") >= 1, "the reader handed a GPS frame time to the clock", st)
        check(zfpeers.wait_until(lambda: "Decoding status: doing fixes" in monitor(workdir).get("gps-status", ""),
                                 40), "gps-status in the monitor file", st)
        check(gps.queries["pps"] >= 1 and gps.queries["signal"] >= 1, "the link asks for PPS and signal levels")
        # A GPS that falls silent is dropped (11 s without a byte) and
        # connected again; once it talks, its fix is taken again.
        gps.set(silent=True)
        check(zfpeers.wait_until(lambda: gps.connections >= 2, 40), "a silent GPS is dropped and reconnected", st)
        positions = st.count("[gps][i]New position:")
        gps.set(silent=False)
        check(st.wait_for("[gps][i]New position:", at_least=positions + 1, timeout=30),
              "the fix is taken again once it talks", st)
        check(st.proc.poll() is None, "the station keeps running", st)
    finally:
        status = finish(st, gps, sim)
    check(status == 0, "the station stops cleanly (status %s)" % status, st)

    # Three hours off: the GPS time is not believed.
    st, workdir, gps, sim = run_case(-THREE_HOURS)
    try:
        check(st.wait_for("[gps][i]New position:", timeout=15), "the GPS fix is taken", st)
        check(st.wait_for("[time][i]Synchronizing time via NTP", timeout=SYNC_WITHIN),
              "the station goes on to NTP", st)
        check(st.count("Synchronized from GPS") == 0, "a GPS time 3 hours off is ignored", st)
        check(st.wait_for("[time][w]GPS time ", timeout=10) and st.count("[time][i]Set system time") == 0,
              "the reader says the clock refused the time, never that it was set", st)
        check(monitor(workdir).get("timing_source") != "GPS", "timing_source is not GPS", st)
    finally:
        status = finish(st, gps, sim)
    check(status == 0, "the station stops cleanly (status %s)" % status, st)
    return 0


if __name__ == "__main__":
    sys.exit(main())
