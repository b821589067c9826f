#!/usr/bin/env python3
"""A fake service packet server (feed, time or MLAT side) on 127.0.0.1.

It speaks the station's packet protocol over TCP and UDP on one port
number and follows a script: which hello flags it sends, what it answers a
login with, whether it grants the UDP switch and on which port, how it
answers syncs and time requests, and what it sends on its own after a login
(legacy datagrams, datagrams from a wrong sender, malformed headers, a
close in the middle of a packet, silence). Every packet it receives and
every action it takes is logged as one JSON object per line, so tests can
assert on the exchange.

Use it in-process:

    from fake_service import FakeService
    svc = FakeService({"hello_flags": 1, "login_status": -7, "login_text": "Bad key"},
                      log_path="events.jsonl")
    svc.start()                 # binds, runs its loop on a thread
    ... svc.port, svc.events(), svc.wait_for(lambda e: e["event"] == "ac") ...
    svc.stop()

or subclass it and override the hooks (on_tcp_packet, on_udp_packet,
on_login, on_sync, on_time, on_data), or run it as a program:

    fake_service.py [--script FILE.json] [--set key=JSON ...] [--log FILE]
                    [--port N] [--lifetime S]

which prints {"event": "ready", "port": N, ...} on standard output once it
listens and runs until SIGTERM/SIGINT or the lifetime ends.

Script keys (defaults in DEFAULT_SCRIPT):
  hello_flags           flags byte of PT_HELLO (1: the station logs in with type 7)
  hello_text            optional text of the hello (sets flags bit 0 only if asked)
  udp_login             "answer": wait notice, status, session; "ignore": no reply;
                        "no-wait": status without the wait notice (station falls back to TCP)
  login_status          status code answered to a login (negative: refusal)
  login_text            text after the code ("" for none)
  status_as_sync_reply  answer the login with PT_SYNC_REPLY [1, 2] instead of PT_STATUS
  session               session identifier granted
  send_session          False: accept, then never send the session
  udp_switch            "grant" | "deny" | "ignore" | "garbage"
  udp_switch_port       port code in the grant; None: this server's UDP port
  sync                  "reply" | "status" | "ignore" | "garbage" | "close" |
                        "stray-then-refuse" (a hello, then a refusing status)
  sync_counts           [A, B] of the sync reply; None: [data packets seen, 0]
  time                  "answer" | "ignore" | "wrong-type"
  time_offset_us        how far this server's clock runs ahead of the machine's
  after_login           actions run right after the session was granted, in order:
                          {"sleep": S}
                          {"send": TYPE, "flags": F, "payload_hex": "..."}   normal packet
                          {"raw_hex": "..."}                                  any bytes
                          {"legacy": TYPE, "word": W, "payload_hex": "..."}  04 AA AA BB form
                          {"foreign": TYPE, "payload_hex": "..."}   datagram from another port
                          {"malformed": "bad-magic" | "type-74" | "length-1401" |
                                        "length-mismatch" | "short"}
                          {"partial": N}     first N bytes of a status packet, then close
                          {"close": true}    close the TCP connection
  close_after_packets   close a TCP connection after this many packets received
  max_connections       refuse (close at once) connections beyond this many

Standard library only.
"""

import argparse
import collections
import heapq
import json
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import time

PT_STATUS = 0
PT_HELLO = 1
PT_LOGIN = 2
PT_SESSION = 5
PT_UDP_SWITCH = 6
PT_LOGIN_EXT = 7
PT_LOGIN_UDP = 10
PT_LOGIN_WAIT = 11
PT_TIME = 12
PT_AC = 32
PT_SYNC_REPLY = 33
PT_SYNC = 35
PT_LEGACY = 36
PT_AC_EXT = 38
PT_LAST = 73

HEADER = struct.Struct("<HHIBBH")  # magic, reserved, session, type, flags, length
MAGIC = 0x0B0A
MAX_PAYLOAD = 1400
LEGACY_MARKER = b"\x04\xaa\xaa\xbb"

DEFAULT_SCRIPT = {
    "hello_flags": 0,
    "hello_text": "",
    "udp_login": "answer",
    "login_status": 0,
    "login_text": "",
    "status_as_sync_reply": False,
    "session": 0x1234,
    "send_session": True,
    "udp_switch": "grant",
    "udp_switch_port": None,
    "sync": "reply",
    "sync_counts": None,
    "time": "answer",
    "time_offset_us": 0,
    "after_login": [],
    "close_after_packets": None,
    "max_connections": None,
}


def pack(ptype, flags=0, payload=b"", session=0, length=None, magic=MAGIC):
    """One packet as the server writes it; `length` overrides the field."""
    n = len(payload) if length is None else length
    return HEADER.pack(magic, 0, session & 0xFFFFFFFF, ptype & 0xFF, flags & 0xFF, n & 0xFFFF) + payload


def status_payload(code, text=""):
    p = struct.pack("<i", code)
    if text:
        p += text.encode() + b"\0"
    return p


def legacy_datagram(ptype, word, flags=0, payload=b""):
    return LEGACY_MARKER + struct.pack("<IBBH", word & 0xFFFFFFFF, ptype, flags, len(payload)) + payload


def unpack_time_word(word):
    return {"seconds": (word >> 14) % 86400, "ms": ((word >> 6) & 0x1FF) * 2, "count": word & 63}


def parse_header(data):
    magic, reserved, session, ptype, flags, length = HEADER.unpack_from(data)
    return {"magic": magic, "reserved": reserved, "session": session, "type": ptype, "flags": flags,
            "length": length}


def now_us():
    return int(time.time() * 1000000)


class _Conn:
    def __init__(self, sock, addr, index):
        self.sock = sock
        self.addr = addr
        self.index = index
        self.buf = b""
        self.packets = 0
        self.session = 0
        self.closed = False


