"""The Debian package: built with dpkg-deb from the station of this build,
checked by lintian, installed with dpkg into a throwaway root (the
maintainer scripts run there through DPKG_ROOT) over an owner's
configuration in the old place, which moves to /etc/zeltfeed/zeltfeed.ini
(the station user's, mode 0600), then upgraded, the unit checked by
systemd-analyze, the unit's own ExecStart command line started as the
station user against peers on 127.0.0.1 (its fixed paths moved into the
throwaway root), the status file seen in the runtime directory, SIGTERM
ending it in order, and last a purge that leaves only the configuration.
make package-boot-check runs the package under a booted systemd."""

import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("ZF_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SRC, "tools", "peers"))
import zfpeers  # noqa: E402
from zfstation import BIN, SERVICE_HOSTS, check  # noqa: E402
from zfstation import BeastServer, FakeNtp, TEST_KEY  # noqa: E402

BUILD_DEB = os.path.join(SRC, "tools", "deb", "build_deb.sh")
UNIT = "lib/systemd/system/zeltfeed.service"
SQUITTER = bytes([0x1A, 0x33]) + bytes(7) + bytes.fromhex("8D4840D6202CC371C32CE0576098")
STATUS_LIMIT_S = 20
STOP_LIMIT_S = 15
# Lintian warnings that do not fit this package, if any (none so far).
LINTIAN_ALLOWED = set()


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)


def dpkg(root, *args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                "--log=" + os.path.join(root, "dpkg.log")] + list(args), env=env)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def user_ids(root, name):
    """The user's and its group's numeric ids in the root's own databases."""
    ids = []
    for db in ("passwd", "group"):
        found = None
        with open(os.path.join(root, "etc", db)) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == name:
                    found = int(fields[2])
                    break
        ids.append(found)
    return tuple(ids)


def group_members(root):
    with open(os.path.join(root, "etc", "group")) as f:
        return {l.split(":")[0]: l.rstrip("\n").split(":")[3].split(",") for l in f if l.count(":") >= 3}


def exec_start(unit_text):
    for line in unit_text.splitlines():
        if line.startswith("ExecStart="):
            return shlex.split(line[len("ExecStart="):])
    return None


