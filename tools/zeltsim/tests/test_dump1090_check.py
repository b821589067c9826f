#!/usr/bin/env python3
"""Independent check of the generator: its live Beast stream, fed into
Debian's dump1090-mutability, must give the aircraft the ground truth says:
positions within 0.01 degree, the same callsigns and squawks.

Fails when dump1090-mutability is not installed (make deps installs it).
Everything runs on 127.0.0.1 with ports picked at run time; both processes
are cleaned up.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

STATION = (52.3, 4.76)
DURATION = 20          # simulated (and wall) seconds of traffic
RECENT = 6.0           # seconds of truth a reported position may lag behind
POS_TOLERANCE = 0.01   # degrees
ALT_TOLERANCE = 300    # feet, for aircraft climbing between reports


def zeltsim_binary():
    env = os.environ.get("ZELTSIM")
    if env:
        return env
    return os.path.join(os.environ.get("ZF_BINARY_DIR", "build"), "zeltsim")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def main():
    dump1090 = shutil.which("dump1090-mutability")
    if not dump1090:
        print("FAIL: dump1090-mutability is not installed (make deps installs it)")
        return 1
    sim = zeltsim_binary()
    if not os.access(sim, os.X_OK):
        print(f"FAIL: zeltsim binary not found at {sim}")
        return 1

    work = tempfile.mkdtemp(prefix="zeltsim-dump1090-")
    json_dir = os.path.join(work, "json")
    os.mkdir(json_dir)
    truth_path = os.path.join(work, "truth.json")
    bi_port = free_port()
    dump = None
    failures = []
    try:
        dump = subprocess.Popen(
            [dump1090, "--net-only", "--net-bind-address", "127.0.0.1",
             "--net-bi-port", str(bi_port), "--net-ri-port", "0", "--net-ro-port", "0",
             "--net-sbs-port", "0", "--net-bo-port", "0", "--net-http-port", "0",
             "--write-json", json_dir, "--write-json-every", "1",
             "--lat", str(STATION[0]), "--lon", str(STATION[1]), "--quiet"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(bi_port, 15):
            print("FAIL: dump1090-mutability did not open its Beast input port")
            return 1

        start = time.time()
        run = subprocess.run(
            [sim, "--aircraft", "24", "--seed", "7", "--duration", str(DURATION),
             "--lat", str(STATION[0]), "--lon", str(STATION[1]),
             "--ground-fraction", "0.25", "--nonicao-fraction", "0.12",
             "--start-time", str(int(start)), "--range", "120",
             "--beast-connect", f"127.0.0.1:{bi_port}", "--truth", truth_path, "--quiet"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DURATION + 30)
        if run.returncode != 0:
            print(f"FAIL: zeltsim exited {run.returncode}: {run.stderr}")
            return 1
        time.sleep(2.5)  # let dump1090 write aircraft.json once more
        with open(os.path.join(json_dir, "aircraft.json")) as f:
            seen = json.load(f)["aircraft"]
    finally:
        stop(dump)

    truth = {}
    with open(truth_path) as f:
        for line in f:
            rec = json.loads(line)
            truth.setdefault(rec["addr"].lower(), []).append(rec)
    end_t = max(r["t"] for recs in truth.values() for r in recs)

    positions = callsigns = squawks = 0
    for ac in seen:
        hexid = ac["hex"].lstrip("~").lower()
        recs = truth.get(hexid)
        if recs is None:
            failures.append(f"{ac['hex']}: not in the ground truth")
            continue
        last = recs[-1]
        if ac["hex"].startswith("~") and last["df"] != 18:
            failures.append(f"{ac['hex']}: shown as non-ICAO but sent DF {last['df']}")
        if "flight" in ac and ac["flight"].strip():
            callsigns += 1
            if ac["flight"].strip() != (last["callsign"] or ""):
                failures.append(f"{hexid}: callsign {ac['flight'].strip()!r}, truth {last['callsign']!r}")
        if "squawk" in ac:
            squawks += 1
            if ac["squawk"] != last["squawk"]:
                failures.append(f"{hexid}: squawk {ac['squawk']}, truth {last['squawk']}")
        recent = [r for r in recs if r["t"] >= end_t - RECENT]
        if "lat" in ac and recent:
            positions += 1
            err = min(max(abs(ac["lat"] - r["lat"]), abs(ac["lon"] - r["lon"])) for r in recent)
            if err >= POS_TOLERANCE:
                failures.append(f"{hexid}: position {ac['lat']:.5f},{ac['lon']:.5f} is {err:.4f} deg off the truth")
        alt = ac.get("altitude")
        if alt is not None and recent:
            if alt == "ground":
                if not any(r["ground"] for r in recent):
                    failures.append(f"{hexid}: on the ground in dump1090, airborne in the truth")
            else:
                err = min(abs(alt - r["alt"]) for r in recent if not r["ground"]) if any(
                    not r["ground"] for r in recent) else None
                if err is None or err > ALT_TOLERANCE:
                    failures.append(f"{hexid}: altitude {alt} ft does not match the truth")

    aircraft = len(truth)
    print(f"dump1090-mutability saw {len(seen)} of {aircraft} aircraft: "
          f"{positions} positions, {callsigns} callsigns, {squawks} squawks checked")
    ground_seen = sum(1 for ac in seen if ac.get("altitude") == "ground" and "lat" in ac)
    non_icao_seen = sum(1 for ac in seen if ac["hex"].startswith("~") and "lat" in ac)
    print(f"surface positions: {ground_seen}, non-ICAO positions: {non_icao_seen}")
    if len(seen) < aircraft * 0.9:
        failures.append(f"only {len(seen)} of {aircraft} aircraft were seen")
    if positions < aircraft * 0.8:
        failures.append(f"only {positions} of {aircraft} aircraft got a position")
    if squawks < aircraft * 0.5:
        failures.append(f"only {squawks} aircraft got a squawk")
    if ground_seen == 0:
        failures.append("no surface position was decoded")
    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