class _EventLog:
    """What a fake service saw, in order: each event a dict with its time
    ("t") and kind ("event"), kept in self._events (under self._lock) and,
    when self._log_file is open, written to it as a JSON line."""

    def log(self, event, **fields):
        entry = {"t": round(time.time(), 6), "event": event}
        entry.update(fields)
        with self._lock:
            self._events.append(entry)
            if self._log_file:
                self._log_file.write(json.dumps(entry) + "\n")
        return entry

    def events(self, event=None):
        with self._lock:
            return [e for e in self._events if event is None or e["event"] == event]


class FakeService(_EventLog):
    """The server. Hooks return True when they handled a packet themselves."""

    def __init__(self, script=None, log_path=None, port=0, host="127.0.0.1", keep=None):
        """keep: remember only the newest `keep` events (and, in a feed
        server, aircraft records), for runs long enough to fill memory."""
        if host != "127.0.0.1":
            raise ValueError("the fake service listens on 127.0.0.1 only")
        self.keep = keep
        self.script = dict(DEFAULT_SCRIPT)
        self.script.update(script or {})
        self.host = host
        self.log_path = log_path
        self._requested_port = port
        self._events = collections.deque(maxlen=keep)
        self._lock = threading.Lock()
        self._log_file = open(log_path, "a", buffering=1) if log_path else None
        self._sel = selectors.DefaultSelector()
        self._timers = []
        self._timer_seq = 0
        self._wake_r, self._wake_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self._stop = False
        self._thread = None
        self._conns = []
        self._conn_count = 0
        self._udp_client = None  # the station's UDP address once it spoke
        self.data_packets = 0
        self.tcp = self.udp = self.foreign = None
        self.port = 0

    # -------------------------------------------------------------- life

    def bind(self):
        for _ in range(50):
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((self.host, self._requested_port))
            port = tcp.getsockname()[1]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind((self.host, port))
            except OSError:
                tcp.close()
                udp.close()
                if self._requested_port:
                    raise
                continue
            tcp.listen(16)
            tcp.setblocking(False)
            udp.setblocking(False)
            self.tcp, self.udp, self.port = tcp, udp, port
            self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.foreign.bind((self.host, 0))
            self._sel.register(tcp, selectors.EVENT_READ, self._accept)
            self._sel.register(udp, selectors.EVENT_READ, self._read_udp)
            self._sel.register(self._wake_r, selectors.EVENT_READ, self._drain_wake)
            self.log("ready", port=port, udp_port=port)
            return port
        raise RuntimeError("no port free for both TCP and UDP")

    def start(self):
        if self.tcp is None:
            self.bind()
        self._thread = threading.Thread(target=self.run, name="fake_service", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        if self._thread:
            self._thread.join(10)
        self._close_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def run(self, lifetime=None):
        end = time.monotonic() + lifetime if lifetime else None
        while not self._stop:
            if end and time.monotonic() >= end:
                break
            self.on_loop()
            timeout = 0.5
            if self._timers:
                timeout = max(0.0, min(timeout, self._timers[0][0] - time.monotonic()))
            for key, _ in self._sel.select(timeout):
                try:
                    key.data(key.fileobj)
                except OSError as e:
                    self.log("error", text=str(e))
            while self._timers and self._timers[0][0] <= time.monotonic():
                _, _, fn = heapq.heappop(self._timers)
                try:
                    fn()
                except OSError as e:
                    self.log("error", text=str(e))

    def on_loop(self):
        """Runs on the server's thread before each wait for input (a hook)."""

    def _close_all(self):
        for c in list(self._conns):
            self._close(c, "server stopped", log=False)
        for s in (self.tcp, self.udp, self.foreign):
            if s:
                s.close()
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self._wake_r = self._wake_w = -1
        if self._log_file:
            self._log_file.close()
            self._log_file = None

    # --------------------------------------------------------------- log

    def wait_for(self, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self.events():
                if pred(e):
                    return e
            time.sleep(0.02)
        return None

    # ------------------------------------------------------------ timers

    def later(self, delay, fn):
        self._timer_seq += 1
        heapq.heappush(self._timers, (time.monotonic() + delay, self._timer_seq, fn))

    def _drain_wake(self, fd):
        try:
            os.read(fd, 64)
        except OSError:
            pass

    # --------------------------------------------------------------- TCP

    def _accept(self, sock):
        try:
            s, addr = sock.accept()
        except BlockingIOError:
            return
        self._conn_count += 1
        limit = self.script.get("max_connections")
        if limit is not None and self._conn_count > limit:
            self.log("refused_connection", peer="%s:%d" % addr)
            s.close()
            return
        s.setblocking(False)
        c = _Conn(s, addr, self._conn_count)
        self._conns.append(c)
        self._sel.register(s, selectors.EVENT_READ, lambda _s, c=c: self._read_tcp(c))
        self.log("connect", conn=c.index, peer="%s:%d" % addr)
        self.send_hello(c)

    def send_hello(self, c):
        payload = struct.pack("<I", int(time.time()) & 0xFFFFFFFF)
        if self.script["hello_text"]:
            payload += self.script["hello_text"].encode() + b"\0"
        self.tcp_send(c, pack(PT_HELLO, self.script["hello_flags"], payload))

    def tcp_send(self, c, data):
        if c.closed:
            return
        try:
            c.sock.setblocking(True)
            c.sock.settimeout(5)
            c.sock.sendall(data)
        except OSError as e:
            self.log("send_failed", conn=c.index, text=str(e))
        finally:
            if not c.closed:
                c.sock.setblocking(False)

    def _close(self, c, why, log=True):
        if c.closed:
            return
        c.closed = True
        try:
            self._sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()
        if c in self._conns:
            self._conns.remove(c)
        if log:
            self.log("close", conn=c.index, why=why)

    def _read_tcp(self, c):
        try:
            data = c.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            self._close(c, str(e))
            return
        if not data:
            self._close(c, "peer closed")
            return
        c.buf += data
        while len(c.buf) >= HEADER.size and not c.closed:
            h = parse_header(c.buf)
            if h["magic"] != MAGIC or h["type"] > PT_LAST or h["length"] > MAX_PAYLOAD:
                self.log("bad_packet", proto="tcp", conn=c.index, head_hex=c.buf[:12].hex())
                self._close(c, "bad packet")
                return
            end = HEADER.size + h["length"]
            if len(c.buf) < end:
                return
            payload, c.buf = c.buf[HEADER.size:end], c.buf[end:]
            c.packets += 1
            self._packet("tcp", h, payload, conn=c)
            limit = self.script.get("close_after_packets")
            if limit is not None and c.packets >= limit:
                self._close(c, "close_after_packets")

    # --------------------------------------------------------------- UDP

    def _read_udp(self, sock):
        try:
            data, addr = sock.recvfrom(65536)
        except BlockingIOError:
            return
        if len(data) < HEADER.size:
            self.log("bad_packet", proto="udp", peer="%s:%d" % addr, head_hex=data.hex())
            return
        h = parse_header(data)
        if h["magic"] != MAGIC or h["type"] > PT_LAST or HEADER.size + h["length"] != len(data):
            self.log("bad_packet", proto="udp", peer="%s:%d" % addr, head_hex=data[:12].hex())
            return
        self._udp_client = addr
        self._packet("udp", h, data[HEADER.size:], addr=addr)

    def udp_send(self, data, addr=None, sock=None):
        addr = addr or self._udp_client
        if addr is None:
            self.log("send_failed", proto="udp", text="no UDP client yet")
            return
        (sock or self.udp).sendto(data, addr)

    # ------------------------------------------------------ dispatching

    def _packet(self, proto, h, payload, conn=None, addr=None):
        entry = {"proto": proto, "type": h["type"], "flags": h["flags"], "length": h["length"],
                 "session": h["session"], "reserved": h["reserved"]}
        if conn is not None:
            entry["conn"] = conn.index
        if addr is not None:
            entry["peer"] = "%s:%d" % addr
        if h["type"] in (PT_LOGIN, PT_LOGIN_EXT, PT_LOGIN_UDP):
            entry["text"] = payload.decode("latin-1")
        elif h["type"] in (PT_AC, PT_AC_EXT) and len(payload) >= 4:
            word = struct.unpack_from("<I", payload)[0]
            entry["time_word"] = word
            entry.update(unpack_time_word(word))
            entry["records_hex"] = payload[4:].hex()
        elif len(payload) <= 64:
            entry["payload_hex"] = payload.hex()
        self.log("packet", **entry)
        reply = self._replier(proto, conn, addr)
        if proto == "tcp" and self.on_tcp_packet(conn, h, payload):
            return
        if proto == "udp" and self.on_udp_packet(addr, h, payload):
            return
        t = h["type"]
        if t in (PT_LOGIN, PT_LOGIN_EXT, PT_LOGIN_UDP):
            self.on_login(proto, h, payload, reply, conn)
        elif t == PT_UDP_SWITCH:
            self.on_udp_switch(h, payload, reply)
        elif t == PT_SYNC:
            self.on_sync(h, payload, reply, conn)
        elif t == PT_TIME:
            self.on_time(h, payload, reply)
        elif t in (PT_AC, PT_AC_EXT):
            self.data_packets += 1
            self.on_data(proto, h, payload)
        else:
            self.on_other(proto, h, payload, reply)

    def _replier(self, proto, conn, addr):
        if proto == "tcp":
            return lambda data: self.tcp_send(conn, data)
        return lambda data: self.udp_send(data, addr)

    # -------------------------------------------------------------- hooks

    def on_tcp_packet(self, conn, header, payload):
        return False

    def on_udp_packet(self, addr, header, payload):
        return False

    def on_login(self, proto, header, payload, reply, conn):
        s = self.script
        if proto == "udp":
            if s["udp_login"] == "ignore":
                self.log("action", what="ignore udp login")
                return
            if s["udp_login"] != "no-wait":
                reply(pack(PT_LOGIN_WAIT))
        if s["status_as_sync_reply"]:
            reply(pack(PT_SYNC_REPLY, 0, struct.pack("<II", 1, 2)))
        else:
            reply(pack(PT_STATUS, 0, status_payload(s["login_status"], s["login_text"])))
        if s["login_status"] < 0 and not s["status_as_sync_reply"]:
            return
        if proto == "udp" and s["udp_login"] == "no-wait":
            return
        if not s["send_session"]:
            return
        reply(pack(PT_SESSION, 0, struct.pack("<I", s["session"])))
        if conn is not None:
            conn.session = s["session"]
        self.log("logged_in", proto=proto, session=s["session"])
        self.run_actions(s["after_login"], proto, reply, conn)

    def on_udp_switch(self, header, payload, reply):
        mode = self.script["udp_switch"]
        self.log("action", what="udp switch " + mode)
        if mode == "grant":
            port = self.script["udp_switch_port"]
            reply(pack(PT_STATUS, 0, status_payload(self.port if port is None else port)))
        elif mode == "deny":
            reply(pack(PT_STATUS, 0, status_payload(-1, "UDP not available")))
        elif mode == "garbage":
            reply(pack(PT_HELLO, 0, b"\0\0\0\0"))

    def on_sync(self, header, payload, reply, conn):
        mode = self.script["sync"]
        if mode == "reply":
            a, b = self.script["sync_counts"] or [self.data_packets, 0]
            reply(pack(PT_SYNC_REPLY, 0, struct.pack("<II", a, b)))
        elif mode == "status":
            reply(pack(PT_STATUS, 0, status_payload(0)))
        elif mode == "garbage":
            reply(pack(PT_HELLO, 0, b"\0\0\0\0"))
        elif mode == "stray-then-refuse":
            reply(pack(PT_HELLO, 0, b"\0\0\0\0"))
            reply(pack(PT_STATUS, 0, status_payload(-1, "no")))
        elif mode == "close" and conn is not None:
            self._close(conn, "sync close")

    def on_time(self, header, payload, reply):
        mode = self.script["time"]
        t = now_us() + int(self.script["time_offset_us"])
        body = struct.pack("<II", (t // 1000000) & 0xFFFFFFFF, t % 1000000)
        if mode == "answer":
            reply(pack(PT_TIME, 0, body))
        elif mode == "wrong-type":
            reply(pack(PT_STATUS, 0, status_payload(0)))

    def on_data(self, proto, header, payload):
        pass

    def on_other(self, proto, header, payload, reply):
        pass

    # ------------------------------------------------------------ actions

    def run_actions(self, actions, proto, reply, conn):
        """Runs the after-login actions in order; sleeps become timers."""
        actions = list(actions)
        while actions:
            a = actions.pop(0)
            if "sleep" in a:
                self.later(float(a["sleep"]), lambda rest=actions: self.run_actions(rest, proto, reply, conn))
                return
            self.log("action", what=json.dumps(a, sort_keys=True))
            payload = bytes.fromhex(a.get("payload_hex", ""))
            if "send" in a:
                reply(pack(int(a["send"]), int(a.get("flags", 0)), payload, a.get("session", 0)))
            elif "raw_hex" in a:
                reply(bytes.fromhex(a["raw_hex"]))
            elif "legacy" in a:
                self.udp_send(legacy_datagram(int(a["legacy"]), int(a.get("word", 0)), int(a.get("flags", 0)),
                                              payload))
            elif "foreign" in a:
                self.udp_send(pack(int(a["foreign"]), 0, payload), sock=self.foreign)
            elif "malformed" in a:
                reply(self.malformed(a["malformed"]))
            elif "partial" in a:
                reply(pack(PT_STATUS, 0, status_payload(0, "x" * 40))[: int(a["partial"])])
                if conn is not None:
                    self._close(conn, "partial")
            elif a.get("close") and conn is not None:
                self._close(conn, "scripted close")

    @staticmethod
    def malformed(kind):
        if kind == "bad-magic":
            return pack(PT_STATUS, 0, b"\0\0\0\0", magic=0x0A0B)
        if kind == "type-74":
            return pack(74, 0, b"\0" * 8)
        if kind == "length-1401":
            return pack(PT_STATUS, 0, b"\0" * 8, length=1401)
        if kind == "length-mismatch":
            return pack(PT_STATUS, 0, b"\0" * 18, length=10)
        if kind == "short":
            return pack(PT_STATUS, 0, b"")[:11]
        raise ValueError("unknown malformed kind " + kind)


# ----------------------------------------------------------- feed decoding
#
# The receiving side of the station's aircraft records: every PT_AC and
# PT_AC_EXT packet decoded back into aircraft, so tests can compare what
# arrived with what the generator flew.

RECORD = 32
FLAG_FULL_KEY = 0x1000
FLAG_ALT25 = 0x8000
EXT_PRESENCE = {"ias": 0x0001, "tas": 0x0002, "mach": 0x0004, "mcp_alt": 0x0008, "fms_alt": 0x0010,
                "autopilot": 0x0020, "wind": 0x0800, "nic": 0x1000, "gnss_height": 0x2000, "oat": 0x4000}


def decode_altitude(value, units25):
    if units25:
        return value * 25
    return max(0, value - 2000)


def decode_vertical_rate(byte, scale):
    b = byte - 256 if byte >= 128 else byte
    magnitude = (scale * 128 + abs(b)) * 64
    return -magnitude if b < 0 else magnitude


def decode_record(rec, ext=None, base_seconds=0, base_ms=0):
    """One 32-byte record (and its extension block) as a dict."""
    raw_addr, alt, lat, lon, flags, speed, squawk, vrate = struct.unpack_from("<IHffHHHB", rec, 0)
    key = raw_addr if flags & FLAG_FULL_KEY else raw_addr >> 8
    callsign = rec[21:29].split(b"\0", 1)[0].decode("latin-1")
    state = rec[29]
    offset = rec[31]
    total_ms = base_seconds * 1000 + base_ms + offset * 50
    ac = {
        "key": key, "full_key": bool(flags & FLAG_FULL_KEY),
        "altitude": decode_altitude(alt, bool(flags & FLAG_ALT25)) if alt else None,
        "latitude": lat, "longitude": lon, "track": flags & 0x1FF, "speed": speed,
        "squawk": "%04x" % squawk, "vertical_rate": decode_vertical_rate(vrate, (flags >> 13) & 3),
        "callsign": callsign, "on_ground": bool(state & 1), "no_position": bool(state & 2),
        "offset": offset, "record_ms_of_day": total_ms % 86400000, "reserved": rec[30],
    }
    if ext is not None:
        size, ias, tas, mach, mcp, fms, ap, oat, atype = struct.unpack_from("<HHHHHHBbB", ext, 0)
        presence = struct.unpack_from("<H", ext, 30)[0]
        e = {"size": size, "presence": presence, "address_type": atype & 7, "ident": (atype >> 3) + 15 if atype >> 3 else None}
        values = {"ias": ias, "tas": tas, "mach": mach / 1000.0, "mcp_alt": mcp, "fms_alt": fms, "autopilot": ap,
                  "oat": oat, "wind": (ext[20] * 4, ext[21]), "nic": ext[22], "gnss_height": ext[23]}
        for name, bit in EXT_PRESENCE.items():
            if presence & bit:
                e[name] = values[name]
        ac["ext"] = e
    return ac


def decode_aircraft_packet(ptype, payload):
    """The aircraft of one PT_AC / PT_AC_EXT payload; raises ValueError on a
    length that does not fit the count."""
    if len(payload) < 4:
        raise ValueError("no time word")
    word = struct.unpack_from("<I", payload)[0]
    t = unpack_time_word(word)
    n = t["count"]
    per = RECORD * (2 if ptype == PT_AC_EXT else 1)
    if len(payload) != 4 + per * n:
        raise ValueError("length %d does not fit %d records" % (len(payload), n))
    out = []
    for i in range(n):
        rec = payload[4 + RECORD * i: 4 + RECORD * (i + 1)]
        ext = None
        if ptype == PT_AC_EXT:
            start = 4 + RECORD * n + RECORD * i
            ext = payload[start:start + RECORD]
        out.append(decode_record(rec, ext, t["seconds"], t["ms"]))
    return t, out


class FeedService(FakeService):
    """The fake service as a feed server: decodes every aircraft packet into
    `aircraft` events, checks that the sequence numbers of a session run on
    by one (mod 256) and that no key appears twice in one batch, and plays
    the feed's fault scripts:

      refuse_logins   the first N logins are refused with login_status
                      (default -7 when that is 0)
      drop_after_data close the TCP session after this many data packets
      reset_after_data  reset it (RST) after this many data packets
      delay_sync      answer syncs this many seconds late
      stop_syncs_after  stop answering syncs after this many
      drop_syncs      leave the first N syncs unanswered (a lost datagram)
    """

    FEED_DEFAULTS = {"refuse_logins": 0, "drop_after_data": None, "reset_after_data": None, "delay_sync": 0,
                     "stop_syncs_after": None, "drop_syncs": 0}

    def __init__(self, script=None, **kw):
        script = dict(script or {})
        self.feed_script = dict(self.FEED_DEFAULTS)
        for k in list(script):
            if k in self.FEED_DEFAULTS:
                self.feed_script[k] = script.pop(k)
        super().__init__(script, **kw)
        self.aircraft = collections.deque(maxlen=self.keep)
        self.sequence_errors = []
        self.duplicate_keys = []
        self._last_seq = {}
        self._logins = 0
        self._syncs = 0
        self._data_in_conn = {}

    def on_login(self, proto, header, payload, reply, conn):
        self._logins += 1
        if self._logins <= self.feed_script["refuse_logins"]:
            code = self.script["login_status"] if self.script["login_status"] < 0 else -7
            reply(pack(PT_STATUS, 0, status_payload(code, "refused by script")))
            self.log("action", what="refuse login %d" % self._logins)
            return
        self._last_seq.pop(conn.index if conn is not None else "udp", None)
        super().on_login(proto, header, payload, reply, conn)

    def on_sync(self, header, payload, reply, conn):
        self._syncs += 1
        if self._syncs <= self.feed_script["drop_syncs"]:
            self.log("action", what="sync %d dropped" % self._syncs)
            return
        limit = self.feed_script["stop_syncs_after"]
        if limit is not None and self._syncs > limit:
            self.log("action", what="sync unanswered")
            return
        delay = float(self.feed_script["delay_sync"] or 0)
        if delay:
            self.later(delay, lambda: super(FeedService, self).on_sync(header, payload, reply, conn))
        else:
            super().on_sync(header, payload, reply, conn)

    def _packet(self, proto, h, payload, conn=None, addr=None):
        self._current_conn = conn
        super()._packet(proto, h, payload, conn=conn, addr=addr)

    def on_data(self, proto, header, payload):
        conn = self._current_conn
        session = conn.index if conn is not None else "udp"
        if conn is None:
            # After a switch the UDP stream continues the TCP session's numbers.
            session = self._udp_session_key()
        last = self._last_seq.get(session)
        seq = header["flags"]
        if last is not None and seq != (last + 1) % 256:
            self.sequence_errors.append({"session": session, "expected": (last + 1) % 256, "got": seq})
        self._last_seq[session] = seq
        try:
            t, records = decode_aircraft_packet(header["type"], payload)
        except ValueError as e:
            self.log("bad_data", text=str(e))
            return
        keys = [r["key"] for r in records]
        if len(set(keys)) != len(keys):
            self.duplicate_keys.append(keys)
        for r in records:
            r["seq"] = seq
            r["proto"] = proto
            r["packet_count"] = t["count"]
        with self._lock:
            self.aircraft.extend(records)
        self.log("aircraft", proto=proto, seq=seq, count=len(records), keys=keys)
        if conn is not None:
            n = self._data_in_conn.get(conn.index, 0) + 1
            self._data_in_conn[conn.index] = n
            limit = self.feed_script["drop_after_data"]
            if limit is not None and n >= limit:
                self._close(conn, "drop_after_data")
            reset = self.feed_script["reset_after_data"]
            if reset is not None and n >= reset and not conn.closed:
                # A zero linger time turns the close into a reset.
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self._close(conn, "reset_after_data")

    def _udp_session_key(self):
        # The most recent TCP session that logged in.
        tcp = [k for k in self._last_seq if k != "udp"]
        return "udp:%s" % (max(tcp) if tcp else 0)

    def received(self):
        with self._lock:
            return list(self.aircraft)
# ------------------------------------------------------------------------
# The configuration side: an HTTP server on 127.0.0.1 that answers the
# station's configuration request (/key.php) from a script of answers and
# logs every request it saw. Kept apart from the packet server above.

CONFIG_PATH = "/key.php"
CONFIG_BODY_LIMIT = 65536  # the station takes answers up to this many bytes

DEFAULT_FEED = {
    "alias": "EDDF12",
    "feed_id": "4711",
    "interval": "3",
    "latitude": "52.3",
    "longitude": "4.76",
    "altitude": "12",
    "range_max_air": "250",
    "range_max_gnd": "40",
    "ground": "1",
    "nonadsb": "0",
    "timestamps": "1",
    "mobile": "0",
    "x-addr": "1",
    "server": "127.0.0.1",
    "port": "8099",
    "server_alt": [{"server": "127.0.0.2", "port": "8098"}],
    "protocol": "udp",
    "skey": "session-key-not-for-logs",
    "http_key": "http-key-not-for-logs",
    "stats": "1",
    "extended-mode-s": "0",
}


def config_answer(feed=None, drop=(), **root):
    """The JSON text of a successful answer: DEFAULT_FEED updated by feed,
    without the keys in drop, and root members (update, airports, mlat...)."""
    f = dict(DEFAULT_FEED)
    f.update(feed or {})
    for k in drop:
        f.pop(k, None)
    doc = {"result": "success", "feed": f}
    doc.update(root)
    return json.dumps(doc)


def _http_head(status="200 OK", headers=(), lower=False):
    """The status line and headers; lower=True writes the header names in
    lower case, as some proxies do."""
    headers = list(headers) + ["Connection: close"]
    if lower:
        headers = [h.split(":", 1)[0].lower() + ":" + h.split(":", 1)[1] for h in headers]
    lines = ["HTTP/1.1 " + status] + headers + ["", ""]
    return "\r\n".join(lines).encode()


def _chunked(body, size):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


class FakeConfigService(_EventLog):
    """Answers configuration requests on 127.0.0.1 from a list of answers,
    one per request in order, the last one repeated. An answer is a dict:

      {"kind": "success", "body": TEXT}   200 with Content-Length (TEXT
                                          defaults to config_answer())
      {"kind": "error", "info": TEXT}     {"result": "error", "info": ...}
      {"kind": "oversized", "size": N}    a JSON body of N bytes (default 70000)
      {"kind": "exact", "size": N}        a successful answer padded to N bytes
      {"kind": "chunked", "body": TEXT, "chunk": N, "lower": B, "status": S}
                                          chunked; lower=True: header names in
                                          lower case; S: the status line's
                                          code and reason (default "200 OK")
      {"kind": "slow", "body": TEXT, "piece": N, "pause": S}
                                          the body dripped, N bytes every S s
      {"kind": "stall"}                   the head, then silence until stopped
      {"kind": "truncated"}               Content-Length promises more, then close
      {"kind": "malformed"}               a body that is not JSON
      {"kind": "deep", "depth": N}        N nested arrays (default 100)
      {"kind": "garbage"}                 bytes that are not HTTP, then close
      {"kind": "status", "status": "404 Not Found"}
      {"kind": "close"}                   close without a word

    A bare string is {"kind": string}. Every request is logged as
    {"event": "http_request", "method", "path", "query", "headers", "peer"}
    (query: the decoded parameters, one value each), in memory (events(),
    requests()) and, with log_path, as JSON lines in that file."""

    def __init__(self, answers=None, host="127.0.0.1", log_path=None):
        if host != "127.0.0.1":
            raise ValueError("the fake service listens on 127.0.0.1 only")
        self.answers = [a if isinstance(a, dict) else {"kind": a} for a in (answers or ["success"])]
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self._events = []
        self._lock = threading.Lock()
        self._served = 0
        self._clients = []
        self._thread = None
        self._log_file = open(log_path, "a", buffering=1) if log_path else None

    def start(self):
        self._thread = threading.Thread(target=self._accept, name="fake_config", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self._thread:
            self._thread.join(5)
        self.listener.close()
        for c in list(self._clients):
            try:
                c.close()
            except OSError:
                pass
        with self._lock:
            if self._log_file:
                self._log_file.close()
                self._log_file = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def requests(self):
        return self.events("http_request")

    def wait_for_requests(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.requests()) >= n:
                return True
            time.sleep(0.02)
        return False

    def _accept(self):
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                c, addr = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self._clients.append(c)
            threading.Thread(target=self._serve, args=(c, addr), daemon=True).start()

    def _read_request(self, c):
        c.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            piece = c.recv(4096)
            if not piece:
                break
            data += piece
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip()] = v.strip()
        return parts, headers

    def _serve(self, c, addr):
        from urllib.parse import parse_qsl, urlsplit
        try:
            parts, headers = self._read_request(c)
            method, target = (parts + ["", ""])[:2]
            url = urlsplit(target)
            query = dict(parse_qsl(url.query, keep_blank_values=True))
            with self._lock:
                answer = self.answers[min(self._served, len(self.answers) - 1)]
                self._served += 1
            self.log("http_request", method=method, path=url.path, target=target, query=query,
                     headers=headers, peer="%s:%d" % addr, answer=answer["kind"])
            if url.path != CONFIG_PATH:
                c.sendall(_http_head("404 Not Found", ["Content-Length: 0"]))
            else:
                self._answer(c, answer)
        except OSError as e:
            self.log("error", text=str(e))
        finally:
            try:
                c.close()
            except OSError:
                pass

    def _answer(self, c, a):
        kind = a["kind"]
        body = a.get("body", config_answer()).encode() if "body" in a or kind in (
            "success", "chunked", "slow") else b""
        if kind == "success":
            c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]) + body)
        elif kind == "error":
            body = json.dumps({"result": "error", "info": a.get("info", "Invalid key")}).encode()
            c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]) + body)
        elif kind in ("oversized", "exact"):
            size = int(a.get("size", 70000))
            base = config_answer()
            body = (base[:-1] + " " * (size - len(base)) + "}").encode()
            c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]) + body)
        elif kind == "chunked":
            head = _http_head(a.get("status", "200 OK"), ["Transfer-Encoding: chunked"], lower=a.get("lower", False))
            c.sendall(head + _chunked(body, int(a.get("chunk", 7))))
        elif kind == "slow":
            c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]))
            piece, pause = int(a.get("piece", 64)), float(a.get("pause", 0.05))
            for i in range(0, len(body), piece):
                if self.stopping.is_set():
                    return
                c.sendall(body[i:i + piece])
                time.sleep(pause)
        elif kind == "stall":
            c.sendall(_http_head(headers=["Content-Length: 500"]) + b'{"result": ')
            while not self.stopping.is_set():
                time.sleep(0.05)
        elif kind == "truncated":
            body = config_answer().encode()
            c.sendall(_http_head(headers=["Content-Length: %d" % (len(body) + 100)]) + body)
        elif kind == "malformed":
            body = b'{"result": "success", "feed": {"alias": "x",, }'
            c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]) + body)
        elif kind == "deep":
            depth = int(a.get("depth", 100))
            body = ('{"result": "success", "feed": {}, "x": ' + "[" * depth + "]" * depth + "}").encode()
            c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]) + body)
        elif kind == "garbage":
            c.sendall(bytes(range(256)) * 4)
        elif kind == "status":
            body = b"<html>not here</html>"
            c.sendall(_http_head(a.get("status", "404 Not Found"), ["Content-Length: %d" % len(body)]) + body)
        elif kind == "close":
            pass
        else:
            raise ValueError("unknown answer kind " + kind)
        self.log("http_answered", kind=kind, bytes=len(body))


