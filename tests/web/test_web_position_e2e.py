"""Without a web password no answer of the real station carries its
position with more than two decimals: every page, script and JSON it
serves, the status keys (with the GPS receiver's status line), the
aircraft files and its log file (which holds the feed configuration's
summary). The position is known precisely from three sources at once: the
configuration (receiver-lat/-lon), the feed configuration and a GPS
receiver. With a password the owner sees it in full.

Standard library only; everything on 127.0.0.1."""

import base64
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from fake_gps import FakeGps  # noqa: E402
from fake_service import FakeConfigService, config_answer  # noqa: E402

check = zfstation.check
LAT, LON = "52.312345", "4.765432"
# Any third decimal of either coordinate (rounded or cut).
PRECISE = re.compile(rb"52[.,]31[0-9]|4[.,]76[0-9]|4[.,]77[0-9]")
PASSWORD = "Owner-Password-9"
PATHS = ["/", "/index.html", "/settings.html", "/tracked.html", "/restart.html", "/shutdown.html",
         "/config.json", "/monitor.json", "/monitor.txt", "/rate.json", "/metrics", "/flights.json", "/flights.js",
         "/zelt-common.js", "/zelt-status.js", "/zelt-settings.js", "/zelt-tracked.js", "/zelt-restart.js",
         "/zelt-shutdown.js", "/zelt.css", "/json2", "/zflog.log"]


def fetch_all(st, headers=""):
    out = {}
    for path in PATHS:
        out[path] = ws.raw(st.port, ws.get(path, headers), quiet=3)
    return out


def main():
    work = tempfile.mkdtemp(prefix="zf_web_position_")
    ntp = zfstation.FakeNtp(work)
    gpses = []
    service = FakeConfigService([{"kind": "success", "body": config_answer(
        feed={"latitude": LAT, "longitude": LON})}]).start()
    os.environ["ZELTAUTHIP"] = "127.0.0.1"
    os.environ["ZELTAUTHPORT"] = str(service.port)
    stations = []
    try:
        for password in ("", PASSWORD):
            sub = os.path.join(work, "with-password" if password else "open")
            os.mkdir(sub)
            config = [("zeltkey", ws.KEY), ("receiver-lat", LAT), ("receiver-lon", LON)]
            gps = FakeGps(lat=float(LAT), lon=float(LON), alt=12.0, lag=2)
            if password:
                config.append(("httpd-password", password))
            st = ws.WebStation(sub, zfpeers.free_port(), config, ntp_port=ntp.port,
                               extra=["--system=rcd", "--43=tcp://127.0.0.1:9", "--gps-port=%d" % gps.port,
                                      "--log-base=" + os.path.join(sub, "zflog"), "--logmode=1"])
            stations.append(st)
            gpses.append(gps)
            # The position has arrived from all three sources.
            check(st.wait_for("[feed][c]Latitude: 52.3123", timeout=ws.WAIT), "the feed configuration is applied", st)
            monitor_file = os.path.join(sub, "monitor.txt")
            check(zfpeers.wait_until(lambda: b"Latitude: 52.3123" in open(monitor_file, "rb").read(), 60),
                  "the GPS status (in the status file) holds the precise position", st)
            headers = ""
            if password:
                headers = "Authorization: Basic %s\r\n" % base64.b64encode(b"owner:" + password.encode()).decode()
            answers = fetch_all(st, headers)
            check(all(ws.status_line(r) in ("HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found") for r in answers.values()),
                  "every path answers: " + ", ".join("%s %s" % (p, ws.status_line(r)[9:12]) for p, r in answers.items()))
            if not password:
                leaks = [p for p, r in answers.items() if PRECISE.search(r)]
                check(not leaks, "without a password no answer has a third decimal of the position (%s)" % leaks)
                check(b'"station":{"lat":52.31,"lon":4.77}' in answers["/config.json"],
                      "the configuration JSON gives the position to two decimals")
                check(re.search(rb"Latitude: 52\.31 +;Longitude: 4\.76 +;", answers["/monitor.json"]) is not None,
                      "the GPS status is cut to two decimals")
                check(re.search(rb"\[feed\]\[c\]Latitude: 52\.31 *\r?\n", answers["/zflog.log"]) is not None,
                      "the log's feed summary is cut to two decimals")
                check(len(answers["/zflog.log"].split(b"\r\n\r\n", 1)[1]) ==
                      int(re.search(rb"Content-Length: (\d+)", answers["/zflog.log"]).group(1)),
                      "the log file keeps its length")
            else:
                check(re.search(rb'"station":\{"lat":52\.3123\d\d,"lon":4\.7654\d\d\}', answers["/config.json"]),
                      "behind a password the owner sees the position in full")
                check(b"Latitude: 52.3123" in answers["/monitor.json"], "and the GPS status in full")
                check(not [p for p, r in answers.items() if password.encode() in r],
                      "no answer (configuration, status, log) shows the password")
    finally:
        for st in stations:
            st.stop()
        del os.environ["ZELTAUTHIP"], os.environ["ZELTAUTHPORT"]
        service.stop()
        for gps in gpses:
            gps.stop()
        ntp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