def main():
    with tempfile.TemporaryDirectory(prefix="zf-deb-") as work:
        out = os.path.join(work, "out")
        built = run(["bash", BUILD_DEB, BIN, out], timeout=300)
        check(built.returncode == 0, "the package builds: " + built.stderr.strip()[-400:])
        deb = built.stdout.strip().splitlines()[-1]
        info = run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Depends"]).stdout
        check("Package: zeltfeed" in info and "libc6" in info, "control fields with computed dependencies")

        lint = run(["lintian", "--tag-display-limit", "0", deb], timeout=300)
        tags = [l for l in lint.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        bad = [t for t in tags if t.split()[2] not in LINTIAN_ALLOWED]
        check("zeltfeed" in lint.stdout or lint.returncode == 0, "lintian ran: " + lint.stderr.strip()[-300:])
        check(not bad, "lintian finds no errors or warnings beyond the stated ones: %s" % bad)

        root = os.path.join(work, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d), exist_ok=True)
        open(os.path.join(admin, "status"), "w").close()
        for d in ("etc", "run", "usr/share", "lib/systemd/system"):
            os.makedirs(os.path.join(root, d), exist_ok=True)

        # The owner's configuration of an older version, in the old place:
        # a key and peers on 127.0.0.1. The install moves it; an upgrade
        # keeps it and its mode.
        ntp = FakeNtp(work)
        server = BeastServer(SQUITTER * 50, pause=0.05)
        lines = ['zeltkey="%s"' % TEST_KEY, 'receiver="beast-tcp"', 'host="127.0.0.1:%d"' % server.port,
                 'httpd="no"', 'dns-mode="ping"', 'bind-interface="127.0.0.1"', 'raw="no"', 'bs="no"',
                 'time-server-port="9"']
        lines += ['%s="127.0.0.1"' % h for h in SERVICE_HOSTS]
        lines += ['ntp-host-%d="127.0.0.1:%d"' % (i, ntp.port) for i in range(1, 7)]
        owner_text = "\r\n".join(lines) + "\r\n"
        old_conf = os.path.join(root, "etc", "zeltfeed.ini")
        with open(old_conf, "w", newline="") as f:
            f.write(owner_text)

        r = dpkg(root, "-i", deb)
        check(r.returncode == 0, "dpkg installs it into a throwaway root: " + (r.stdout + r.stderr)[-600:])
        conf = os.path.join(root, "etc", "zeltfeed", "zeltfeed.ini")
        expect = {"usr/sbin/zeltfeed": 0o755, UNIT: 0o644, "usr/share/man/man8/zeltfeed.8.gz": 0o644,
                  "usr/share/doc/zeltfeed/README.md.gz": 0o644, "usr/share/doc/zeltfeed/copyright": 0o644,
                  "usr/lib/sysusers.d/zeltfeed.conf": 0o644, "lib/modprobe.d/zeltfeed-blacklist.conf": 0o644,
                  "etc/zeltfeed": 0o750, "etc/zeltfeed/zeltfeed.ini": 0o600, "var/lib/zeltfeed": 0o750}
        for rel, m in expect.items():
            p = os.path.join(root, rel)
            check(os.path.exists(p) and mode(p) == m, "%s is there with mode %o" % (rel, m))
        uid, gid = user_ids(root, "zeltfeed")
        check(uid is not None and uid != 0 and gid is not None, "the install made the system user zeltfeed")
        members = group_members(root)
        check("zeltfeed" in members.get("dialout", ()) and "zeltfeed" in members.get("plugdev", ()),
              "zeltfeed is in dialout and plugdev")
        for rel in ("etc/zeltfeed", "etc/zeltfeed/zeltfeed.ini", "var/lib/zeltfeed", "var/log/zeltfeed"):
            st = os.lstat(os.path.join(root, rel))
            check((st.st_uid, st.st_gid) == (uid, gid), "%s belongs to zeltfeed" % rel)
        check(not os.path.exists(old_conf) and open(conf, newline="").read() == owner_text,
              "the configuration moved from /etc/zeltfeed.ini to /etc/zeltfeed/zeltfeed.ini unchanged")
        blacklist = open(os.path.join(root, "lib/modprobe.d/zeltfeed-blacklist.conf")).read()
        check("blacklist dvb_usb_rtl28xxu\n" in blacklist, "the DVB-T driver is blacklisted")
        man = run(["sh", "-c", "zcat %s" % shlex.quote(os.path.join(root, "usr/share/man/man8/zeltfeed.8.gz"))])
        check(all(("\\-\\-" + k.replace("-", "\\-")) in man.stdout
                  for k in ("config-file", "zeltkey", "monitor-file", "bs-port", "ntp-host-6")),
              "the man page lists the options of the table")
        check("/etc/zeltfeed/zeltfeed.ini" in man.stdout, "the man page names the configuration's place")

        r = dpkg(root, "-i", deb)
        check(r.returncode == 0, "the upgrade (reinstall) runs: " + (r.stdout + r.stderr)[-400:])
        check(open(conf, newline="").read() == owner_text and mode(conf) == 0o600,
              "the upgrade keeps the owner's configuration and its mode 0600")

        unit_path = os.path.join(root, UNIT)
        unit = open(unit_path).read()
        for opt in ("Restart=on-failure", "RestartSec=", "RuntimeDirectory=zeltfeed", "StandardOutput=journal",
                    "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                    "DevicePolicy=closed", "DeviceAllow=char-ttyUSB rw", "CapabilityBoundingSet=",
                    "--monitor-file=/run/zeltfeed/decoder.txt", "User=zeltfeed\n", "Group=zeltfeed\n",
                    "--config-file=/etc/zeltfeed/zeltfeed.ini", "ReadWritePaths=/etc/zeltfeed\n",
                    "LogsDirectory=zeltfeed", "StateDirectory=zeltfeed", "ProtectKernelModules=yes"):
            check(opt in unit, "the unit has " + opt)
        # The units the service refers to (targets) come from this system;
        # the man page was checked above, in the root (man looks outside).
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), symlinks=True,
                        dirs_exist_ok=True, ignore=shutil.ignore_patterns("zeltfeed.service"))
        verify = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, "/" + UNIT])
        check(verify.returncode == 0 and "zeltfeed.service" not in verify.stderr,
              "systemd-analyze verify accepts the unit: " + verify.stderr.strip()[-600:])

        # The unit's command line, its fixed paths moved into the root; the
        # runtime and state directories made as systemd makes them.
        argv = exec_start(unit)
        check(argv and argv[0] == "/usr/sbin/zeltfeed", "ExecStart starts /usr/sbin/zeltfeed")
        for d in ("run/zeltfeed", "var/lib/zeltfeed"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
            os.chown(os.path.join(root, d), uid, gid)
        os.chmod(work, 0o755)  # the station user passes through
        moved = []
        for a in argv:
            for fixed in ("/usr/sbin/", "/etc/", "/run/zeltfeed", "/var/lib/zeltfeed"):
                a = a.replace("=" + fixed, "=" + root + fixed)
                if a.startswith(fixed):
                    a = root + a
            moved.append(a)
        status_file = os.path.join(root, "run/zeltfeed/decoder.txt")
        # As the unit runs it: the station user, its group alone.
        proc = subprocess.Popen(moved, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                cwd="/", text=True, errors="replace", user=uid, group=gid, extra_groups=[])
        output = []
        try:
            ok = zfpeers.wait_until(lambda: zfpeers.monitor_value(status_file, "rx_connected") == "1", STATUS_LIMIT_S, 0.1)
            check(ok, "the status file appears in the runtime directory with the receiver connected")
            check(mode(status_file) & 0o002 == 0, "the status file is not world-writable")
            pid_file = os.path.join(root, "run/zeltfeed/zeltfeed.pid")
            check(os.path.exists(pid_file) and open(pid_file).read().strip() == str(proc.pid),
                  "the pid file in the runtime directory names the process")
            t0 = time.monotonic()
            os.kill(proc.pid, signal.SIGTERM)
            try:
                status = proc.wait(STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                status = None
            took = time.monotonic() - t0
            output = proc.stdout.read().splitlines()
            check(status == 0, "SIGTERM ends it with status 0 in %.1f s (limit %d s)" % (took, STOP_LIMIT_S))
            order = [i for i, l in enumerate(output) if "Terminating worker threads" in l or
                     "Terminated successfully" in l]
            check(len(order) == 2 and output[order[1]].endswith("Terminated successfully"),
                  "it stops in order: workers first, then the last word")
            check(zfpeers.monitor_value(status_file, "shutdown") == "yes", "shutdown=yes is the last word in the status file")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            server.stop()
            ntp.stop()
            if output == [] and proc.stdout:
                print("\n".join(proc.stdout.read().splitlines()[-30:]))

        r = dpkg(root, "--purge", "zeltfeed")
        check(r.returncode == 0, "purge runs: " + (r.stdout + r.stderr)[-400:])
        for rel in ("usr/sbin/zeltfeed", UNIT, "usr/share/man/man8/zeltfeed.8.gz", "usr/share/doc/zeltfeed",
                    "usr/share/zeltfeed", "var/lib/zeltfeed", "var/log/zeltfeed", "run/zeltfeed",
                    "usr/lib/sysusers.d/zeltfeed.conf", "lib/modprobe.d/zeltfeed-blacklist.conf"):
            check(not os.path.exists(os.path.join(root, rel)), "purge removes " + rel)
        check(os.path.exists(conf) and open(conf, newline="").read() == owner_text,
              "purge keeps the configuration (the station's sharing key)")
        shutil.rmtree(root, ignore_errors=True)
    print("package checks passed")


if __name__ == "__main__":
    main()
