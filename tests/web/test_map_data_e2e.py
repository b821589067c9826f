"""The aircraft list for map pages and /metrics, over the real web interface
of a station reading the traffic generator:

  - /data/aircraft.json and /data/receiver.json answer in the common layout
    (valid JSON, the generator's aircraft, "now" moving every second), never
    cached; without a web password the receiver position is rounded to 2
    decimals, behind the password it is exact and every path asks for it;
  - json-dir holds the same two files, rewritten every second by replacing
    them (mode 0644), and a file of the home directory that changes is
    served in its new version (json-dir inside the home directory included);
  - /metrics passes `promtool check metrics` (which does fail a broken text)
    and counts the Beast output's clients.

Fails when promtool (Debian's prometheus package) is missing."""

import base64
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
POSITION = ("52.345678", "4.876543")
PASSWORD = "s3cret-pw"


def fetch(st, path, password=None):
    """(status, headers, body); status 0 while the station does not answer."""
    headers = {}
    if password:
        headers["Authorization"] = "Basic " + base64.b64encode(b"owner:" + password.encode()).decode()
    try:
        return st.fetch(path, headers)
    except OSError:
        return 0, {}, b""


def promtool(text):
    return subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=60)


def station(work, port, sim_port, extra=()):
    config = [("zeltkey", ws.KEY), ("receiver", "beast-tcp"), ("host", "127.0.0.1:%d" % sim_port),
              ("receiver-lat", POSITION[0]), ("receiver-lon", POSITION[1])]
    st = ws.WebStation(work, port, config, extra=list(extra))
    return st