class FakeHttpSink:
    """The feed's HTTP data sink on 127.0.0.1: every POST body is a batch of
    packets, whose aircraft packets are decoded like the packet server's.
    refuse=True answers 403 to every post."""

    def __init__(self, refuse=False):
        import http.server

        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                sink._post(self.path, self.headers.get("Content-Type", ""), body)
                code = 403 if sink.refuse else 200
                self.send_response(code)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.refuse = refuse
        self.posts = []
        self.aircraft = []
        self.errors = []
        self._lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self._thread = None

    def _post(self, path, ctype, body):
        records, i = [], 0
        while i + HEADER.size <= len(body):
            h = parse_header(body[i:])
            end = i + HEADER.size + h["length"]
            if h["magic"] != MAGIC or end > len(body):
                self.errors.append("bad packet at %d" % i)
                break
            if h["type"] in (PT_AC, PT_AC_EXT):
                try:
                    _, recs = decode_aircraft_packet(h["type"], body[i + HEADER.size:end])
                    for r in recs:
                        r["seq"] = h["flags"]
                        r["proto"] = "http"
                    records.extend(recs)
                except ValueError as e:
                    self.errors.append(str(e))
            i = end
        with self._lock:
            self.posts.append({"path": path, "type": ctype, "size": len(body)})
            self.aircraft.extend(records)

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, name="fake_http_sink", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def received(self):
        with self._lock:
            return list(self.aircraft)


