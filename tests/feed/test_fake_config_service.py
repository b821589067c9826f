#!/usr/bin/env python3
"""The fake service's configuration side answers each scripted kind as
documented and logs every request, so the station's tests can rely on it."""

import json
import os
import socket
import sys
import time
import unittest

SOURCE = os.environ.get("ZF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "peers"))

from fake_service import FakeConfigService, config_answer  # noqa: E402


def fetch(port, target="/key.php?key=A%2BB&version=250", timeout=5.0):
    """The raw response bytes (until the server closes or the time-out)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(("GET %s HTTP/1.1\r\nHost: config.example\r\nConnection: close\r\n\r\n" % target).encode())
    data = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except socket.timeout:
        pass
    s.close()
    return data


def split(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def unchunk(body):
    out = b""
    while True:
        size_line, _, rest = body.partition(b"\r\n")
        n = int(size_line, 16)
        if n == 0:
            return out
        out += rest[:n]
        body = rest[n + 2:]


class FakeConfigServiceTest(unittest.TestCase):
    def serve(self, *answers):
        svc = FakeConfigService(list(answers)).start()
        self.addCleanup(svc.stop)
        return svc

    def test_answers_follow_the_script_and_the_last_repeats(self):
        svc = self.serve("success", {"kind": "error", "info": "Invalid key"})
        head, body = split(fetch(svc.port))
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        self.assertEqual(json.loads(body), json.loads(config_answer()))
        for _ in range(2):
            head, body = split(fetch(svc.port))
            self.assertEqual(json.loads(body), {"result": "error", "info": "Invalid key"})
        reqs = svc.requests()
        self.assertEqual(len(reqs), 3)
        self.assertEqual(reqs[0]["path"], "/key.php")
        self.assertEqual(reqs[0]["query"], {"key": "A+B", "version": "250"})
        self.assertEqual(reqs[0]["headers"]["Host"], "config.example")
        self.assertEqual([r["answer"] for r in reqs], ["success", "error", "error"])

    def test_framing_kinds(self):
        svc = self.serve({"kind": "chunked", "chunk": 5}, {"kind": "exact", "size": 8191},
                         {"kind": "oversized", "size": 9000}, "truncated", "malformed",
                         {"kind": "deep", "depth": 70}, {"kind": "slow", "piece": 100, "pause": 0.01})
        head, body = split(fetch(svc.port))
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertEqual(json.loads(unchunk(body)), json.loads(config_answer()))
        for size in (8191, 9000):
            head, body = split(fetch(svc.port))
            self.assertEqual(len(body), size)
            self.assertIn("Content-Length: %d" % size, head)
            json.loads(body)
        head, body = split(fetch(svc.port))
        length = int([h for h in head if h.startswith("Content-Length:")][0].split(":")[1])
        self.assertLess(len(body), length)
        head, body = split(fetch(svc.port))
        self.assertRaises(ValueError, json.loads, body)
        head, body = split(fetch(svc.port))
        self.assertTrue(body.count(b"[") == 70)
        head, body = split(fetch(svc.port))
        self.assertEqual(json.loads(body), json.loads(config_answer()))

    def test_broken_servers(self):
        svc = self.serve("garbage", "close", {"kind": "status", "status": "503 Service Unavailable"}, "stall")
        self.assertFalse(fetch(svc.port).startswith(b"HTTP/"))
        self.assertEqual(fetch(svc.port), b"")
        self.assertTrue(fetch(svc.port).startswith(b"HTTP/1.1 503 Service Unavailable\r\n"))
        t0 = time.monotonic()
        head, body = split(fetch(svc.port, timeout=0.5))
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)
        self.assertEqual(body, b'{"result": ')

    def test_other_paths_are_not_found(self):
        svc = self.serve("success")
        self.assertTrue(fetch(svc.port, "/other").startswith(b"HTTP/1.1 404 Not Found\r\n"))


if __name__ == "__main__":
    unittest.main()
