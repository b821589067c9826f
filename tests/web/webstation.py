"""A station with its web interface on for the web end-to-end tests: every
file in a work directory, every service host and NTP host on 127.0.0.1, the
sharing key in the configuration file (so a save has a key to keep), and
raw HTTP helpers that send requests byte for byte. Standard library only."""

import http.client
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

KEY = zfstation.TEST_KEY
SLOW = zfstation.SANITIZED
WAIT = 60 if SLOW else 30


class WebStation(zfstation.Station):
    """The real binary with the web interface on `port`; config holds the
    configuration file's lines (key, value)."""

    def __init__(self, workdir, port, config=(), extra=(), ntp_port=None, write_config=True, config_path=None,
                 user=None):
        self.workdir, self.port = workdir, port
        self.config_path = config_path or os.path.join(workdir, "zeltfeed.ini")
        if write_config:
            with open(self.config_path, "w") as f:
                for k, v in config:
                    f.write('%s="%s"\r\n' % (k, v))
        args = [a for a in zfstation.local_options(workdir, ntp_port)
                if not a.startswith("--httpd=") and not a.startswith("--zeltkey=")
                and not a.startswith("--config-file=")]
        args += ["--config-file=" + self.config_path, "--httpd=yes", "--httpd-port=%d" % port]
        self._argv = [zfstation.BIN] + args + list(extra)
        self._launch(self._argv, workdir, user)

    def wait_listening(self, timeout=WAIT):
        return zfpeers.wait_until(lambda: self.answers(), timeout)

    def answers(self):
        try:
            return raw(self.port, get("/monitor.json"), quiet=2.0).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def fetch(self, path, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, dict(r.getheaders()), body

    def config_json(self):
        status, _, body = self.fetch("/config.json")
        assert status == 200, status
        return json.loads(body)

    def monitor(self):
        return json.loads(self.fetch("/monitor.json")[2])

    def config_lines(self):
        with open(self.config_path, "rb") as f:
            return f.read()


def get(target, headers=""):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, headers)).encode("latin-1")


def raw(port, data, quiet=4.0):
    """Sends data as it is and returns everything until the server closes
    (or says nothing more for `quiet` seconds)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(data)
        s.settimeout(quiet)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def status_line(response):
    return response.split(b"\r\n", 1)[0].decode("latin-1")