def feed_demo_main(argv):
    """fake_service.py --feed-demo [--lifetime S] [--interval N] [--protocol P]

    The service side of the demo: a feed packet server that decodes what it
    receives, and a configuration endpoint whose answer points the station
    at it. Prints {"event": "ready", "port": N, "config_port": M} once both
    listen; the station's feed lines and monitor file show what it uploads."""
    ap = argparse.ArgumentParser(description="Fake feed service and configuration endpoint on 127.0.0.1")
    ap.add_argument("--feed-demo", action="store_true")
    ap.add_argument("--lifetime", type=float, default=600.0)
    ap.add_argument("--interval", default="2")
    ap.add_argument("--protocol", default="udp")
    args = ap.parse_args(argv)
    svc = FeedService({})
    port = svc.bind()
    answer = config_answer({"interval": args.interval, "protocol": args.protocol, "timestamps": "0",
                            "server": "127.0.0.1", "port": str(port), "server_alt": []})
    cfg = FakeConfigService([{"kind": "success", "body": answer}]).start()
    stop = lambda *_: setattr(svc, "_stop", True)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(json.dumps({"event": "ready", "port": port, "config_port": cfg.port}), flush=True)
    svc.run(lifetime=args.lifetime)
    cfg.stop()
    svc._close_all()
    return 0