def main():
    check(shutil.which("promtool") is not None, "promtool is installed (make deps installs prometheus)")
    check(os.access(SIM, os.X_OK), "the traffic generator is built")
    bad = promtool(b"# TYPE broken counter\nbroken{ 1\n")
    check(bad.returncode != 0, "promtool fails a broken exposition text")

    work = tempfile.mkdtemp(prefix="zf_map_data_")
    home = os.path.join(work, "home")
    json_dir = os.path.join(home, "data-files")
    os.makedirs(json_dir)
    with open(os.path.join(home, "page.html"), "w") as f:
        f.write("first version")
    sim, line = zfpeers.start_process([SIM, "--beast-listen", "0", "--aircraft", "20", "--seed", "9",
                                       "--lat", POSITION[0][:4], "--lon", POSITION[1][:4]],
                                      ready=r"listening on 127\.0\.0\.1:\d+", stderr=subprocess.STDOUT)
    sim_port = int(re.search(r":(\d+)", line).group(1))
    port, beast_port = zfpeers.free_port(), zfpeers.free_port()
    st = station(work, port, sim_port, ["--json-dir=" + json_dir, "--httpd-home=" + home,
                                        "--beast-out=yes", "--beast-out-port=%d" % beast_port])
    try:
        check(st.wait_listening(), "the web interface answers", st)
        listener = socket.create_connection(("127.0.0.1", beast_port), timeout=5)

        wanted = ("hex", "type", "flight", "alt_baro", "gs", "track", "squawk", "category", "lat", "lon",
                  "seen_pos", "nic", "messages", "seen", "rssi", "mlat", "tisb")

        def aircraft():
            # Callsigns and squawks come a few seconds after the first frames.
            status, headers, body = fetch(st, "/data/aircraft.json")
            doc = json.loads(body) if status == 200 else {}
            keys = set().union(*[set(ac) for ac in doc.get("aircraft", [])])
            return doc if len(doc.get("aircraft", [])) >= 10 and all(k in keys for k in wanted) else None

        doc = zfpeers.wait_until(aircraft, ws.WAIT)
        check(doc, "/data/aircraft.json lists the generator's aircraft, with every field", st)
        status, headers, body = fetch(st, "/data/aircraft.json")
        check(headers.get("Content-Type") == "application/json" and "no-store" in headers.get("Cache-Control", "")
              and "ETag" not in headers and "Last-Modified" not in headers,
              "/data/aircraft.json is JSON and never cached (%s)" % headers)
        later = json.loads(body)
        check(isinstance(later["now"], (int, float)) and isinstance(later["messages"], int) and later["messages"] > 0,
              "now and messages are numbers")
        keys, wrong = set(), []
        for ac in later["aircraft"]:
            keys |= set(ac)
            if not (re.fullmatch(r"~?[0-9a-f]{6}", ac["hex"]) and isinstance(ac["messages"], int)
                    and isinstance(ac["seen"], (int, float)) and ac["mlat"] == [] and isinstance(ac["tisb"], list)
                    and len(ac.get("flight", "12345678")) == 8
                    and (ac.get("alt_baro", 0) == "ground" or isinstance(ac.get("alt_baro", 0), int))
                    and re.fullmatch(r"[0-7]{4}", ac.get("squawk", "7000"))):
                wrong.append(ac)
        check(not wrong, "every aircraft: hex, messages, seen, mlat, tisb; 8-character flight; alt_baro a number or "
              "\"ground\"; squawk of 4 octal digits (wrong: %s)" % wrong[:2])
        print("fields seen:", sorted(keys))
        keys |= set().union(*[set(ac) for ac in doc["aircraft"]])
        check(all(k in keys for k in wanted), "some aircraft has each of %s" % ", ".join(wanted))
        time.sleep(1.5)
        check(json.loads(fetch(st, "/data/aircraft.json")[2])["now"] > later["now"], "now moves on every second")

        status, headers, body = fetch(st, "/data/receiver.json")
        rec = json.loads(body)
        check(rec.get("refresh") == 1000 and rec.get("history") == 0 and rec.get("version", "").startswith("zeltfeed"),
              "receiver.json: version, refresh and history (%s)" % rec)
        check(rec.get("lat") == 52.35 and rec.get("lon") == 4.88 and b"52.35," in body,
              "without a web password the receiver position is rounded to 2 decimals (%s)" % body)

        # json-dir: the same files, replaced every second, readable by others.
        paths = [os.path.join(json_dir, n) for n in ("aircraft.json", "receiver.json")]
        check(all(os.path.exists(p) for p in paths), "json-dir holds aircraft.json and receiver.json")
        check(all(stat.S_IMODE(os.stat(p).st_mode) == 0o644 for p in paths), "both files have mode 0644")
        first = os.stat(paths[0])
        check(zfpeers.wait_until(lambda: os.stat(paths[0]).st_ino != first.st_ino, 5),
              "aircraft.json is replaced (a new file) within seconds")
        with open(paths[0]) as f:
            check(len(json.load(f)["aircraft"]) >= 10, "the json-dir copy lists the aircraft")
        with open(paths[1]) as f:
            check(json.load(f).get("lat") == 52.35, "the json-dir receiver.json is rounded the same way")

        # Files of the home directory are served fresh.
        check(fetch(st, "/page.html")[2] == b"first version", "a home file is served")
        with open(os.path.join(home, "page.html"), "w") as f:
            f.write("second version, longer")
        check(fetch(st, "/page.html")[2] == b"second version, longer", "a changed home file is served anew")
        a = json.loads(fetch(st, "/data-files/aircraft.json")[2])
        time.sleep(1.5)
        b = json.loads(fetch(st, "/data-files/aircraft.json")[2])
        check(b["now"] > a["now"], "json-dir inside the home directory is served fresh (%s, then %s)"
              % (a["now"], b["now"]))

        status, _, metrics = fetch(st, "/metrics")
        result = promtool(metrics)
        check(status == 200 and result.returncode == 0, "promtool check metrics passes /metrics (%s%s)"
              % (result.stdout.decode(), result.stderr.decode()))
        check(b"zeltfeed_beast_out_clients 1\n" in metrics and b"zeltfeed_beast_out_frames_total " in metrics,
              "/metrics counts the Beast output's client and frames")
        listener.close()
    finally:
        status = st.stop()
    check(status == 0, "the station stops with status 0")

    # Behind the password: the exact position, and nothing without it. The
    # receiver stays silent (nothing listens at its port): the list still
    # follows the clock every second.
    port = zfpeers.free_port()
    st = station(work, port, zfstation.CLOSED_PORT, ["--httpd-password=" + PASSWORD])
    try:
        check(zfpeers.wait_until(lambda: fetch(st, "/data/receiver.json")[0] == 401, ws.WAIT),
              "behind a password /data/receiver.json asks for it", st)
        check(fetch(st, "/data/aircraft.json")[0] == 401, "and so does /data/aircraft.json")

        def exact():
            status, _, body = fetch(st, "/data/receiver.json", PASSWORD)
            return status == 200 and "lat" in json.loads(body) and json.loads(body)
        rec = zfpeers.wait_until(exact, ws.WAIT)
        check(rec and abs(rec["lat"] - float(POSITION[0])) < 1e-4 and abs(rec["lon"] - float(POSITION[1])) < 1e-4,
              "with the password the receiver position is exact (%s)" % rec)
        status, _, metrics = fetch(st, "/metrics", PASSWORD)
        check(status == 200 and promtool(metrics).returncode == 0, "promtool passes /metrics without a Beast output")
        stamps = []
        for _ in range(4):
            stamps.append(json.loads(fetch(st, "/data/aircraft.json", PASSWORD)[2])["now"])
            time.sleep(1.1)
        check(all(b > a for a, b in zip(stamps, stamps[1:])) and stamps[-1] - stamps[0] < 5,
              "with a silent receiver the list is still rewritten every second (now: %s)" % stamps)
    finally:
        st.stop()
        zfpeers.stop_process(sim)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
