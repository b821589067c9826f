"""The Beast output feed, end to end, against the decoders owners run.

Generated traffic is played in real time (by its 12 MHz timestamps) by two
Beast receivers on 127.0.0.1 at the same moment: one to the station, one
straight to readsb ("direct"). On the station's Beast output sit readsb
("via station", --net-connector ...,beast_in), a relay into the Beast input
of Debian's dump1090-mutability, and a client of this test. Then:

  - the test's client gets every frame the station read, byte for byte as
    played: the same type, message, timestamp and signal bytes, escaped;
  - readsb via the station decodes the same aircraft, callsigns and
    positions as readsb fed directly, and counts at least 99 % of the
    frames the station sent;
  - dump1090-mutability names the same aircraft;
  - the station's aircraft.json in its json-dir, near the end of the run,
    against readsb's --write-json: the same addresses with positions,
    positions within 0.001 degrees, equal alt_baro, flight and squawk; and
    /metrics counts the feed's clients and frames.

Fails when a peer is missing (make deps installs dump1090-mutability; readsb
is built into the build tree by tools/peers/readsb/build.sh). Every process
started here is stopped by its pid.
"""

import collections
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "web"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from test_raw_consumer_e2e import Collector, Dump1090, GatedBeastServer, parse_beast  # noqa: E402
from webstation import WebStation  # noqa: E402
from zfstation import BIN, FakeNtp, check  # noqa: E402
from zftruth import crc24  # noqa: E402

SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
READSB_BUILD = os.path.join(zfpeers.source_dir(), "tools", "peers", "readsb", "build.sh")
SANITIZED = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")
STATION = (52.3, 4.76)
AIRCRAFT, SEED, SECONDS = 25, 21, 30
FEW = 5                 # dump1090 may miss an aircraft heard fewer times than this
SAME_DEG = 0.001        # two decoders of the same frames agree to this
MESSAGE_SHARE = 0.99    # of the frames sent, readsb via the station counts at least this