# ------------------------------------------------------------------------
# The self-service side: the sign-up wizard's requests on /self-service.php
# (key check, location check by coordinates or airport code, registration
# and update), answered from a script per action and logged as
#   {"event": "self_service", "action", "query", "target", "answer"}
# (query: the decoded parameters). Kept apart from the servers above; it
# reuses the configuration server's listener, request reader and log.

SELF_SERVICE_PATH = "/self-service.php"
SELF_SERVICE_KEY = "ABCDEF0123456789"

DEFAULT_SELF_SERVICE = {
    "check": [{"kind": "json", "doc": {"result": "success", "info": "Your sharing key is valid"}}],
    "verify": [{"kind": "json", "doc": {"result": "success", "apt": {"summary": "Krakow Balice (KRK)"}}}],
    "register": [{"kind": "json", "doc": {"result": "success", "info": "Thank you for signing up",
                                          "skey": SELF_SERVICE_KEY}}],
    "update": [{"kind": "json", "doc": {"result": "success", "info": "Your station was updated"}}],
}


def self_service_refusal(info=None):
    doc = {"result": "error"}
    if info is not None:
        doc["info"] = info
    return {"kind": "json", "doc": doc}


class FakeSelfService(FakeConfigService):
    """Answers self-service requests from a script: a dict from action to a
    list of answers, handed out in order, the last one repeated (actions not
    in the script keep DEFAULT_SELF_SERVICE). An answer is a dict:

      {"kind": "json", "doc": OBJECT}      the object as JSON, 200
      {"kind": "raw", "body": TEXT}        any text, 200
      {"kind": "huge", "size": N}          a valid JSON object of N bytes
      {"kind": "empty"}                    200 with an empty body
      {"kind": "status", "status": "500 Internal Server Error"}
      {"kind": "close"}                    close without a word
    """

    def __init__(self, script=None, host="127.0.0.1"):
        super().__init__(["success"], host=host)
        self.script = {k: list(v) for k, v in DEFAULT_SELF_SERVICE.items()}
        for action, answers in (script or {}).items():
            self.script[action] = [a if isinstance(a, dict) else {"kind": a} for a in answers]
        self._served_by_action = {}

    def self_service_requests(self):
        return self.events("self_service")

    def _serve(self, c, addr):
        from urllib.parse import parse_qsl, urlsplit
        try:
            parts, headers = self._read_request(c)
            target = (parts + ["", ""])[1]
            url = urlsplit(target)
            query = dict(parse_qsl(url.query, keep_blank_values=True))
            action = query.get("action", "")
            with self._lock:
                answers = self.script.get(action) or [{"kind": "status", "status": "404 Not Found"}]
                i = self._served_by_action.get(action, 0)
                self._served_by_action[action] = i + 1
            answer = answers[min(i, len(answers) - 1)]
            if url.path != SELF_SERVICE_PATH:
                answer = {"kind": "status", "status": "404 Not Found"}
            self.log("self_service", action=action, query=query, target=target, path=url.path,
                     headers=headers, answer=answer["kind"])
            self._self_service_answer(c, answer)
        except OSError as e:
            self.log("error", text=str(e))
        finally:
            try:
                c.close()
            except OSError:
                pass

    def _self_service_answer(self, c, a):
        kind = a["kind"]
        if kind == "json":
            body = json.dumps(a["doc"]).encode()
        elif kind == "raw":
            body = a["body"].encode("utf-8", "surrogateescape")
        elif kind == "huge":
            size = int(a.get("size", 100000))
            base = '{"result": "success", "info": "'
            body = (base + "x" * max(0, size - len(base) - 2) + '"}').encode()
        elif kind == "empty":
            body = b""
        elif kind == "status":
            body = b"<html>no</html>"
            c.sendall(_http_head(a.get("status", "500 Internal Server Error"),
                                 ["Content-Length: %d" % len(body)]) + body)
            return
        elif kind == "close":
            return
        else:
            raise ValueError("unknown self-service answer kind " + kind)
        c.sendall(_http_head(headers=["Content-Length: %d" % len(body)]) + body)


