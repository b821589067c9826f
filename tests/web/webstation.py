"""A station with its web interface on for the web end-to-end tests: every
file in a work directory, every service host and NTP host on 127.0.0.1, the
sharing key in the configuration file (so a save has a key to keep), and
raw HTTP helpers that send requests byte for byte. Standard library only."""

import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tools", "peers"))
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

KEY = zfstation.TEST_KEY
SLOW = zfstation.SANITIZED
WAIT = 60 if SLOW else 30
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_SCRIPT = os.path.join(HERE, "browser_check.js")
PLAYWRIGHT = os.path.join(HERE, "node_modules", "playwright-core")
CHROMIUM = "/usr/bin/chromium"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    """A request handler that logs nothing."""

    def log_message(self, *a):
        pass


def local_http_server(handler):
    """A threading HTTP server on 127.0.0.1 (a port of its own) with the
    handler class, running until its shutdown()."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browser(phase, base, artefacts, **args):
    """Runs phases of browser_check.js (comma-separated) in Debian's Chromium
    against base; screenshots go to artefacts. The phase's result, after a
    check that it ran."""
    args.update(base=base, artefacts=artefacts, chromium=CHROMIUM, slow=SLOW)
    p = subprocess.run(["node", NODE_SCRIPT, phase, json.dumps(args)], capture_output=True, text=True,
                       timeout=600)
    try:
        out = json.loads(p.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        out = {"error": "no result: " + p.stdout[-2000:] + p.stderr[-2000:]}
    zfstation.check(p.returncode == 0 and "error" not in out,
                    "browser phase %s ran (%s)" % (phase, out.get("error", "ok")))
    return out


class WebStation(zfstation.Station):
    """The real binary with the web interface on `port`; config holds the
    configuration file's lines (key, value)."""

    def __init__(self, workdir, port, config=(), extra=(), ntp_port=None, write_config=True, config_path=None,
                 user=None, binary=None):
        self.workdir, self.port = workdir, port
        self.config_path = config_path or os.path.join(workdir, "zeltfeed.ini")
        if write_config:
            with open(self.config_path, "w") as f:
                for k, v in config:
                    f.write('%s="%s"\r\n' % (k, v))
        # An option given in extra replaces the local default.
        given = {a.split("=", 1)[0] for a in extra}
        args = [a for a in zfstation.local_options(workdir, ntp_port)
                if not a.startswith("--httpd=") and not a.startswith("--zeltkey=")
                and not a.startswith("--config-file=") and a.split("=", 1)[0] not in given]
        args += ["--config-file=" + self.config_path, "--httpd=yes", "--httpd-port=%d" % port]
        self._argv = [binary or zfstation.BIN] + args + list(extra)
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


def raw(port, data, quiet=4.0, source=None):
    """Sends data as it is and returns everything until the server closes
    (or says nothing more for `quiet` seconds); from the local address
    `source` when given."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5,
                                 source_address=(source, 0) if source else None)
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
