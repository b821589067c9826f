"""tar1090, the map page most owners run on top of their decoder, on the
station's data: its html/ folder (tests/web/tar1090, the files the page
loads) is served from 127.0.0.1 with its data/ folder pointing at the
station's web interface (/data/aircraft.json, /data/receiver.json), as a
web server in front of a decoder would. Debian's Chromium opens it; the
page's aircraft table must list the aircraft the station tracks from the
traffic generator, and no request may leave 127.0.0.1 (map tiles are
refused). The screenshot goes to <build>/tar1090-artefacts/tar1090.png."""

import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
TAR1090 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tar1090", "tar1090-html-9508b4e.tar.xz")
SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
ARTEFACTS = os.path.join(zfpeers.binary_dir(), "tar1090-artefacts")
POSITION = ("52.3", "4.76")
AIRCRAFT = 15


def map_page_server(html_dir, station_port):
    """Static files from html_dir; data/... is fetched from the station."""

    class Handler(ws.QuietHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=html_dir, **kw)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if not path.startswith("/data/"):
                return super().do_GET()
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (station_port, path), timeout=10) as r:
                    status, body, kind = r.status, r.read(), r.headers.get("Content-Type", "")
            except urllib.error.HTTPError as e:
                status, body, kind = e.code, b"", "text/plain"
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

    return ws.local_http_server(Handler)


def main():
    for need, what in [(ws.CHROMIUM, "Debian's chromium"), (ws.PLAYWRIGHT, "playwright-core in tests/web/node_modules"),
                       (SIM, "the traffic generator"), (TAR1090, "tar1090's html files")]:
        check(os.path.exists(need), what + " is there")
    shutil.rmtree(ARTEFACTS, ignore_errors=True)
    os.makedirs(ARTEFACTS)
    work = tempfile.mkdtemp(prefix="zf_tar1090_")
    html = os.path.join(work, "html")
    with tarfile.open(TAR1090) as t:
        if hasattr(tarfile, "data_filter"):
            t.extractall(html, filter="data")
        else:
            # Debian 12's Python 3.11.2 has no extraction filters yet: only
            # plain files and folders inside html/ are taken.
            members = t.getmembers()
            check(all((m.isfile() or m.isdir()) and not os.path.isabs(m.name) and ".." not in m.name.split("/")
                      for m in members), "the archive holds only plain files and folders inside it")
            t.extractall(html, members=members)
    check(os.path.exists(os.path.join(html, "index.html")), "tar1090 unpacked")

    sim, line = zfpeers.start_process([SIM, "--beast-listen", "0", "--aircraft", str(AIRCRAFT), "--seed", "17",
                                       "--lat", POSITION[0], "--lon", POSITION[1]],
                                      ready=r"listening on 127\.0\.0\.1:\d+", stderr=subprocess.STDOUT)
    sim_port = int(re.search(r":(\d+)", line).group(1))
    port = zfpeers.free_port()
    config = [("zeltkey", ws.KEY), ("receiver", "beast-tcp"), ("host", "127.0.0.1:%d" % sim_port),
              ("receiver-lat", POSITION[0]), ("receiver-lon", POSITION[1])]
    st = ws.WebStation(work, port, config)
    pages = map_page_server(html, port)
    try:
        check(st.wait_listening(), "the web interface answers", st)

        def tracked():
            doc = json.loads(st.fetch("/data/aircraft.json")[2] or b"{}")
            with_pos = [ac["hex"] for ac in doc.get("aircraft", []) if "lat" in ac]
            return with_pos if len(with_pos) >= AIRCRAFT * 0.8 else None
        with_pos = zfpeers.wait_until(tracked, ws.WAIT)
        check(with_pos, "the station tracks the generator's aircraft with positions (%s)" % with_pos, st)

        base = "http://127.0.0.1:%d" % pages.server_address[1]
        out = ws.browser("tar1090", base, ARTEFACTS, rows=len(with_pos))
        doc = json.loads(st.fetch("/data/aircraft.json")[2])
        station = {ac["hex"].lstrip("~").lower() for ac in doc["aircraft"]}
        shown = {h.lstrip("~").lower() for h in out["hexes"] if h}
        print("tar1090 table: %d rows; station: %d aircraft, %d with positions; refused %d outside requests"
              % (len(shown), len(station), len(with_pos), len(out["refused"])))
        missing = {h.lstrip("~").lower() for h in with_pos} - shown
        check(not missing, "tar1090's table lists every aircraft with a position (missing %s)" % sorted(missing))
        check(shown <= station, "every row is an aircraft of the station (others: %s)" % sorted(shown - station))
        flights = {ac["hex"].lstrip("~").lower(): ac.get("flight", "").strip() for ac in doc["aircraft"]}
        shown_calls = {h.lstrip("~").lower(): c for h, c in out["callsigns"].items() if c}
        print("callsigns in the table:", shown_calls)
        wrong = {h: c for h, c in shown_calls.items() if flights.get(h) != c}
        check(shown_calls and not wrong, "the table's callsigns are the station's (%d; differing %s)"
              % (len(shown_calls), wrong))
        local = [u for u in out["requests"] if not u.startswith(base + "/") and not u.startswith("data:")]
        check(all(u in out["refused"] for u in local), "nothing left 127.0.0.1 (%d refused)" % len(out["refused"]))
        check(any(u.startswith(base + "/data/aircraft.json") for u in out["requests"])
              and any(u.startswith(base + "/data/receiver.json") for u in out["requests"]),
              "the page read the station's aircraft.json and receiver.json")
        check(os.path.getsize(os.path.join(ARTEFACTS, "tar1090.png")) > 10000, "screenshot kept: "
              + os.path.join(ARTEFACTS, "tar1090.png"))
    finally:
        pages.shutdown()
        st.stop()
        zfpeers.stop_process(sim)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
