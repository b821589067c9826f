#!/usr/bin/env python3
"""A fake MLAT server on 127.0.0.1: the service packet server of
fake_service.py with the MLAT payloads on top.

It registers the station (or refuses it, or stays silent), answers each seen
report with the wanted list it is given (and, when asked, a timestamp error
or any bytes at all), answers or ignores pings through the base server's
"sync" key, and checks the layout of every frame upload. Every event is
logged as JSON, like fake_service.py:

    {"event": "register", "proto": "udp", "ok": true, "lat": .., "lon": .., "alt": ..,
     "alias": "..", "identity": "..", "without_gps": 0}
    {"event": "seen", "proto": .., "words": [..]}
    {"event": "upload", "proto": .., "ok": true, "count": N, "base": S,
     "entries": [{"addr": A, "df": D, "long": true, "sod": S, "nanos": N, "hex": ".."}]}

Script keys beyond fake_service.py's:
  mlat_register     "accept" | "refuse" | "ignore"
  mlat_code         status code of a refusal (default -1)
  wanted            addresses answered to each seen report ([] sends none)
  want_even         answer each seen report with its even addresses instead
  timestamp_error   seconds of a timestamp-error notice after each report (None: none)
  after_report_hex  bytes written as they stand after each report ("" none)
  tcp_rcvbuf        receive buffer of the TCP connections (None: the system's);
                    a small one makes a server that stops reading felt soon

stall(seconds) stops the whole server for that long: nothing is accepted,
read or answered (the kernel still completes TCP connects); it is logged as
"stall" and "stall_end".

    fake_mlat.py [--set key=JSON ...] [--log FILE] [--port N] [--lifetime S]

Standard library only.
"""

import os
import socket
import struct
import sys
import time

import fake_service
from fake_service import FakeService, pack, status_payload

PT_MLAT_DATA, PT_MLAT_REGISTER, PT_MLAT_UPLOAD, PT_MLAT_TIME_ERROR = 64, 67, 71, 72
REGISTER_FLAGS, REGISTER_LENGTH = 8, 72
LONG_ENTRY, SHORT_ENTRY = 20, 12

MLAT_DEFAULTS = {
    "mlat_register": "accept",
    "mlat_code": -1,
    "wanted": [],
    "want_even": False,
    "timestamp_error": None,
    "after_report_hex": "",
    "tcp_rcvbuf": None,
}


def frame_address(msg):
    """The aircraft address of an uploaded message: in the clear for DF 11,
    17 and 18; for the replies the station's frames carry the recovered
    address in place of the parity (the SBS-1 packet layout)."""
    df = msg[0] >> 3
    if df in (11, 17, 18):
        return int.from_bytes(msg[1:4], "big")
    return int.from_bytes(msg[-3:], "big")


def _text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def parse_registration(flags, payload):
    ok = flags == REGISTER_FLAGS and len(payload) == REGISTER_LENGTH
    if len(payload) < REGISTER_LENGTH:
        return {"ok": False, "length": len(payload)}
    lat, lon, alt, zero = struct.unpack_from("<ffif", payload)
    ok = ok and zero == 0.0 and payload[47] == 0 and payload[67] == 0 and payload[69] == 1
    ok = ok and payload[70] == 0 and payload[71] == 0
    return {"ok": ok, "lat": lat, "lon": lon, "alt": alt, "alias": _text(payload[16:48]),
            "identity": _text(payload[48:68]), "without_gps": payload[68]}


