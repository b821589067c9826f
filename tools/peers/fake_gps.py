"""A timing GPS receiver speaking TSIP on 127.0.0.1, for the end-to-end tests
of the station's GPS link.

Every second it sends a primary timing packet (8F-AB) and a supplemental
timing packet (8F-AC) with a scriptable fix, time (usable or not), UTC
offset, decoding status and antenna state; it answers the PPS-characteristics query
(8E-4A) with 8F-4A and the signal-level query (27) with 47. It can fall
silent, and it can damage packets (a stray DLE, a broken escape).

    gps = FakeGps(lat=50.0, lon=8.5, alt=150.0, time_offset=0, lag=2)
    gps.port ... gps.set(status=3) ... gps.stop()

or from the command line: fake_gps.py --port-file FILE [--lat ...].
Standard library only.
"""

import argparse
import math
import os
import socket
import struct
import sys
import threading
import time

DLE, ETX = 0x10, 0x03
PPS_QUERY = bytes([0x8E, 0x4A])
SIGNAL_QUERY = bytes([0x27])


def frame(body):
    """A TSIP packet (id first) with DLE stuffing and the DLE ETX trailer."""
    out = bytearray([DLE])
    for b in body:
        out.append(b)
        if b == DLE:
            out.append(DLE)
    out += bytes([DLE, ETX])
    return bytes(out)


def primary_timing(t, utc_offset, flags):
    tm = time.gmtime(t)
    tow = (int(t) - 315964800 + utc_offset) % (7 * 86400)
    week = ((int(t) - 315964800 + utc_offset) // (7 * 86400)) % 65536
    return bytes([0x8F, 0xAB]) + struct.pack(">IHhB5BH", tow, week, utc_offset, flags, tm.tm_sec, tm.tm_min,
                                             tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year)


def supplemental_timing(lat, lon, alt, status, alarms2):
    body = bytearray([0x8F, 0xAC]) + bytes(9)
    body += bytes([0, alarms2, status]) + bytes(3)
    for i in range(5):
        body += struct.pack(">f", float(i))
    body += struct.pack(">ddd", math.radians(lat), math.radians(lon), alt)
    body += struct.pack(">f", 0.5) + bytes(4)
    return bytes(body)


def pps_characteristics(state):
    return bytes([0x8F, 0x4A, state]) + bytes(15)


def signal_levels(levels):
    body = bytearray([0x47, len(levels)])
    for sat, level in levels:
        body.append(sat)
        body += struct.pack(">f", level)
    return bytes(body)


class FakeGps:
    """The receiver on its own thread; one client at a time."""

    def __init__(self, lat=50.0, lon=8.5, alt=150.0, time_offset=0.0, lag=2, utc_offset=18, utc=True,
                 status=0, antenna="ok", pps=1, silent=False, damage=None, port=0, time_usable=True):
        self.lock = threading.Lock()
        self.cfg = dict(lat=lat, lon=lon, alt=alt, time_offset=time_offset, lag=lag, utc_offset=utc_offset,
                        utc=utc, status=status, antenna=antenna, pps=pps, silent=silent, damage=damage,
                        time_usable=time_usable)
        self.connections = 0
        self.queries = {"pps": 0, "signal": 0}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def set(self, **changes):
        with self.lock:
            self.cfg.update(changes)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()

    def _second(self, cfg):
        t = time.time() + cfg["time_offset"] - cfg["lag"]
        flags = 0x03 if cfg["utc"] else 0x00  # bit 0: UTC time, bit 1: UTC PPS
        if not cfg["time_usable"]:
            flags |= 0x04  # bit 2: the time is not usable
        alarms2 = {"ok": 0, "open": 0x02, "short": 0x04}[cfg["antenna"]]
        out = frame(primary_timing(t, cfg["utc_offset"], flags))
        sup = frame(supplemental_timing(cfg["lat"], cfg["lon"], cfg["alt"], cfg["status"], alarms2))
        if cfg["damage"] == "stray-dle":
            out = bytes([DLE]) + out
        elif cfg["damage"] == "broken-escape":
            sup = sup[:8] + bytes([DLE, 0x42]) + sup[8:]
        return out + sup

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.connections += 1
            self._talk(conn)
            conn.close()

    def _talk(self, conn):
        conn.settimeout(0.05)
        pending = bytearray()
        next_second = time.monotonic()
        while not self.stopping.is_set():
            with self.lock:
                cfg = dict(self.cfg)
            now = time.monotonic()
            try:
                if now >= next_second:
                    next_second = now + 1.0
                    if not cfg["silent"]:
                        conn.sendall(self._second(cfg))
                data = conn.recv(256)
                if not data:
                    return
                pending += data
            except socket.timeout:
                pass
            except OSError:
                return
            # Queries are short and never stuffed: DLE id [sub] DLE ETX.
            while True:
                start = pending.find(bytes([DLE]))
                end = pending.find(bytes([DLE, ETX]), start + 1)
                if start < 0 or end < 0:
                    break
                body = bytes(pending[start + 1:end])
                del pending[:end + 2]
                try:
                    if body == PPS_QUERY:
                        with self.lock:
                            self.queries["pps"] += 1
                        conn.sendall(frame(pps_characteristics(cfg["pps"])))
                    elif body == SIGNAL_QUERY:
                        with self.lock:
                            self.queries["signal"] += 1
                        conn.sendall(frame(signal_levels([(3, 44.0), (17, 39.5)])))
                except OSError:
                    return


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--lat", type=float, default=50.0)
    ap.add_argument("--lon", type=float, default=8.5)
    ap.add_argument("--alt", type=float, default=150.0)
    ap.add_argument("--time-offset", type=float, default=0.0, help="seconds added to the true time")
    ap.add_argument("--lag", type=int, default=2, help="seconds the reported time trails the PPS")
    ap.add_argument("--status", type=int, default=0, help="GPS decoding status")
    ap.add_argument("--antenna", choices=("ok", "open", "short"), default="ok")
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()
    gps = FakeGps(lat=args.lat, lon=args.lon, alt=args.alt, time_offset=args.time_offset, lag=args.lag,
                  status=args.status, antenna=args.antenna, port=args.port)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(gps.port))
    os.replace(tmp, args.port_file)
    try:
        time.sleep(args.lifetime)
    except KeyboardInterrupt:
        pass
    gps.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
