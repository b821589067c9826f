"""The monitor file follows the receiver on its own: the real binary, a Beast
receiver on 127.0.0.1 and no feed, while the start-up clock synchronisation
is still failing (no NTP server answers), so nothing but the monitor itself
writes the file. rx_connected=1 must be in the file within 3 seconds of the
receiver accepting the station's connection, and rx_connected=0 within 3
seconds of the receiver going away."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
from zfstation import BeastServer, Station, check  # noqa: E402

FOLLOW_LIMIT_S = 3.0
SQUITTER = bytes([0x1A, 0x33]) + bytes(7) + bytes.fromhex("8D4840D6202CC371C32CE0576098")


def main():
    with tempfile.TemporaryDirectory(prefix="zf-monitor-e2e-") as work:
        monitor = os.path.join(work, "monitor.txt")
        server = BeastServer(SQUITTER * 50, pause=0.05)
        station = None
        try:
            station = Station(["--receiver=beast-tcp", "--host=127.0.0.1:%d" % server.port, "--bs=no"], work)
            check(zfpeers.wait_until(lambda: server.clients, 20), "the station connects to the receiver", station)
            connected = time.monotonic()
            check(zfpeers.wait_until(lambda: zfpeers.read_monitor(monitor).get("rx_connected") == "1", 10, 0.02),
                  "rx_connected=1 reaches the monitor file", station)
            took = time.monotonic() - connected
            check(took < FOLLOW_LIMIT_S, "rx_connected=1 in the file %.2f s after the connection (limit %.0f s)"
                  % (took, FOLLOW_LIMIT_S), station)
            check(station.count("[time][i]Synchronizing time via NTP") >= 1
                  and station.count("Time synchronized") == 0,
                  "meanwhile the start-up clock synchronisation has not succeeded", station)
            server.stop()
            gone = time.monotonic()
            check(zfpeers.wait_until(lambda: zfpeers.read_monitor(monitor).get("rx_connected") == "0", 10, 0.02),
                  "rx_connected=0 reaches the monitor file", station)
            took = time.monotonic() - gone
            check(took < FOLLOW_LIMIT_S, "rx_connected=0 in the file %.2f s after the receiver left (limit %.0f s)"
                  % (took, FOLLOW_LIMIT_S), station)
            check(station.stop() == 0, "the station stops cleanly", station)
            check(zfpeers.read_monitor(monitor).get("shutdown") == "yes", "shutdown=yes is the last word in the file")
        finally:
            if not server.stopping.is_set():
                server.stop()
            if station and station.proc.poll() is None:
                station.stop()
    print("monitor end-to-end checks passed")


if __name__ == "__main__":
    main()
