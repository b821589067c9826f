#!/usr/bin/env python3
"""A fake NTP server on 127.0.0.1 for tests of the station's time keeping.

It answers client requests (mode 3) with a server answer whose clock runs
`--offset` seconds from this machine's clock, and can misbehave on purpose:

  --stratum N         stratum byte of the answers (0 is a kiss-of-death)
  --mode N            mode bits of the answers (4 is a server)
  --silent            never answer
  --wrong-originate   echo a different originate timestamp
  --short N           send only the first N bytes
  --zero-transmit     leave the transmit timestamp zero
  --answer-limit N    answer the first N requests only, then stay silent

The port is chosen by the system unless --port is given; it is printed as
"PORT <n>" on standard output and, with --port-file, written to that file.
The server stops by itself after --lifetime seconds (and on SIGTERM/SIGINT).
Every request is counted; --count-file receives the running count.
Standard library only.
"""

import argparse
import os
import signal
import socket
import struct
import sys
import time

NTP_UNIX_DELTA = 2208988800
FRACTION_SCALE = 4294967295.0


def to_ntp(t):
    secs = int(t // 1)
    frac = int((t - secs) * FRACTION_SCALE)
    return ((secs + NTP_UNIX_DELTA) & 0xFFFFFFFF, frac & 0xFFFFFFFF)


def build_answer(request, args, now):
    header = (0 << 6) | (3 << 3) | (args.mode & 7)
    originate = request[40:48]
    if args.wrong_originate:
        originate = bytes(b ^ 0x5A for b in originate)
    server_time = now + args.offset
    rx = struct.pack("!II", *to_ntp(server_time))
    tx = b"\0" * 8 if args.zero_transmit else struct.pack("!II", *to_ntp(server_time))
    packet = struct.pack("!BBbb", header, args.stratum & 0xFF, 6, -20)
    packet += struct.pack("!II", 0, 0)          # root delay, root dispersion
    packet += b"FAKE"                            # reference id
    packet += rx                                 # reference timestamp
    packet += originate + rx + tx
    if args.short is not None:
        packet = packet[: args.short]
    return packet


def write_file(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--count-file")
    p.add_argument("--offset", type=float, default=0.0)
    p.add_argument("--stratum", type=int, default=2)
    p.add_argument("--mode", type=int, default=4)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--wrong-originate", action="store_true")
    p.add_argument("--short", type=int)
    p.add_argument("--zero-transmit", action="store_true")
    p.add_argument("--answer-limit", type=int, default=-1)
    p.add_argument("--lifetime", type=float, default=300.0)
    args = p.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    port = sock.getsockname()[1]
    sock.settimeout(0.2)
    if args.port_file:
        write_file(args.port_file, "%d\n" % port)
    print("PORT %d" % port, flush=True)

    deadline = time.monotonic() + args.lifetime
    requests = 0
    answered = 0
    while not stop and time.monotonic() < deadline:
        try:
            data, peer = sock.recvfrom(512)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        now = time.time()
        if len(data) < 48 or (data[0] & 7) != 3:
            continue
        requests += 1
        if args.count_file:
            write_file(args.count_file, "%d\n" % requests)
        if args.silent or (0 <= args.answer_limit <= answered):
            continue
        sock.sendto(build_answer(data, args, now), peer)
        answered += 1
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
