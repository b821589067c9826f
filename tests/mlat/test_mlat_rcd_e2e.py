"""MLAT on a Radarcape-style set-up, end to end: the real binary
(--system=rcd, --mlat=yes) reads a live Beast stream with GPS timestamps from
the generator, a TSIP GPS from fake_gps.py, its feed configuration (with the
"mlat" node) from the fake configuration service, and registers with
fake_mlat.py, which wants the even addresses of every seen report.

Checked: the registration (position from the GPS, alias from the
configuration), seen reports, and that only frames of wanted aircraft are
uploaded, in the server's layout, with the generator's timestamps: the
nanosecond field exactly, and the second of day less the one second the
station takes off a Radarcape's seconds (the UTC offset plus one).

Standard library only; everything on 127.0.0.1."""

import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ.get("ZF_SOURCE_DIR", "."), "tools", "peers"))
import zfpeers  # noqa: E402
from rcd_rig import RcdRig  # noqa: E402
from zfstation import check  # noqa: E402

SLOW = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")
WAIT = 60 if not SLOW else 120
# Enough uploaded frames matched to the truth to call it shown.
ENOUGH_MATCHES = 20
TRUTH_RESOLUTION_NS = 1000


def truth_key(t):
    """(second of day, nanoseconds) as the generator writes a UTC time."""
    day = math.floor(t / 86400.0) * 86400.0
    sod = t - day
    secs = int(sod)
    nanos = int(round((sod - secs) * 1e9))
    if nanos >= 1000000000:
        nanos -= 1000000000
        secs += 1
    return secs % 86400, nanos


def main():
    work = tempfile.mkdtemp(prefix="zf-mlat-rcd-")
    truth_path = os.path.join(work, "truth.jsonl")
    rig = RcdRig(work, "RCD-TEST", sim_args=["--aircraft", "30", "--seed", "9", "--truth", truth_path])
    st, mlat = rig.station, rig.mlat
    try:
        check(st.wait_for("[mlat][i]MLAT configuration received, service ENABLED", timeout=WAIT),
              "the MLAT configuration arrives with the feed configuration", st)
        check(st.wait_for("[mlat][i]Registering MLAT station: SUCCESS", timeout=WAIT), "the station registers", st)
        check(zfpeers.wait_until(lambda: len(mlat.events("upload")) >= 5, WAIT), "frames are uploaded", st)
    finally:
        status = rig.stop()
    check(status == 0, "the station stops cleanly (status %s)" % status, st)

    regs = mlat.events("register")
    check(regs and regs[0]["ok"], "the registration has the server's layout")
    r = regs[0]
    check(r["alias"] == "RCD-TEST" and r["without_gps"] == 0, "alias and GPS flag as configured")
    check(abs(r["lat"] - 52.3) < 1e-4 and abs(r["lon"] - 4.76) < 1e-4 and r["alt"] == 12,
          "the position comes from the GPS")
    seen = set()
    for e in mlat.events("seen"):
        seen.update(w & 0xFFFFFF for w in e["words"])
    wanted = set()
    for e in mlat.events("wanted"):
        wanted.update(e["addresses"])
    check(any(a % 2 for a in seen), "odd addresses were heard and reported (never wanted)")
    uploads = mlat.events("upload")
    check(all(u["ok"] for u in uploads), "every upload has the server's layout")
    entries = [e for u in uploads for e in u["entries"]]
    stray = [e for e in entries if e["addr"] not in wanted]
    if stray:
        print("%d of %d uploaded frames not wanted, e.g. %s; wanted %s" % (len(stray), len(entries), stray[:3],
                                                                         sorted(wanted)[:10]))
    check(not stray, "only frames of wanted aircraft are uploaded")
    check(all(e["addr"] % 2 == 0 for e in entries), "no odd address was uploaded")

    # The truth writes times to the microsecond: an uploaded frame matches a
    # true report of its aircraft when the nanoseconds agree to that (and
    # the second as said above).
    truth = {}
    for line in zfpeers.read_jsonl(truth_path):
        truth.setdefault(int(line["addr"], 16), []).append(truth_key(line["t"]))
    matched = mismatched = 0
    for e in entries:
        near = [sod for sod, ns in truth.get(e["addr"], []) if abs(ns - e["nanos"]) <= TRUTH_RESOLUTION_NS]
        if not near:
            continue  # not a position report (the truth lists those only)
        if (e["sod"] + 1) % 86400 in near:
            matched += 1
        else:
            mismatched += 1
    check(matched >= ENOUGH_MATCHES, "%d uploaded position frames matched to the truth" % matched)
    check(mismatched == 0, "no uploaded frame has another second of day than its truth (%d)" % mismatched)
    return 0


if __name__ == "__main__":
    sys.exit(main())
