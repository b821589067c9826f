"""MLAT with GPS trouble, end to end: the real binary on a Radarcape-style
set-up (--system=rcd, MLAT over UDP, --gps-time) reads a live Beast stream
with GPS timestamps from the generator and a TSIP GPS from
tools/peers/fake_gps.py, and registers with tools/peers/fake_mlat.py. The
GPS rules' periods run twenty times faster (ZF_TEST_GPS_RULE_DIVISOR, a test
hook), so the 120-s rules take 6 s.

- A registration publishes mlat-ok YES and clears mlat_problem.
- Datagrams from another port than the server's leave the session
  registered.
- An open antenna: mlat-ok goes NO (no fix), the link stays up, and after
  the no-fix time the station says why ("GPS antenna disconnected"); with
  the antenna back, the station registers again and mlat-ok is YES.
- GPS time that is not usable: no session, no upload, until it is again.

Standard library only; everything on 127.0.0.1."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from rcd_rig import RcdRig  # noqa: E402
from zfstation import check  # noqa: E402

WAIT = 120 if zfstation.SANITIZED else 60
DIVISOR = 20
NO_FIX_S = 120 / DIVISOR
# Seen reports go every 5 s: two of them show a session that went on.
SEEN_EVERY_S = 5


def main():
    work = tempfile.mkdtemp(prefix="zf-mlat-gps-")
    rig = RcdRig(work, "GPS-TEST", sim_args=["--aircraft", "20", "--seed", "4"],
                 env={"ZF_TEST_GPS_RULE_DIVISOR": str(DIVISOR)})
    st, mlat, gps = rig.station, rig.mlat, rig.gps
    monitor_path = os.path.join(work, "monitor.txt")

    def key(k):
        return zfpeers.read_monitor(monitor_path).get(k)

    try:
        check(st.wait_for("[mlat][i]Registering MLAT station: SUCCESS", timeout=WAIT), "the station registers", st)
        check(zfpeers.wait_until(lambda: key("mlat-ok") == "YES", 10), "mlat-ok YES", st)
        check(key("mlat_problem") == "", "a registration clears mlat_problem (%r)" % key("mlat_problem"), st)
        check(zfpeers.wait_until(lambda: mlat.events("upload"), WAIT), "frames are uploaded", st)

        # Stray datagrams from another port of this host.
        station = mlat._udp_client
        check(station is not None, "the station's UDP address is known")
        for d in (b"\x5a" * 16, bytes.fromhex("0a0b0000555e0000400004000000"), b"\x01\x02\x03"):
            mlat.foreign.sendto(d, station)
        seen = len(mlat.events("seen"))
        check(zfpeers.wait_until(lambda: len(mlat.events("seen")) >= seen + 2, 3 * SEEN_EVERY_S),
              "seen reports go on after stray datagrams", st)
        check(len(mlat.events("register")) == 1 and st.count("[mlat][i]Terminating connection") == 0
              and key("mlat-ok") == "YES", "the session stays registered", st)

        # The antenna opens: no fix.
        connections = gps.connections
        gps.set(antenna="open")
        check(zfpeers.wait_until(lambda: key("mlat-ok") == "NO", 10), "mlat-ok goes NO when the fix is lost", st)
        check(st.wait_for("[gps][e]GPS antenna disconnected", timeout=NO_FIX_S + 10),
              "after the no-fix time the station says the antenna is disconnected", st)
        check(st.count("[gps][w]No GPS fix/time for more than 120 seconds") >= 1, "and that it has no fix", st)
        check(gps.connections == connections and st.count("No time update") == 0,
              "the GPS link stays up meanwhile", st)
        gps.set(antenna="ok")
        check(zfpeers.wait_until(lambda: len(mlat.events("register")) >= 2 and key("mlat-ok") == "YES", WAIT),
              "with the antenna back the station registers again: mlat-ok YES", st)

        # GPS time that may not be used: the session ends, nothing goes up.
        gps.set(time_usable=False)
        check(zfpeers.wait_until(lambda: key("mlat-ok") == "NO", 10), "mlat-ok NO without usable GPS time", st)
        time.sleep(1.0)  # a packet already sent may still arrive
        uploads, regs = len(mlat.events("upload")), len(mlat.events("register"))
        time.sleep(2 * SEEN_EVERY_S)
        check(len(mlat.events("upload")) == uploads and len(mlat.events("register")) == regs,
              "no upload and no registration while the GPS time is not usable", st)
        gps.set(time_usable=True)
        check(zfpeers.wait_until(lambda: len(mlat.events("upload")) > uploads, WAIT),
              "uploads again once the time is usable", st)
        check(st.proc.poll() is None, "the station keeps running", st)
    finally:
        status = rig.stop()
    check(status == 0, "the station stops cleanly (status %s)" % status, st)
    return 0


if __name__ == "__main__":
    sys.exit(main())
