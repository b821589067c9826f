#!/usr/bin/env python3
"""The packet link against the fake service, through the probe program:
login over UDP and TCP, refusals, the UDP switch, sync, time, aircraft
packets, legacy and foreign datagrams, malformed headers. The same fake
service later serves the feed tests of the whole station."""

import json
import os
import subprocess
import sys
import unittest

SOURCE = os.environ.get("ZF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "peers"))

import zfpeers  # noqa: E402
from fake_service import FakeService, PT_AC, PT_AC_EXT, PT_LOGIN, PT_LOGIN_EXT, PT_LOGIN_UDP, PT_SYNC, PT_UDP_SWITCH  # noqa: E402

PROBE = os.path.join(zfpeers.binary_dir(), "tools", "peers", "zf_packet_probe")
# Generous: the sanitizer build is slower, and a fallback waits for replies.
PROBE_TIMEOUT = 120


def probe(port, *steps):
    out = subprocess.run([PROBE, "127.0.0.1", str(port)] + list(steps), capture_output=True, text=True,
                         timeout=PROBE_TIMEOUT, stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise AssertionError("probe failed: %s" % out.stderr)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


class FakeServiceTest(unittest.TestCase):
    def service(self, **script):
        svc = FakeService(script).start()
        self.addCleanup(svc.stop)
        return svc

    def packets(self, svc, ptype=None):
        return [e for e in svc.events("packet") if ptype is None or e["type"] == ptype]

    def test_udp_login_sync_and_aircraft(self):
        svc = self.service(session=0xBEEF, sync_counts=[7, 9])
        login, sync, ac1, ac2 = probe(svc.port, "login", "sync", "ac:3", "ac-ext:2")
        self.assertEqual(login["result"], 0)
        self.assertTrue(login["udp"])
        self.assertEqual(login["session"], 0xBEEF)
        self.assertEqual((sync["result"], sync["a"], sync["b"]), (1, 7, 9))
        self.assertEqual((ac1["result"], ac2["result"]), (1, 1))
        logins = self.packets(svc, PT_LOGIN_UDP)
        self.assertEqual(len(logins), 1)
        self.assertEqual(logins[0]["flags"], 0x80)
        self.assertEqual(logins[0]["text"], "probe:da39a3ee5e6b4b0d3255bfef95601890afd80709:250")
        self.assertEqual(logins[0]["session"], 0)
        self.assertTrue(svc.wait_for(lambda e: e.get("type") == PT_AC_EXT, 5))
        data = [e for e in self.packets(svc) if e["type"] in (PT_AC, PT_AC_EXT)]
        self.assertEqual([e["flags"] for e in data], [1, 2])
        self.assertEqual([e["count"] for e in data], [3, 2])
        self.assertEqual(data[0]["length"], 4 + 3 * 32)
        self.assertEqual(data[1]["length"], 4 + 2 * 64)
        self.assertTrue(all(e["session"] == 0xBEEF and e["proto"] == "udp" and e["reserved"] == 0 for e in data))
        self.assertEqual(data[0]["seconds"], ac1["seconds"] | ((ac1["ms"] >> 9) & 1))
        syncs = self.packets(svc, PT_SYNC)
        self.assertEqual(syncs[0]["payload_hex"], "0000000000000000")
        self.assertEqual(svc.events("connect"), [])

    def test_udp_login_without_wait_notice_falls_back_to_tcp(self):
        for hello_flags, login_type in ((1, PT_LOGIN_EXT), (0, PT_LOGIN)):
            with self.subTest(hello_flags=hello_flags):
                svc = self.service(udp_login="no-wait", hello_flags=hello_flags, session=42)
                (login,) = probe(svc.port, "login")
                self.assertEqual(login["result"], 0)
                self.assertFalse(login["udp"])
                self.assertEqual(login["session"], 42)
                types = [e["type"] for e in self.packets(svc)]
                self.assertEqual(types, [PT_LOGIN_UDP, login_type])
                self.assertEqual(len(svc.events("connect")), 1)

    def test_refusals(self):
        cases = [(-3, "Station disabled", -100), (-4, "", -100), (-7, "Bad key", -7)]
        for code, text, expected in cases:
            with self.subTest(code=code):
                svc = self.service(login_status=code, login_text=text)
                (login,) = probe(svc.port, "login-tcp")
                self.assertEqual(login["result"], expected)
                self.assertEqual(login["message"], text or "Could not connect!")
                self.assertEqual(svc.events("logged_in"), [])
                svc = self.service(login_status=code, login_text=text)
                (login,) = probe(svc.port, "login")
                self.assertEqual(login["result"], expected, "over UDP")
                self.assertEqual(svc.events("connect"), [], "a UDP refusal does not try TCP")

    def test_udp_switch(self):
        other = zfpeers.free_tcp_udp_port()
        cases = [
            ({"udp_switch": "grant"}, 0, True, None),
            ({"udp_switch": "grant", "udp_switch_port": 70000}, 0, True, None),
            ({"udp_switch": "deny"}, 0, False, None),
            ({"udp_switch": "garbage"}, -1, False, None),
            ({"udp_switch": "grant", "udp_switch_port": other}, 0, True, other),
        ]
        for script, result, udp, port in cases:
            with self.subTest(script=script):
                svc = self.service(**script)
                steps = ["login-tcp", "switch"] + (["sync"] if port is None else [])
                out = probe(svc.port, *steps)
                self.assertEqual(out[0]["result"], 0)
                self.assertEqual(out[1]["result"], result)
                self.assertEqual(out[1]["udp"], udp)
                if udp:
                    self.assertEqual(out[1]["peer_port"], port or svc.port)
                if len(out) > 2:
                    self.assertEqual(out[2]["result"], 1)
                switch = self.packets(svc, PT_UDP_SWITCH)
                self.assertEqual(len(switch), 1)
                self.assertEqual((switch[0]["flags"], switch[0]["payload_hex"]), (2, "01"))
                if udp and port is None:
                    sync = self.packets(svc, PT_SYNC)
                    self.assertEqual(sync[0]["proto"], "udp")
                    self.assertEqual(sync[0]["session"], 0x1234)

    def test_sync_answers(self):
        # A packet that is no answer is passed over; the refusal after it answers.
        for mode, expected in (("reply", 1), ("status", 1), ("stray-then-refuse", -1000), ("close", -1)):
            with self.subTest(mode=mode):
                svc = self.service(sync=mode)
                login, sync = probe(svc.port, "login-tcp", "sync")
                self.assertEqual(sync["result"], expected)

    def test_time_exchange(self):
        svc = self.service(time_offset_us=5250000)
        (t,) = probe(svc.port, "time")
        self.assertEqual(t["result"], 0)
        # Loose: a loaded machine delays the answer; the offset itself is exact.
        self.assertLess(abs(t["offset_us"] - 5250000), 2000000)
        svc = self.service(time="wrong-type")
        (t,) = probe(svc.port, "time")
        self.assertEqual(t["result"], -1)

    def test_legacy_and_foreign_datagrams(self):
        svc = self.service(after_login=[
            {"sleep": 0.2},
            {"foreign": 0, "payload_hex": "00000000"},
            {"legacy": 26, "word": 0x12345678, "payload_hex": "0102"},
        ])
        login, foreign, legacy = probe(svc.port, "login", "recv:5", "recv:5")
        self.assertEqual(login["result"], 0)
        self.assertEqual(foreign["result"], -4)
        self.assertEqual(legacy["result"], 14)
        self.assertEqual((legacy["type"], legacy["reserved"], legacy["length"]), (36, 0x5678, 2))

    def test_malformed_headers(self):
        cases = [("type-74", -1), ("length-1401", -1), ("bad-magic", -2)]
        for kind, expected in cases:
            with self.subTest(kind=kind, proto="tcp"):
                svc = self.service(after_login=[{"malformed": kind}])
                login, got, again = probe(svc.port, "login-tcp", "recv:5", "recv:1")
                self.assertEqual(got["result"], expected)
                self.assertEqual(again["result"], -1, "the stream is spent")
        for kind, expected in (("length-mismatch", -3), ("short", -1), ("type-74", -1), ("bad-magic", -2)):
            with self.subTest(kind=kind, proto="udp"):
                svc = self.service(after_login=[{"malformed": kind}, {"send": 0, "payload_hex": "05000000"}])
                login, got, good = probe(svc.port, "login", "recv:5", "recv:5")
                self.assertEqual(got["result"], expected)
                self.assertEqual(good["result"], 16, "a bad datagram leaves the link usable")

    def test_peer_closing_mid_packet(self):
        for cut in (3, 12, 30):
            with self.subTest(cut=cut):
                svc = self.service(after_login=[{"partial": cut}])
                login, got = probe(svc.port, "login-tcp", "recv:5")
                self.assertEqual(got["result"], -1)

    def test_program_form_logs_json_lines(self):
        log = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zf-fake-service-%d.jsonl" % os.getpid())
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        proc, line = zfpeers.start_process(
            [sys.executable, os.path.join(SOURCE, "tools", "peers", "fake_service.py"), "--log", log,
             "--set", "hello_flags=1", "--set", "session=77", "--lifetime", "60"],
            ready=r'"event": "ready"')
        try:
            port = json.loads(line)["port"]
            (login,) = probe(port, "login-tcp")
            self.assertEqual((login["result"], login["session"]), (0, 77))
            self.assertTrue(zfpeers.wait_until(
                lambda: any(e.get("type") == PT_LOGIN_EXT for e in zfpeers.read_jsonl(log)), 10))
        finally:
            self.assertEqual(zfpeers.stop_process(proc), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