def parse_upload(payload):
    """The entries of a frame upload, and whether the layout holds."""
    if len(payload) < 8:
        return {"ok": False, "count": 0, "entries": []}
    count, base = struct.unpack_from("<II", payload)
    entries, off, ok = [], 8, True
    for _ in range(count):
        if off + 4 > len(payload):
            ok = False
            break
        word = struct.unpack_from("<I", payload, off)[0]
        is_long = bool(word & 0x80000000)
        size = LONG_ENTRY if is_long else SHORT_ENTRY
        if off + size > len(payload) or word & 0x40000000:
            ok = False
            break
        n = 14 if is_long else 7
        msg = payload[off + 4:off + 4 + n]
        delta = payload[off + 4 + n]
        if is_long and payload[off + 4 + n + 1] != 0:
            ok = False
        df = msg[0] >> 3
        entries.append({"addr": frame_address(msg), "df": df, "long": is_long,
                        "sod": (base + delta) % 86400, "delta": delta, "nanos": word & 0x3FFFFFFF,
                        "hex": msg.hex()})
        off += size
    ok = ok and off == len(payload) and len(entries) == count and count > 0
    return {"ok": ok, "count": count, "base": base, "entries": entries}


class FakeMlat(FakeService):
    def __init__(self, script=None, log_path=None, port=0, host="127.0.0.1"):
        merged = dict(MLAT_DEFAULTS)
        merged.update(script or {})
        super().__init__(merged, log_path=log_path, port=port, host=host)
        self._stall_for = 0
        for k, v in MLAT_DEFAULTS.items():
            self.script.setdefault(k, v)

    def bind(self):
        port = super().bind()
        if self.script["tcp_rcvbuf"]:
            # Inherited by the connections accepted from here on.
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(self.script["tcp_rcvbuf"]))
        return port

    def set(self, **changes):
        """Changes the script while running (the loop reads it per packet)."""
        self.script.update(changes)

    def stall(self, seconds):
        """The server's loop stops for `seconds` (a stop ends it early)."""
        self._stall_for = seconds
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    def on_loop(self):
        seconds, self._stall_for = self._stall_for, 0
        if not seconds:
            return
        self.log("stall", seconds=seconds)
        end = time.monotonic() + seconds
        while not self._stop and time.monotonic() < end:
            time.sleep(0.05)
        self.log("stall_end")

    def on_tcp_packet(self, conn, header, payload):
        return self._mlat("tcp", header, payload, lambda d: self.tcp_send(conn, d))

    def on_udp_packet(self, addr, header, payload):
        return self._mlat("udp", header, payload, lambda d: self.udp_send(d, addr))

    def _mlat(self, proto, h, payload, reply):
        t, s = h["type"], self.script
        if t == PT_MLAT_REGISTER:
            self.log("register", proto=proto, **parse_registration(h["flags"], payload))
            if s["mlat_register"] == "accept":
                reply(pack(fake_service.PT_STATUS, 0, status_payload(0)))
                reply(pack(fake_service.PT_SESSION, 0, struct.pack("<I", s["session"])))
            elif s["mlat_register"] == "refuse":
                reply(pack(fake_service.PT_STATUS, 0, status_payload(int(s["mlat_code"]), "refused")))
            return True
        if t == PT_MLAT_DATA:
            n = len(payload) // 4
            words = list(struct.unpack_from("<%dI" % n, payload)) if n else []
            self.log("seen", proto=proto, session=h["session"], words=words)
            wanted = [w & 0xFFFFFF for w in words if w % 2 == 0] if s["want_even"] else s["wanted"]
            if wanted:
                self.log("wanted", proto=proto, addresses=wanted)
                reply(pack(PT_MLAT_DATA, 0, b"".join(struct.pack("<I", a) for a in wanted), s["session"]))
            if s["timestamp_error"] is not None:
                reply(pack(PT_MLAT_TIME_ERROR, 0, struct.pack("<i", int(s["timestamp_error"])), s["session"]))
            if s["after_report_hex"]:
                reply(bytes.fromhex(s["after_report_hex"]))
            return True
        if t == PT_MLAT_UPLOAD:
            self.log("upload", proto=proto, session=h["session"], **parse_upload(payload))
            return True
        return False


def main(argv=None):
    return fake_service.main(argv, server_class=FakeMlat, extra_keys=tuple(MLAT_DEFAULTS))


if __name__ == "__main__":
    sys.exit(main())
