#!/usr/bin/env python3
"""The feed producer and connection against the fake feed service: made-up
aircraft with known values go out over TCP, over UDP after the switch and
with extension blocks; the service decodes every record, and the values
must match after the encoding's quantisation, with sequence numbers that
run on and no key twice in one batch. Faults: a dropped or reset session
ends the connection in order, a refused login reports the refusal."""

import json
import os
import struct
import subprocess
import sys
import unittest

SOURCE = os.environ.get("ZF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "peers"))

import zfpeers  # noqa: E402
from fake_service import FeedService, decode_vertical_rate, unpack_time_word  # noqa: E402

PROBE = os.path.join(zfpeers.binary_dir(), "tools", "peers", "zf_feed_probe")
PROBE_TIMEOUT = 120


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expected_rate(v):
    if v > 31000:
        return decode_vertical_rate(100, 3)
    if v < -31000:
        return decode_vertical_rate(156, 3)
    q = int(v / 64)
    if -128 <= q < 128:
        return q * 64
    m = abs(q)
    scale, low = (m >> 7) & 3, m & 127
    if q > 0:
        return (scale * 128 + low) * 64
    return -(scale * 128 + (low or 1)) * 64


def expected_altitude(a):
    if a >= 63000:
        return min(a // 25, 0x1FFF) * 25
    return max(a, 0)


def run_probe(port, mode, aircraft, batches, ext=False):
    args = [PROBE, "127.0.0.1", str(port), mode, str(aircraft), str(batches)] + (["ext"] if ext else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=PROBE_TIMEOUT, stdin=subprocess.DEVNULL)
    lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    truth = [l["truth"] for l in lines if "truth" in l]
    result = [l for l in lines if "result" in l]
    return out, truth, (result[-1] if result else None)


class FeedRecordsTest(unittest.TestCase):
    def service(self, **script):
        svc = FeedService(script).start()
        self.addCleanup(svc.stop)
        return svc

    def check(self, svc, truth, batches, proto):
        got = svc.received()
        self.assertEqual(svc.sequence_errors, [])
        self.assertEqual(svc.duplicate_keys, [])
        per_batch = len(truth) // batches
        self.assertEqual(len(got), len(truth), "every fresh record arrives once per batch")
        by_key = {}
        for r in got:
            self.assertEqual(r["proto"], proto)
            by_key.setdefault(r["key"], []).append(r)
        for t in truth:
            r = by_key[t["key"]][t["batch"]]
            self.assertEqual(r["altitude"], expected_altitude(t["altitude"]), t)
            self.assertEqual(r["latitude"], f32(t["latitude"]))
            self.assertEqual(r["longitude"], f32(t["longitude"]))
            self.assertEqual(r["speed"], t["speed"])
            self.assertEqual(r["track"], int(t["track"]))
            self.assertEqual(r["squawk"], t["squawk"])
            self.assertEqual(r["vertical_rate"], expected_rate(t["vertical_rate"]), t)
            self.assertEqual(r["callsign"], t["callsign"])
            self.assertFalse(r["no_position"])
            # All records of a batch share one time: offset 0, and the time
            # word as the protocol packs it (seconds and half-milliseconds
            # share bit 14).
            self.assertEqual(r["offset"], 0)
            word = unpack_time_word(((t["seconds"] % 86400) << 14) | ((t["micros"] // 2000 & 0x1FF) << 6))
            self.assertEqual(r["record_ms_of_day"], word["seconds"] * 1000 + word["ms"], t)
        capacity = 20 if got and "ext" in got[0] else 40
        self.assertEqual(svc.data_packets, batches * ((per_batch + capacity - 1) // capacity))

    def test_tcp_batches_decode_to_the_truth(self):
        svc = self.service()
        out, truth, result = run_probe(svc.port, "tcp", 85, 2)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(result["result"], 0)
        self.check(svc, truth, 2, "tcp")
        self.assertNotIn("probe-key", out.stdout)

    def test_udp_after_the_switch(self):
        svc = self.service(udp_login="no-wait")
        out, truth, result = run_probe(svc.port, "any", 30, 2)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("connected via TCP", out.stdout)
        self.assertNotIn("switching to UDP denied", out.stdout)
        self.check(svc, truth, 2, "udp")

    def test_extended_records_carry_the_extension_block(self):
        svc = self.service()
        out, truth, result = run_probe(svc.port, "tcp", 41, 1, ext=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.check(svc, truth, 1, "tcp")
        counts = [e["count"] for e in svc.events("aircraft")]
        self.assertEqual(counts, [20, 20, 1])
        by_key = {r["key"]: r for r in svc.received()}
        for t in truth:
            e = by_key[t["key"]]["ext"]
            self.assertEqual(e["size"], 32)
            self.assertEqual(e["ias"], t["ias"])

    def test_a_dropped_session_ends_the_connection_in_order(self):
        svc = self.service(drop_after_data=1)
        out, truth, result = run_probe(svc.port, "tcp", 45, 3)
        self.assertEqual(result["result"], 0)
        self.assertIn("[feed][n]disconnected", out.stdout)

    def test_a_reset_session_ends_the_connection_in_order(self):
        svc = self.service(reset_after_data=1)
        out, truth, result = run_probe(svc.port, "tcp", 45, 3)
        self.assertEqual(result["result"], 0)
        self.assertIn("[feed][n]disconnected", out.stdout)
        self.assertTrue(svc.events("close"))

    def test_a_refused_login_reports_the_refusal(self):
        svc = self.service(refuse_logins=1, login_status=-7)
        out, truth, result = run_probe(svc.port, "tcp", 1, 1)
        self.assertEqual(result["result"], -7)
        self.assertIn("[feed][n]Error: refused by script", out.stdout)


if __name__ == "__main__":
    unittest.main()
