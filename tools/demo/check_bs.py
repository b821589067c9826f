#!/usr/bin/env python3
"""Checks that a BaseStation text feed delivers decoded aircraft.

    check_bs.py [--host 127.0.0.1] [--port 30003] [--within 10] [--lines 20]

Connects (retrying until the deadline, so it can be started together with
the demo), reads BaseStation lines and succeeds once --lines well-formed
lines arrived, at least one of them a MSG line, within --within seconds of
its own start. Prints what it saw; exit status 0 on success, 1 otherwise.
Standard library only.
"""

import argparse
import re
import socket
import sys
import time

LINE = re.compile(r"^(AIR|ID|STA|MSG),[0-8]?,333,\d+,[0-9A-F]{6,8},\d+,\d{4}/\d\d/\d\d,")


def read_lines(host, port, within, wanted):
    """Returns (lines, seconds to the first line or None, seconds spent, error text)."""
    start = time.monotonic()
    deadline = start + within
    sock = None
    error = ""
    while sock is None and time.monotonic() < deadline:
        try:
            sock = socket.create_connection((host, port), timeout=1.0)
        except OSError as e:
            error = str(e)
            time.sleep(0.2)
    if sock is None:
        return [], None, time.monotonic() - start, "could not connect to %s:%d (%s)" % (host, port, error)
    lines, first, buf = [], None, b""
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.05, min(1.0, deadline - time.monotonic())))
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                error = "the feed closed the connection"
                break
            buf += data
            *complete, buf = buf.split(b"\r\n")
            for raw in complete:
                text = raw.decode("ascii", "replace")
                if first is None:
                    first = time.monotonic() - start
                lines.append(text)
            good = [l for l in lines if LINE.match(l)]
            if len(good) >= wanted and any(l.startswith("MSG,") for l in good):
                break
    finally:
        sock.close()
    return lines, first, time.monotonic() - start, error


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=30003)
    p.add_argument("--within", type=float, default=10.0, help="seconds (default 10)")
    p.add_argument("--lines", type=int, default=20, help="lines wanted (default 20)")
    args = p.parse_args()

    lines, first, spent, error = read_lines(args.host, args.port, args.within, args.lines)
    good = [l for l in lines if LINE.match(l)]
    bad = [l for l in lines if not LINE.match(l)]
    kinds = {}
    for l in good:
        k = l.split(",")[0] + ("," + l.split(",")[1] if l.startswith("MSG") else "")
        kinds[k] = kinds.get(k, 0) + 1
    addresses = {l.split(",")[4] for l in good}
    ok = len(good) >= args.lines and "MSG" in "".join(kinds) and not bad
    print("BaseStation feed %s:%d: %d lines (%d aircraft) in %.1f s%s" % (
        args.host, args.port, len(good), len(addresses), spent,
        "" if first is None else ", first after %.1f s" % first))
    if kinds:
        print("  " + "  ".join("%s:%d" % kv for kv in sorted(kinds.items())))
    for l in good[:3]:
        print("  " + l)
    for l in bad[:5]:
        print("  malformed: %r" % l)
    if error and not ok:
        print("  " + error)
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