# ------------------------------------------------------------------------
# The statistics side: uploads posted to /new-stats/new-stats.php, decoded
# and checked (digest, time words, class) and logged as
#   {"event": "stats_upload", "time", "count", "entries", "bytes",
#    "digest_ok", "i1_ok", "class", "query", "answer"}
# where entries maps each key (decimal text) to its report count, last
# position and stored positions ([lat, lon, alt] in packed units).

STATS_PATH = "/new-stats/new-stats.php"
STATS_MAGIC = 0x03030303


def decode_stats_document(body):
    """The upload document as the service reads it; raises ValueError when
    it is not one."""
    if len(body) < 16:
        raise ValueError("shorter than the header")
    magic, upload_time, zero, count = struct.unpack_from("<IIII", body, 0)
    if magic != STATS_MAGIC or zero != 0:
        raise ValueError("bad header")
    at = 16
    entries = {}
    for _ in range(count):
        if at + 13 > len(body):
            raise ValueError("entry head past the end")
        key, reports, stored = struct.unpack_from("<IHH", body, at)
        last = list(struct.unpack_from("<hhB", body, at + 8))
        at += 13
        if at + 5 * stored > len(body):
            raise ValueError("positions past the end")
        track = [list(struct.unpack_from("<hhB", body, at + 5 * i)) for i in range(stored)]
        at += 5 * stored
        entries[str(key)] = {"reports": reports, "last": last, "track": track}
    if at != len(body):
        raise ValueError("%d bytes after the last entry" % (len(body) - at))
    return {"time": upload_time, "count": count, "entries": entries}