class Readsb:
    """readsb reading one Beast feed (it connects out to it) and writing its
    JSON files every second into its own folder."""

    def __init__(self, binary, workdir, name, port):
        self.json_dir = os.path.join(workdir, name)
        os.mkdir(self.json_dir)
        argv = [binary, "--net-only", "--net-bind-address=127.0.0.1",
                "--net-connector=127.0.0.1,%d,beast_in" % port, "--net-connector-delay=1",
                "--write-json=" + self.json_dir, "--write-json-every=1",
                "--lat=%s" % STATION[0], "--lon=%s" % STATION[1], "--quiet"]
        self.log = os.path.join(workdir, name + ".log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=workdir)

    def aircraft(self):
        return read_json(os.path.join(self.json_dir, "aircraft.json"))

    def stop(self):
        return zfpeers.stop_process(self.proc)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def recording(workdir):
    path = os.path.join(workdir, "traffic.bin")
    subprocess.run([SIM, "--aircraft", str(AIRCRAFT), "--duration", str(SECONDS), "--seed", str(SEED),
                    "--lat", str(STATION[0]), "--lon", str(STATION[1]), "--ground-fraction", "0.2",
                    "--nonicao-fraction", "0.1", "--beast-out", path, "--quiet"], check=True, timeout=30)
    with open(path, "rb") as f:
        return f.read()


def by_hex(doc):
    return {ac["hex"]: ac for ac in (doc or {}).get("aircraft", [])}


def check_frames(out, played, st):
    """Every frame on the Beast output is the played frame, whole and in
    order; only the first one of the connection may be missing (the reader
    drops it while it sets the receiver's UTC offset)."""
    frames, parsed, error = parse_beast(out)
    check(error is None, "Beast output: 0x1a is escaped (%s)" % error, st)
    check(len(out) - parsed < 46, "Beast output: whole frames only (%d of %d bytes)" % (parsed, len(out)), st)
    sent, _, _ = parse_beast(b"".join(played))
    escaped = sum(1 for f in sent if 0x1A in f[1] or f[2] == 0x1A)
    check(escaped > 0, "the recording has 0x1a in timestamps or signal bytes (%d frames)" % escaped)
    check(len(set(f[2] for f in sent)) > 10, "the recording's signal bytes vary")
    skip = len(sent) - len(frames)
    check(skip in (0, 1), "Beast output: one frame for each frame played (%d of %d)" % (len(frames), len(sent)), st)
    differ = [k for k, (a, b) in enumerate(zip(frames, sent[skip:])) if a != b]
    check(not differ, "Beast output: type, timestamp, signal and message of each frame as played "
          "(first difference at frame %s)" % differ[:1], st)
    print("frames played %d, on the Beast output %d (%d with 0x1a in timestamp or signal)"
          % (len(sent), len(frames), escaped))
    return len(frames)


def compare_decoders(direct, via, st):
    """readsb via the station against readsb fed directly."""
    a, b = by_hex(direct), by_hex(via)
    check(len(a) >= AIRCRAFT * 0.8, "readsb direct sees most generated aircraft (%d of %d)" % (len(a), AIRCRAFT))
    check(set(a) == set(b), "readsb via the station names the same aircraft (only direct %s, only via %s)"
          % (sorted(set(a) - set(b)), sorted(set(b) - set(a))), st)
    calls = {h for h in a if a[h].get("flight")}
    check(len(calls) >= len(a) * 0.8 and all(a[h].get("flight") == b[h].get("flight") for h in a),
          "the same callsigns (%d)" % len(calls), st)
    pos = {h for h in a if "lat" in a[h]}
    off = [h for h in pos if "lat" not in b[h] or abs(a[h]["lat"] - b[h]["lat"]) > SAME_DEG
           or abs(a[h]["lon"] - b[h]["lon"]) > SAME_DEG]
    check(len(pos) >= len(a) * 0.8 and not off and {h for h in b if "lat" in b[h]} == pos,
          "the same positions (%d aircraft; differing: %s)" % (len(pos), off), st)


def squawk_of(msg):
    """The Mode A code of an identity reply (DF 5/21), as 4 octal digits."""
    field = ((msg[2] & 0x1F) << 8) | msg[3]
    bit = lambda n: (field >> (12 - n)) & 1  # noqa: E731 - bits 0..12: C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4
    a = bit(5) * 4 + bit(3) * 2 + bit(1)
    b = bit(11) * 4 + bit(9) * 2 + bit(7)
    c = bit(4) * 4 + bit(2) * 2 + bit(0)
    d = bit(12) * 4 + bit(10) * 2 + bit(8)
    return "%d%d%d%d" % (a, b, c, d)


def identity_replies(played):
    """Per address: (seconds, squawk) of every identity reply played."""
    frames, _, _ = parse_beast(b"".join(played))
    out = collections.defaultdict(list)
    for _, ts, _, msg, _ in frames:
        if len(msg) >= 7 and (msg[0] >> 3) in (5, 21):
            out["%06x" % (crc24(msg[:-3]) ^ int.from_bytes(msg[-3:], "big"))].append(
                (int.from_bytes(ts, "big") / 12e6, squawk_of(msg)))
    return out


def readsb_confirms(replies, squawk):
    """readsb shows a squawk once it heard the same code again more than
    0.75 s after the first (one reply alone it keeps to itself)."""
    times = [t for t, s in replies if s == squawk]
    return bool(times) and times[-1] - times[0] > 0.75


def compare_json(station, reference, replies, st):
    """The station's aircraft.json against readsb's, field by field. A
    squawk the station took from a lone identity reply readsb does not show
    yet: there the code must be what that reply carried."""
    ours, theirs = by_hex(station), by_hex(reference)
    with_pos = {h for h, ac in theirs.items() if "lat" in ac}
    ours_pos = {h for h, ac in ours.items() if "lat" in ac}
    check(with_pos == ours_pos, "aircraft.json: the same addresses with positions (%d; only readsb %s, only "
          "station %s)" % (len(with_pos), sorted(with_pos - ours_pos), sorted(ours_pos - with_pos)), st)
    worst, differ, unconfirmed = 0.0, [], []
    for h in sorted(with_pos):
        o, t = ours[h], theirs[h]
        worst = max(worst, abs(o["lat"] - t["lat"]), abs(o["lon"] - t["lon"]))
        for key in ("alt_baro", "flight", "squawk"):
            if o.get(key) == t.get(key):
                continue
            heard = replies.get(h.lstrip("~"), [])
            if key == "squawk" and t.get(key) is None and not readsb_confirms(heard, o[key]) \
                    and o[key] in [sq for _, sq in heard]:
                unconfirmed.append((h, o[key], len(heard)))
                continue
            differ.append((h, key, o.get(key), t.get(key)))
    print("aircraft.json: %d with positions, worst position difference %.6f degrees" % (len(with_pos), worst))
    for h in sorted(with_pos):
        o, t = ours[h], theirs[h]
        if max(abs(o["lat"] - t["lat"]), abs(o["lon"] - t["lon"])) > SAME_DEG / 10:
            print("  %s station %.5f,%.5f seen_pos %s | readsb %.5f,%.5f seen_pos %s" % (
                h, o["lat"], o["lon"], o.get("seen_pos"), t["lat"], t["lon"], t.get("seen_pos")))
    check(worst <= SAME_DEG, "aircraft.json: positions within %s degrees (worst %.6f)" % (SAME_DEG, worst), st)
    check(not differ, "aircraft.json: equal alt_baro, flight and squawk (differing: %s; squawks of a lone reply "
          "readsb keeps back: %s)" % (differ[:5], unconfirmed), st)
    check(len(unconfirmed) <= len(with_pos) // 4, "most squawks are compared (%d of %d kept back by readsb)"
          % (len(unconfirmed), len(with_pos)))


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def main():
    dump1090 = shutil.which("dump1090-mutability")
    check(dump1090 is not None, "dump1090-mutability is installed (make deps installs it)")
    for path in (BIN, SIM):
        check(os.access(path, os.X_OK), "%s is built" % path)
    built = subprocess.run([READSB_BUILD, zfpeers.binary_dir()], capture_output=True, text=True, timeout=280)
    check(built.returncode == 0, "readsb builds (%s)" % built.stderr[-300:])
    readsb = built.stdout.strip().splitlines()[-1]

    with tempfile.TemporaryDirectory(prefix="zf-beast-out-") as workdir:
        data = recording(workdir)
        to_station, to_readsb = GatedBeastServer(data), GatedBeastServer(data)
        ntp = FakeNtp(workdir)
        dump = Dump1090(dump1090, workdir)
        beast_port, web_port = zfpeers.free_port(), zfpeers.free_port()
        json_dir = os.path.join(workdir, "station-json")
        os.mkdir(json_dir)
        st = WebStation(workdir, web_port, config=[("zeltkey", zfstation.TEST_KEY)], extra=["--receiver=beast-tcp", "--host=127.0.0.1:%d" % to_station.port, "--bs=no",
                      "--beast-out=yes", "--beast-out-port=%d" % beast_port, "--json-dir=" + json_dir,
                      "--receiver-lat=%s" % STATION[0], "--receiver-lon=%s" % STATION[1]], ntp_port=ntp.port)
        peers, clients = [], []
        try:
            check(st.wait_for("[beast][i]Starting server on 127.0.0.1:%d" % beast_port, timeout=30),
                  "the Beast output listens on 127.0.0.1:%d" % beast_port, st)
            into_dump = dump.connect(15)
            check(into_dump is not None, "dump1090-mutability listens on its Beast input", st)
            mine = zfpeers.wait_until(lambda: _connect(beast_port), 10)
            relay = zfpeers.wait_until(lambda: _connect(beast_port, into_dump), 10)
            clients += [c for c in (mine, relay) if c]
            via = Readsb(readsb, workdir, "readsb-via", beast_port)
            direct = Readsb(readsb, workdir, "readsb-direct", to_readsb.port)
            peers += [via, direct]
            check(mine and relay and st.wait_for("[beast][i]New client connected", at_least=3, timeout=20),
                  "three clients on the Beast output: this test, the relay to dump1090, readsb", st)
            time.sleep(1.0)  # readsb direct connects to its receiver meanwhile
            to_station.gate.set()
            to_readsb.gate.set()
            played = zfpeers.wait_until(lambda: to_station.done.is_set() and to_readsb.done.is_set(),
                                        SECONDS + 30)
            check(played, "both receivers played %d s of traffic (%d frames)" % (SECONDS, len(to_station.sent)), st)
            # The last frames through, every JSON writer once more (both
            # write every second, also while the receiver is silent).
            time.sleep(4.0 if SANITIZED else 3.0)
            ours = read_json(os.path.join(json_dir, "aircraft.json"))
            direct_json, via_json = direct.aircraft(), via.aircraft()
            seen = dump.read("aircraft.json")
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % web_port, timeout=10) as r:
                metrics = r.read().decode()
            out = mine.snapshot()
            check(not relay.closed and relay.error is None, "the relay ran to the end (%s)" % relay.error, st)
        finally:
            for c in clients:
                c.close()
            to_station.stop()
            to_readsb.stop()
            for p in peers:
                p.stop()
            dump.stop()
            status = st.stop()
            ntp.stop()
        check(status == 0, "SIGTERM ends the station with status 0 (got %s)" % status, st)
        check(st.count("runtime error:") == 0 and st.count("Sanitizer") == 0, "no sanitizer report", st)

        sent = check_frames(out, to_station.sent, st)
        check(direct_json and via_json, "both readsb wrote aircraft.json")
        counted = via_json.get("messages", 0)
        check(counted >= MESSAGE_SHARE * sent, "readsb via the station counts %d of the %d frames sent (at least "
              "%d %%)" % (counted, sent, MESSAGE_SHARE * 100), st)
        compare_decoders(direct_json, via_json, st)

        check(seen and isinstance(seen.get("aircraft"), list), "dump1090-mutability wrote its aircraft list")
        theirs = {ac["hex"].lower() for ac in seen["aircraft"] if ac.get("messages", 0) >= FEW}
        named = {ac["hex"].lower() for ac in seen["aircraft"]}
        expected = set(by_hex(direct_json))
        check(theirs <= expected and {h for h, ac in by_hex(direct_json).items() if ac.get("messages", 0) >= FEW}
              <= named, "dump1090-mutability names the same aircraft (%d; only dump1090 %s, missing %s)"
              % (len(named), sorted(theirs - expected), sorted(expected - named)), st)

        check(ours is not None and "now" in ours and "messages" in ours, "the station wrote aircraft.json", st)
        compare_json(ours, direct_json, identity_replies(to_station.sent), st)
        clients_now, frames_sent = metric(metrics, "zeltfeed_beast_out_clients"), metric(
            metrics, "zeltfeed_beast_out_frames_total")
        check(clients_now == 3 and frames_sent is not None and frames_sent >= sent,
              "/metrics: %s Beast output clients, %s frames sent (the test's client got %d)"
              % (clients_now, frames_sent, sent))


def _connect(port, forward=None):
    try:
        return Collector(port, forward)
    except OSError:
        return None


if __name__ == "__main__":
    main()
