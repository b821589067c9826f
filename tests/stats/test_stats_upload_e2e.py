#!/usr/bin/env python3
"""Statistics uploads against the fake service's statistics endpoint: the
documents it decodes match the records sent (counts, packed positions and
their thinning), also when the track pool runs out and when the document
fills up; only an "OK" line of a 200 answer counts as delivered."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("ZF_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BINARY_DIR = os.environ.get("ZF_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "peers"))
from fake_service import FakeStatsService, STATS_PATH  # noqa: E402

PROBE = os.path.join(BINARY_DIR, "tools", "peers", "zf_stats_probe")
POOL = 100000
MAX_DOCUMENT = 130048
ALT_UNITS = 10000 // 500


class StatsUpload(unittest.TestCase):
    def upload(self, answers=("ok",), **traffic):
        with FakeStatsService(answers) as svc:
            args = [PROBE, "--port", str(svc.port)]
            for k, v in traffic.items():
                args += ["--" + k.replace("_", "-"), str(v)]
            p = subprocess.run(args, capture_output=True, timeout=60)
            lines = p.stdout.decode().splitlines()
            # The upload's own log lines come first; the summary is the last line.
            sent = json.loads(lines[-1])
            self.log_lines = lines[:-1]
            self.assertTrue(svc.wait_for_requests(0))
            ups = svc.uploads()
        self.assertEqual(len(ups), 1, ups)
        up = ups[0]
        self.assertNotIn("error", up)
        self.assertEqual((up["method"], up["path"]), ("POST", STATS_PATH))
        self.assertTrue(up["digest_ok"] and up["i1_ok"] and up["i2_ok"], up["query"])
        self.assertEqual(up["bytes"], sent["bytes"])
        self.assertLessEqual(up["bytes"], MAX_DOCUMENT)
        return p.returncode, sent, up

    def test_counts_positions_and_thinning_match_the_records(self):
        rc, sent, up = self.upload(aircraft=3, steps=10, step_units=10, station="6000")
        self.assertEqual(rc, 0)
        self.assertTrue(sent["delivered"])
        self.assertEqual((up["station"], up["class"], up["count"]), ("6000", "T", 3))
        for a in (1, 2, 3):
            e = up["entries"][str(a)]
            self.assertEqual(e, {k: sent["entries"][str(a)][k] for k in ("reports", "last", "track")})
            self.assertEqual(e["reports"], 10)
            lon = round(a * 100)
            self.assertEqual(e["last"], [1 + 9 * 10, lon, ALT_UNITS])
            # Every move of 10 units stores the previous position, newest first.
            self.assertEqual(e["track"], [[1 + s * 10, lon, ALT_UNITS] for s in range(8, -1, -1)])

    def test_small_moves_are_thinned_away(self):
        # Moves of 4 units: only every second record is far enough from the
        # last position kept.
        rc, sent, up = self.upload(aircraft=2, steps=50, step_units=4)
        self.assertEqual(rc, 0)
        self.assertEqual(up["class"], "F")
        for a in (1, 2):
            e = up["entries"][str(a)]
            self.assertEqual(e["reports"], 50)
            self.assertEqual(e["last"], [1 + 48 * 4, a * 100, ALT_UNITS])
            self.assertEqual(e["track"], [[1 + 8 * k, a * 100, ALT_UNITS] for k in range(23, -1, -1)])

    def test_a_pool_that_runs_out_and_a_document_that_fills_up(self):
        rc, sent, up = self.upload(aircraft=60, steps=2000, step_units=10)
        self.assertEqual(rc, 0)
        self.assertEqual(sent["pool_used"], POOL)
        self.assertGreater(up["bytes"], MAX_DOCUMENT - 5 - 13)
        entries = up["entries"]
        self.assertLess(len(entries), 60)
        self.assertEqual(len(entries), up["count"])
        for key, e in entries.items():
            self.assertEqual(e["reports"], 2000)
            self.assertEqual(e, {k: sent["entries"][key][k] for k in ("reports", "last", "track")})
            self.assertEqual(e["last"][0], 1 + 1999 * 10)
        # Whole entries hold every stored position; only the last one is cut.
        keys = sorted(entries, key=int)
        for key in keys[:-1]:
            self.assertEqual(len(entries[key]["track"]), sent["entries"][key]["stored_in_pool"])
        self.assertLess(len(entries[keys[-1]]["track"]), sent["entries"][keys[-1]]["stored_in_pool"])

    def test_records_without_a_fresh_position_are_left_out(self):
        # Two Mode S-only aircraft (no position, 0/0 in their records) and
        # a last record per moving aircraft whose position aged out.
        rc, sent, up = self.upload(aircraft=2, steps=5, step_units=10, without_position=2, aged_out=1)
        self.assertEqual(rc, 0)
        entries = up["entries"]
        self.assertEqual(sorted(entries, key=int), ["1", "2"])
        self.assertEqual(up["count"], 2)
        for a in (1, 2):
            e = entries[str(a)]
            self.assertEqual(e["reports"], 5)
            # The last fresh position, not the stale one of the aged record.
            self.assertEqual(e["last"], [1 + 4 * 10, a * 100, ALT_UNITS])
            for p in [e["last"]] + e["track"]:
                self.assertNotEqual(p[:2], [0, 0])

    def test_refusals_are_not_delivered(self):
        for answer in ("error", "status", "close"):
            with self.subTest(answer=answer):
                rc, sent, up = self.upload(answers=(answer,), aircraft=1, steps=3)
                self.assertEqual(rc, 1)
                self.assertFalse(sent["delivered"])
                if answer == "error":
                    self.assertEqual(self.log_lines, ["[stats][e]ERROR invalid data"])
                if answer == "status":
                    self.assertEqual(self.log_lines, ["[stats][e]upload refused by 127.0.0.1"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
