"""The Debian package under a booted systemd: a Debian 12 root (minbase,
systemd, dbus and the package's dependencies, made with mmdebstrap once and
kept under the build directory, keyed by its package list) boots with
systemd-nspawn; the package is installed there with dpkg over an owner's
configuration in the old place, /etc/zeltfeed.ini. Then:

  - the configuration moved to /etc/zeltfeed/zeltfeed.ini (mode 0600, the
    directory and the file the station user's);
  - the service is active and runs as the user zeltfeed;
  - its status file says rx_connected=1 against a Beast server on this
    machine's 127.0.0.1 (the container shares the network);
  - its lines are in the journal;
  - a save through the web interface replaces the file (new inode, 0600,
    still the station's);
  - systemctl restart gives a new main process;
  - a SIGSEGV makes systemd start it again by itself;
  - systemctl stop leaves it "inactive".

Commands go into the container through nsenter on its init (the container
is not registered with a machine manager). The container is powered off
and its root removed at the end, also on failure.

    boot_check.py DEB CACHE_DIR
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SRC = os.environ.get("ZF_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "peers"))
import zfpeers  # noqa: E402
from zfstation import SERVICE_HOSTS, BeastServer, FakeNtp, TEST_KEY  # noqa: E402

SUITE = "bookworm"
MIRROR = "http://deb.debian.org/debian"
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus"]
CONF = "etc/zeltfeed/zeltfeed.ini"
OLD_CONF = "etc/zeltfeed.ini"
SQUITTER = bytes([0x1A, 0x33]) + bytes(7) + bytes.fromhex("8D4840D6202CC371C32CE0576098")
BOOT_LIMIT_S = 60
STATUS_LIMIT_S = 30
# RestartSec=10 of the unit, and a margin for a loaded machine.
AUTO_RESTART_LIMIT_S = 40
STEP_LIMIT_S = 60
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

started = time.monotonic()


def say(what):
    print("[%5.1f s] %s" % (time.monotonic() - started, what), flush=True)


class Failed(Exception):
    pass


def check(cond, what, detail=""):
    """Says what was shown; the detail only when it was not."""
    if not cond:
        raise Failed(what + (": " + detail if detail else ""))
    say("ok: " + what)


def run(cmd, timeout=STEP_LIMIT_S, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def depends(deb):
    """The first choice of each dependency of the package, without versions."""
    field = run(["dpkg-deb", "--field", deb, "Depends"]).stdout
    names = []
    for dep in field.split(","):
        first = dep.split("|")[0].strip().split(" ")[0].split(":")[0]
        if first:
            names.append(first)
    return names


def cached_root(cache, packages):
    """A tarball of the root for this package list, made once."""
    key = hashlib.sha256(("%s %s %s" % (SUITE, MIRROR, " ".join(sorted(set(packages))))).encode()).hexdigest()[:16]
    tar = os.path.join(cache, "bookworm-%s.tar" % key)
    if os.path.exists(tar):
        say("root from the cache: " + tar)
        return tar
    os.makedirs(cache, exist_ok=True)
    say("making the root (mmdebstrap %s: %s)" % (SUITE, " ".join(sorted(set(packages)))))
    part = tar + ".part"
    # The same apt options as this machine's apt: its mirror may serve
    # Release files past their Valid-Until date, and an https mirror is
    # trusted as this machine trusts it (with its own added certificates).
    made = run(["mmdebstrap", "--variant=minbase", "--format=tar", "--include=" + ",".join(sorted(set(packages))),
                "--aptopt=Acquire::Check-Valid-Until \"false\"", "--aptopt=Acquire::Check-Date \"false\"",
                "--aptopt=Acquire::https::CaInfo \"/etc/ssl/certs/ca-certificates.crt\"",
                SUITE, part, MIRROR], timeout=900)
    if made.returncode != 0:
        raise Failed("mmdebstrap makes the root: " + made.stderr[-1500:])
    os.rename(part, tar)
    return tar


class Container:
    def __init__(self, root, log_path):
        self.root = root
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--console=pipe",
                                      "-D", root, "-b"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = zfpeers.wait_until(self._leader, 20, 0.1)
        if not self.leader:
            raise Failed("systemd-nspawn starts the container's init")

    def _leader(self):
        if self.proc.poll() is not None:
            raise Failed("systemd-nspawn ended at once (status %s)" % self.proc.returncode)
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def sh(self, command, timeout=STEP_LIMIT_S):
        """A shell command in the container (its namespaces, its root)."""
        return run(["nsenter", "-t", str(self.leader), "-a", "env", "-i", PATH, "LANG=C.UTF-8",
                    "/bin/sh", "-c", command], timeout=timeout)

    def out(self, command):
        r = self.sh(command)
        return r.stdout.strip()

    def prop(self, name):
        return self.out("systemctl show -p %s --value zeltfeed.service" % name)

    def stop(self):
        if self.proc.poll() is None and self.leader:
            try:
                self.sh("systemctl poweroff --no-block", timeout=20)
            except subprocess.TimeoutExpired:
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            # The container's init first: the end of PID 1 ends everything
            # in its namespace.
            if self.leader:
                try:
                    os.kill(self.leader, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.log.close()


def web(port, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 headers={"Referer": "http://127.0.0.1:%d/settings.html" % port})

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None

    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    deb, cache = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        sys.exit("FAIL: the boot check needs root (systemd-nspawn)")
    # A time-out from outside still powers the container off.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: ended from outside"))
    packages = BASE_PACKAGES + [p for p in depends(deb) if p not in ("systemd",)]
    tar = cached_root(cache, packages)

    work = tempfile.mkdtemp(prefix="zf-boot-", dir=cache)
    root = os.path.join(work, "root")
    container = None
    ntp = beast = None
    ok = False
    try:
        os.mkdir(root)
        r = run(["tar", "-C", root, "-xf", tar], timeout=120)
        check(r.returncode == 0, "the cached root unpacks", r.stderr[-300:])
        shutil.copy(deb, os.path.join(root, "root", "zeltfeed.deb"))

        # The owner's configuration of an older version, in the old place:
        # a receiver and every service on this machine's 127.0.0.1.
        ntp = FakeNtp(work)
        beast = BeastServer(SQUITTER * 50, pause=0.05)
        web_port = zfpeers.free_port()
        lines = ['# written by the owner', 'zeltkey="%s"' % TEST_KEY, 'receiver="beast-tcp"',
                 'host="127.0.0.1:%d"' % beast.port, 'httpd="yes"', 'httpd-port="%d"' % web_port,
                 'bind-interface="127.0.0.1"', 'dns-mode="ping"', 'raw="no"', 'bs="yes"',
                 'bs-port="%d"' % zfpeers.free_port(), 'time-server-port="9"']
        lines += ['%s="127.0.0.1"' % h for h in SERVICE_HOSTS]
        lines += ['ntp-host-%d="127.0.0.1:%d"' % (i, ntp.port) for i in range(1, 7)]
        owner_text = "\r\n".join(lines) + "\r\n"
        old = os.path.join(root, OLD_CONF)
        with open(old, "w", newline="") as f:
            f.write(owner_text)
        os.chmod(old, 0o644)

        container = Container(root, os.path.join(work, "console.log"))
        state = ""
        deadline = time.monotonic() + BOOT_LIMIT_S
        while time.monotonic() < deadline and state not in ("running", "degraded"):
            state = container.out("systemctl is-system-running")
            time.sleep(0.2)
        check(state in ("running", "degraded"), "the container boots (system %s)" % state)

        r = container.sh("DEBIAN_FRONTEND=noninteractive dpkg -i /root/zeltfeed.deb", timeout=120)
        check(r.returncode == 0, "dpkg installs the package in the booted root", (r.stdout + r.stderr)[-800:])
        conf = os.path.join(root, CONF)
        st = os.stat(conf) if os.path.exists(conf) else None
        uid = container.out("id -u zeltfeed")
        groups = container.out("id -nG zeltfeed").split()
        check(uid.isdigit() and int(uid) != 0 and "dialout" in groups and "plugdev" in groups,
              "the system user zeltfeed (uid %s) is in dialout and plugdev (%s)" % (uid, " ".join(groups)))
        check(st is not None and not os.path.exists(old) and open(conf, newline="").read() == owner_text,
              "the configuration moved from /etc/zeltfeed.ini to /etc/zeltfeed/zeltfeed.ini unchanged")
        dir_st = os.stat(os.path.dirname(conf))
        check(st.st_mode & 0o777 == 0o600 and st.st_uid == int(uid) and dir_st.st_uid == int(uid),
              "the file is 0600 (%o) and it and its directory are the station's" % (st.st_mode & 0o777))
        check(os.path.exists(os.path.join(root, "lib/modprobe.d/zeltfeed-blacklist.conf")),
              "the DVB-T driver blacklist is installed")

        # The postinst started it; it runs as the station user.
        check(zfpeers.wait_until(lambda: container.out("systemctl is-active zeltfeed") == "active", 20, 0.2),
              "the service is active")
        pid = container.prop("MainPID")
        user = container.out("stat -c %%U /proc/%s" % pid)
        check(pid.isdigit() and int(pid) > 0 and user == "zeltfeed",
              "its main process %s runs as %s" % (pid, user))
        status = lambda: container.out("grep -x 'rx_connected=\"\\?1\"\\?' /run/zeltfeed/decoder.txt")  # noqa: E731
        check(zfpeers.wait_until(status, STATUS_LIMIT_S, 0.3),
              "its status file in /run/zeltfeed says rx_connected=1 (the Beast server on 127.0.0.1)")
        journal = container.out("journalctl -u zeltfeed.service -o cat --no-pager")
        check("[main][i]ZELT Feeder/Decoder" in journal and "[reader]" in journal,
              "its lines are in the journal (%d lines)" % len(journal.splitlines()))

        # A save through the web interface replaces the file.
        check(zfpeers.wait_until(lambda: web(web_port, "/monitor.json")[0] == 200, 20, 0.3),
              "the web interface answers on 127.0.0.1:%d" % web_port)
        code, body = web(web_port, "/config.json")
        token = json.loads(body)["token"]
        check(json.loads(body)["writable"] == 1, "the settings page may save")
        before = os.stat(conf)
        code, body = web(web_port, "/save.bin?" + urllib.parse.urlencode({"token": token, "bs": "no"}))
        after = os.stat(conf)
        text = open(conf, newline="").read()
        check(code == 302, "the save answers 302 (%d %r)" % (code, body[:200]))
        check(after.st_ino != before.st_ino and after.st_mode & 0o777 == 0o600 and after.st_uid == int(uid),
              "the save replaced the file: inode %d -> %d, mode %o, the station's"
              % (before.st_ino, after.st_ino, after.st_mode & 0o777))
        check(text == owner_text.replace('bs="yes"', 'bs="no"'), "the file holds the change and nothing else changed")

        r = container.sh("systemctl restart zeltfeed")
        new_pid = container.prop("MainPID")
        check(r.returncode == 0 and new_pid.isdigit() and new_pid not in ("0", pid) and
              container.out("systemctl is-active zeltfeed") == "active",
              "systemctl restart: new main PID %s (was %s)" % (new_pid, pid))

        restarts = int(container.prop("NRestarts") or 0)
        container.sh("systemctl kill --kill-whom=main --signal=SIGSEGV zeltfeed")
        t0 = time.monotonic()
        back = zfpeers.wait_until(lambda: int(container.prop("NRestarts") or 0) > restarts and
                                  container.out("systemctl is-active zeltfeed") == "active" and
                                  container.prop("MainPID") not in ("0", new_pid), AUTO_RESTART_LIMIT_S, 0.5)
        segv_journal = container.out("journalctl -u zeltfeed.service -o cat --no-pager | grep -i 'signal=SEGV\\|SEGV'")
        check(back, "killed by SIGSEGV, it was started again by systemd in %.1f s (PID %s, %s)"
              % (time.monotonic() - t0, container.prop("MainPID"), segv_journal.splitlines()[-1:]))

        r = container.sh("systemctl stop zeltfeed")
        state = container.out("systemctl is-active zeltfeed")
        check(r.returncode == 0 and state == "inactive", "systemctl stop ends it: %s" % state)
        ok = True
    except (Failed, subprocess.TimeoutExpired) as e:
        print("FAIL:", e, flush=True)
        if container is not None and container.proc.poll() is None:
            print(container.out("systemctl status --no-pager zeltfeed; journalctl -b --no-pager | tail -40"))
    finally:
        if container is not None:
            container.stop()
        for peer in (beast, ntp):
            if peer is not None:
                peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    say("boot check %s" % ("passed" if ok else "FAILED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