class FakeStatsService(FakeConfigService):
    """Takes statistics uploads on 127.0.0.1. answers: a list handed out in
    order, the last one repeated: "ok" (200, "OK"), "error" (200,
    "ERROR something"), "status" (500), "close" (no answer)."""

    def __init__(self, answers=("ok",), host="127.0.0.1"):
        super().__init__(["success"], host=host)
        self.stats_answers = list(answers)
        self._stats_served = 0

    def uploads(self):
        return self.events("stats_upload")

    def _read_post(self, c):
        c.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            piece = c.recv(4096)
            if not piece:
                break
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip()] = v.strip()
        want = int(headers.get("Content-Length", "0"))
        while len(body) < want:
            piece = c.recv(65536)
            if not piece:
                break
            body += piece
        return lines[0].split(" "), headers, body

    def _serve(self, c, addr):
        import base64
        import hashlib
        from urllib.parse import parse_qsl, urlsplit
        try:
            parts, headers, body = self._read_post(c)
            method, target = (parts + ["", ""])[:2]
            url = urlsplit(target)
            query = dict(parse_qsl(url.query, keep_blank_values=True))
            with self._lock:
                answer = self.stats_answers[min(self._stats_served, len(self.stats_answers) - 1)]
                self._stats_served += 1
            entry = {"method": method, "path": url.path, "query": query, "bytes": len(body), "answer": answer}
            try:
                doc = decode_stats_document(body)
                entry.update(doc)
                station = base64.b64decode(query.get("i4", ""))
                word = int.from_bytes(station[:4].ljust(4, b"\0"), "little")
                entry["station"] = station.decode("latin-1")
                entry["i1_ok"] = query.get("i1") == "%x" % (doc["time"] ^ word)
                entry["i2_ok"] = query.get("i2") == str(doc["time"])
                entry["digest_ok"] = query.get("i3") == hashlib.sha1(body).hexdigest()
                entry["class"] = query.get("i5")
            except ValueError as e:
                entry["error"] = str(e)
            self.log("stats_upload", **entry)
            if url.path != STATS_PATH:
                c.sendall(_http_head("404 Not Found", ["Content-Length: 0"]))
            elif answer == "ok":
                c.sendall(_http_head(headers=["Content-Length: 3"]) + b"OK\n")
            elif answer == "error":
                c.sendall(_http_head(headers=["Content-Length: 19"]) + b"ERROR invalid data\n")
            elif answer == "status":
                c.sendall(_http_head("500 Internal Server Error", ["Content-Length: 3"]) + b"OK\n")
        except OSError as e:
            self.log("error", text=str(e))
        finally:
            try:
                c.close()
            except OSError:
                pass


