"""The status page says plainly when the web interface can be reached from
other machines without a password, and how to set one: in a real browser
against the real station bound to every interface without a password
(warning shown), with a password (no warning) and bound to 127.0.0.1 (no
warning).

So that "every interface" stays this machine, the test runs itself in a
network namespace of its own whose only interface is the loopback one
(unshare -n; the machine's real interfaces never see the station)."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_web_browser_e2e as wb  # noqa: E402
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
INSIDE = "ZF_EXPOSURE_NETNS"
PASSWORD = "Owner-Password-9"


def in_namespace():
    env = dict(os.environ, **{INSIDE: "1"})
    sudo = [] if os.geteuid() == 0 else ["sudo", "-E"]
    cmd = sudo + ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                  sys.executable, os.path.abspath(__file__)]
    return subprocess.call(cmd, env=env)


def main():
    if os.environ.get(INSIDE) != "1":
        sys.exit(in_namespace())
    with open("/proc/net/dev") as f:  # this namespace's interfaces
        interfaces = sorted(line.split(":")[0].strip() for line in f.readlines()[2:])
    check(interfaces == ["lo"], "the test's network namespace has only the loopback interface (%s)" % interfaces)
    os.makedirs(wb.ARTEFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zf_web_exposure_")
    ntp = zfstation.FakeNtp(work)
    try:
        for bind, password, shown in [("0.0.0.0", "", True), ("0.0.0.0", PASSWORD, False),
                                      ("127.0.0.1", "", False)]:
            sub = os.path.join(work, "%s-%s" % (bind, "pw" if password else "open"))
            os.mkdir(sub)
            config = [("zeltkey", ws.KEY)] + ([("httpd-password", password)] if password else [])
            port = zfpeers.free_port()
            st = ws.WebStation(sub, port, config, ntp_port=ntp.port, extra=["--bind-interface=" + bind])
            try:
                check(st.wait_for("Server started, listening on %s:%d" % (bind, port), timeout=ws.WAIT),
                      "the web interface listens on %s" % bind, st)
                args = {"port": port}
                if password:
                    args["credentials"] = {"username": "owner", "password": password}
                out = wb.browser("exposure", **args)
                what = "bound to %s %s a password" % (bind, "with" if password else "without")
                check(out["warningShown"] == shown, "%s: the warning is %s" % (what, "shown" if shown else "hidden"))
                logged = st.count("[httpd][w]The web interface can be reached from other machines without a password")
                check(logged == (1 if shown else 0), "%s: the log says so %d time(s)" % (what, logged), st)
                if shown:
                    for words in ["can be reached from other machines without a password",
                                  "zeltfeed --reconfigure", 'httpd-password="your password"',
                                  'bind-interface="127.0.0.1"']:
                        check(words in out["warning"], "the warning says: " + words)
                    check(PASSWORD not in out["warning"], "and shows no secret")
            finally:
                st.stop()
    finally:
        ntp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
