#!/usr/bin/env python3
"""Replays a recorded Beast (or AVR text) file to every client that connects,
like a receiver's TCP output. Standard library only; listens on 127.0.0.1.

    beast_server.py FILE [--port N] [--speed F] [--loop] [--max-clients N]

--port 0 (the default) picks a free port; the chosen one is printed as
"listening on 127.0.0.1:PORT". Beast files are paced by their 12 MHz
timestamps (times F; --speed 0 sends as fast as the client reads); AVR files
(a name containing ".txt") are sent at --avr-rate lines per second. Each
client gets the file from its start. --max-clients N exits after serving N
clients.
"""
import argparse
import os
import signal
import socket
import sys
import threading
import time

TICKS_PER_SECOND = 12e6
MAX_SLEEP = 0.5


# Bytes after the type byte: 6 of timestamp, 1 of signal level, the message.
BEAST_BODY_LENGTHS = {0x31: 2 + 7, 0x32: 7 + 7, 0x33: 14 + 7, 0x34: 14 + 7}


def beast_spans(data, lengths=BEAST_BODY_LENGTHS):
    """(start, end, type, body) of every whole frame of escaped Beast data
    whose type `lengths` knows, escapes undone in the body."""
    out, i, n = [], 0, len(data)
    while i < n:
        if data[i] != 0x1A or i + 1 >= n or data[i + 1] not in lengths:
            i += 1
            continue
        kind = data[i + 1]
        need, body, j = lengths[kind], bytearray(), i + 2
        while len(body) < need and j < n:
            if data[j] == 0x1A:
                if j + 1 < n and data[j + 1] == 0x1A:
                    body.append(0x1A)
                    j += 2
                    continue
                break
            body.append(data[j])
            j += 1
        if len(body) == need:
            out.append((i, j, kind, bytes(body)))
        i = j if j > i else i + 1
    return out


def beast_frames(data):
    """Splits escaped Beast data into (raw bytes, 12 MHz timestamp) pairs."""
    return [(bytes(data[s:e]), int.from_bytes(body[:6], "big")) for s, e, _, body in beast_spans(data)]


def avr_frames(data, rate):
    lines = [l + b"\n" for l in data.splitlines() if l.strip()]
    step = int(TICKS_PER_SECOND / rate) if rate > 0 else 0
    return [(l, k * step) for k, l in enumerate(lines)]


def serve_client(conn, frames, speed, loop, stop):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while not stop.is_set():
            start_wall, start_ts = time.monotonic(), frames[0][1] if frames else 0
            batch = bytearray()
            for raw, ts in frames:
                if stop.is_set():
                    return
                if speed > 0:
                    due = start_wall + max(0, ts - start_ts) / TICKS_PER_SECOND / speed
                    if due - time.monotonic() > 0.002:
                        if batch:
                            conn.sendall(batch)
                            batch.clear()
                        while not stop.is_set() and (wait := due - time.monotonic()) > 0:
                            time.sleep(min(wait, MAX_SLEEP))
                batch += raw
                if len(batch) >= 16384:
                    conn.sendall(batch)
                    batch.clear()
            if batch:
                conn.sendall(batch)
            if not loop:
                return
    except OSError:
        pass  # the client left
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description="Replay a Beast or AVR recording over TCP on 127.0.0.1.")
    ap.add_argument("file")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--speed", type=float, default=1.0, help="pacing factor; 0 sends at once")
    ap.add_argument("--avr-rate", type=float, default=200.0, help="AVR lines per second when paced")
    ap.add_argument("--loop", action="store_true", help="start again at the end of the file")
    ap.add_argument("--max-clients", type=int, default=0, help="exit after serving this many clients")
    args = ap.parse_args()
    if not 0 <= args.port <= 65535 or args.speed < 0:
        ap.error("bad --port or --speed")
    try:
        with open(args.file, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"beast_server: cannot read {args.file}: {e.strerror}", file=sys.stderr)
        return 1
    frames = avr_frames(data, args.avr_rate) if ".txt" in os.path.basename(args.file) else beast_frames(data)
    if not frames:
        print(f"beast_server: no frames in {args.file}", file=sys.stderr)
        return 1

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(8)
    srv.settimeout(0.2)
    print(f"listening on 127.0.0.1:{srv.getsockname()[1]} ({len(frames)} frames)", flush=True)
    served, threads = 0, []
    while not stop.is_set():
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            if args.max_clients and served >= args.max_clients and not any(t.is_alive() for t in threads):
                break
            continue
        served += 1
        t = threading.Thread(target=serve_client, args=(conn, frames, args.speed, args.loop, stop), daemon=True)
        t.start()
        threads.append(t)
    stop.set()
    srv.close()
    for t in threads:
        t.join(timeout=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