def main(argv=None, server_class=None, extra_keys=()):
    """The program; a subclass's main passes its class and its own script keys."""
    if "--feed-demo" in (sys.argv[1:] if argv is None else argv):
        return feed_demo_main(sys.argv[1:] if argv is None else argv)
    server_class = server_class or FakeService
    ap = argparse.ArgumentParser(description="Fake service packet server on 127.0.0.1")
    ap.add_argument("--script", help="JSON file of script keys")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=JSON", help="one script key")
    ap.add_argument("--log", help="JSON-lines log of everything received and done")
    ap.add_argument("--port", type=int, default=0, help="port for TCP and UDP (0: any free one)")
    ap.add_argument("--lifetime", type=float, default=600.0, help="stop after this many seconds")
    args = ap.parse_args(argv)
    script = {}
    if args.script:
        with open(args.script) as f:
            script.update(json.load(f))
    for item in args.set:
        key, _, value = item.partition("=")
        if key not in DEFAULT_SCRIPT and key not in extra_keys:
            ap.error("unknown script key " + key)
        script[key] = json.loads(value)
    svc = server_class(script, log_path=args.log, port=args.port)
    port = svc.bind()
    stop = lambda *_: setattr(svc, "_stop", True)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(json.dumps({"event": "ready", "port": port, "udp_port": port}), flush=True)
    svc.run(lifetime=args.lifetime)
    svc._close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
