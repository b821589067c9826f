"""The real station's web interface against the attacks of a device on the
owner's network or a page of another site, over raw sockets:

  - a Host that is not an IP address, localhost, the machine's own name
    or a name of httpd-hosts is refused (403) on every path, before
    anything is read or written; the accepted forms (a port, upper case,
    a trailing dot, an IPv6 literal) are served; a command whose Origin
    names another host is refused even with the right token;
  - a bind-interface that is not a dotted IPv4 address opens no listening
    socket at all (no web interface, no feed server) and says why;
  - three clients that stop reading a large answer do not keep a fourth
    from /monitor.json for long, a client that reads nothing is dropped,
    and a trickling reader is cut off at the answer's deadline;
  - twenty wrong passwords from one address take at least 5 s, nobody
    else waits meanwhile, and the right password works once the address
    may try again, with the password stored as a salted hash (made here
    with hashlib, apart from the station's code); a password written into
    the file by hand, in the clear, opens too (both run by
    test_web_password_e2e.py, beside the rest).

Figures are printed as "figure: ..." lines."""

import base64
import hashlib
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
EXTRA_HOST = "zelt.home.arpa"
BIG_LOG_BYTES = 48 << 20
FOURTH_WITHIN = 5.0  # seconds, the claim
IO_TIMEOUT = 4.0
ANSWER_DEADLINE = 7.0
TRICKLE_RATE = 1000000  # bytes a second: steady progress, 48 s for the whole answer
GUESSES = 20
GUESSES_AT_LEAST = 5.0
PASSWORD = "Right-Password-1"


def hashed(password, iterations=20000):
    """The stored form of a password: pbkdf2-sha256$ITERATIONS$SALT$HASH."""
    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return "pbkdf2-sha256$%d$%s$%s" % (iterations, base64.b64encode(salt).decode(),
                                       base64.b64encode(digest).decode())


def request(port, target, host, headers="", source=None, quiet=4.0):
    """One GET with exactly this Host line (None: no Host header)."""
    head = "GET %s HTTP/1.1\r\n" % target
    if host is not None:
        head += "Host: %s\r\n" % host
    return ws.raw(port, (head + headers + "\r\n").encode("latin-1"), quiet=quiet, source=source)


def tcp_sockets(pid):
    """(state, local port, remote port) of the TCP sockets the process
    holds (from /proc/net/tcp and its descriptors)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[9] in inodes:
                    out.append((parts[3], int(parts[1].split(":")[-1], 16), int(parts[2].split(":")[-1], 16)))
    return out


def listening_ports(pid):
    return [local for state, local, _ in tcp_sockets(pid) if state == "0A"]  # LISTEN


def holds_client(pid, client_port):
    return any(remote == client_port for _, _, remote in tcp_sockets(pid))


def host_check(work, ntp):
    port = zfpeers.free_port()
    config = [("zeltkey", ws.KEY), ("receiver", "beast-tcp"), ("host", "127.0.0.1:9"), ("bs", "yes")]
    st = ws.WebStation(work, port, config, ntp_port=ntp.port,
                       extra=["--httpd-hosts= Other.Example , %s." % EXTRA_HOST,
                              "--log-base=" + os.path.join(work, "zflog"), "--logmode=1"])
    try:
        check(st.wait_listening(), "the web interface answers", st)
        token = st.config_json()["token"]
        before = st.config_lines()
        hosts = ["evil.test:%d" % port, "evil.test", "EVIL.TEST:%d" % port, "127.0.0.1.evil.test:%d" % port,
                 "localhost.evil.test:%d" % port, "2130706433:%d" % port, "127.1:%d" % port, "[::1:%d" % port,
                 "", None]
        paths = ["/", "/index.html", "/config.json", "/monitor.json", "/monitor.txt", "/flights.json",
                 "/zflog.log", "/json2", "/metrics", "/save.bin?token=%s&bs=no" % token,
                 "/restart.bin?token=" + token, "/shutdown.bin?token=" + token, "/restart.html?token=" + token]
        refused = 0
        for host in hosts:
            for path in paths:
                r = request(port, path, host, "Origin: http://%s\r\n" % host if host else "")
                if ws.status_line(r) != "HTTP/1.1 403 Forbidden" or token.encode() in r:
                    check(False, "Host %r, %s: %s" % (host, path.split("?")[0], ws.status_line(r)), st)
                refused += 1
        check(refused == len(hosts) * len(paths), "%d requests for other names were all refused with 403" % refused)
        time.sleep(0.5)
        check(st.proc.poll() is None and st.monitor().get("shutdown") == "no", "nothing was restarted or stopped", st)
        check(st.config_lines() == before, "the configuration file is byte-identical")
        check(st.count("Terminated") == 0, "the station did not stop")

        name = socket.gethostname()
        accepted = ["127.0.0.1:%d" % port, "127.0.0.1", "LOCALHOST:%d" % port, "localhost.:%d" % port,
                    "[::1]:%d" % port, "[::1]", "%s:%d" % (name, port), "%s.local:%d" % (name.upper(), port),
                    "%s:%d" % (EXTRA_HOST, port), "other.example:%d" % port, "%s.:%d" % (EXTRA_HOST.upper(), port)]
        for host in accepted:
            r = request(port, "/monitor.json", host)
            check(ws.status_line(r) == "HTTP/1.1 200 OK", "Host %s is served (%s)" % (host, ws.status_line(r)))
        r = request(port, "/config.json", "LOCALHOST:%d" % port, "Referer: http://localhost:%d/settings.html\r\n" % port)
        check(token.encode() in r, "the station's own page under its name gets the token")

        # Commands: an Origin or Referer must name the request's own host,
        # and that must be one the station answers to.
        for host, headers in [("localhost:%d" % port, "Origin: http://evil.test:%d\r\n" % port),
                              ("localhost:%d" % port, "Referer: http://127.0.0.1:%d/settings.html\r\n" % port),
                              ("127.0.0.1:%d" % port, "Origin: http://%s:%d\r\n" % (EXTRA_HOST, port))]:
            r = request(port, "/save.bin?token=%s&bs=no" % token, host, headers)
            check(ws.status_line(r) == "HTTP/1.1 403 Forbidden", "save with %s under %s: 403" % (headers.strip(), host))
        check(st.config_lines() == before, "still byte-identical")
        r = request(port, "/save.bin?token=%s&bs=no" % token, "%s:%d" % (EXTRA_HOST, port),
                    "Origin: http://%s:%d\r\n" % (EXTRA_HOST, port))
        check(ws.status_line(r) == "HTTP/1.1 302 Found" and b'bs="no"' in st.config_lines(),
              "a save from the station's own page under an httpd-hosts name is accepted")
    finally:
        st.stop()


def bind_check(work, ntp):
    for value in ["localhost", "127.1", "::1", "eth0"]:
        sub = os.path.join(work, "bind-" + value.replace(":", "_"))
        os.mkdir(sub)
        port, bs_port, raw_port = zfpeers.free_port(), zfpeers.free_port(), zfpeers.free_port()
        config = [("zeltkey", ws.KEY), ("receiver", "beast-tcp"), ("host", "127.0.0.1:9"), ("bs", "yes"),
                  ("raw", "yes")]
        st = ws.WebStation(sub, port, config, ntp_port=ntp.port,
                           extra=["--bind-interface=" + value, "--bs-port=%d" % bs_port, "--raw-port=%d" % raw_port])
        try:
            # Past the clock synchronisation, when the feed servers would start.
            check(st.wait_for("Time synchronized correctly", timeout=ws.WAIT), "the station runs on", st)
            time.sleep(3)
            ports = listening_ports(st.proc.pid)
            check(ports == [], "bind-interface=%s: no listening socket (%s)" % (value, ports), st)
            said = st.count('bind-interface "%s" is not a dotted IPv4 address' % value) == 1
            check(said, "bind-interface=%s is refused with a clear line" % value, st)
            for p in (port, bs_port, raw_port):
                s = socket.socket()
                s.settimeout(1)
                refused = s.connect_ex(("127.0.0.1", p)) != 0
                s.close()
                check(refused, "nothing answers on the configured port %d" % p)
            check(st.proc.poll() is None, "the station keeps running (feeding the service) without listeners", st)
        finally:
            st.stop()


class Staller:
    """A client that asks for a large answer and then reads `rate` bytes a
    second (0: nothing at all)."""

    def __init__(self, port, target, rate=0):
        self.sock = socket.socket()
        if not rate:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(ws.get(target))
        self.got = 0
        self.ended = None
        self.t0 = time.monotonic()
        if rate:
            self.thread = threading.Thread(target=self._trickle, args=(rate,), daemon=True)
            self.thread.start()

    def _trickle(self, rate):
        self.sock.settimeout(30)
        try:
            while True:
                chunk = self.sock.recv(max(1, rate // 10))
                if not chunk:
                    break
                self.got += len(chunk)
                time.sleep(0.1)
        except OSError:
            pass
        self.ended = time.monotonic() - self.t0

    def close(self):
        self.sock.close()


def slow_readers(work, ntp):
    sub = os.path.join(work, "slow")
    os.mkdir(sub)
    log_base = os.path.join(sub, "zflog")
    with open(log_base + ".log", "wb") as f:
        line = b"2027-01-01 00:00:00 | [main][i]" + b"x" * 95 + b"\n"
        f.write(line * (BIG_LOG_BYTES // len(line)))
    port = zfpeers.free_port()
    st = ws.WebStation(sub, port, [("zeltkey", ws.KEY)], ntp_port=ntp.port,
                       extra=["--log-base=" + log_base, "--logmode=1"])
    try:
        check(st.wait_listening(), "the web interface answers", st)
        base = st.fds()
        stallers = [Staller(port, "/zflog.log") for _ in range(3)]
        time.sleep(1.0)  # their answers fill every buffer and stop
        t0 = time.monotonic()
        r = ws.raw(port, ws.get("/monitor.json"), quiet=FOURTH_WITHIN + 1)
        took = time.monotonic() - t0
        print("figure: /monitor.json behind three stalled readers of a %d MiB answer: %.2f s"
              % (BIG_LOG_BYTES >> 20, took))
        check(ws.status_line(r) == "HTTP/1.1 200 OK" and took < FOURTH_WITHIN,
              "a fourth client gets /monitor.json within %.0f s (%.2f s)" % (FOURTH_WITHIN, took), st)
        for s in stallers:
            s.close()
        check(zfpeers.wait_until(lambda: st.fds() <= base, 15), "the stalled connections are gone", st)

        # One client alone that reads nothing: dropped after the time-out
        # without progress.
        lone = Staller(port, "/zflog.log")
        client_port = lone.sock.getsockname()[1]
        t0 = time.monotonic()
        check(zfpeers.wait_until(lambda: holds_client(st.proc.pid, client_port), 5), "the lone reader is served")
        gone = zfpeers.wait_until(lambda: not holds_client(st.proc.pid, client_port), IO_TIMEOUT + 4)
        took = time.monotonic() - t0
        lone.close()
        print("figure: a client that reads nothing is dropped after %.1f s" % took)
        check(gone and took >= IO_TIMEOUT - 1, "a client that reads nothing is dropped (%.1f s)" % took, st)

        # A client that keeps reading a little: cut off at the answer's
        # deadline, long before the answer is through.
        trickle = Staller(port, "/zflog.log", rate=TRICKLE_RATE)
        ended = zfpeers.wait_until(lambda: trickle.ended is not None, ANSWER_DEADLINE + 8)
        print("figure: a reader at %d kB/s is cut off after %.1f s (%d of %d bytes)"
              % (TRICKLE_RATE // 1000, trickle.ended or -1, trickle.got, BIG_LOG_BYTES))
        check(ended and ANSWER_DEADLINE - 1 <= trickle.ended <= ANSWER_DEADLINE + 3 and
              trickle.got < BIG_LOG_BYTES // 2, "a slow but steady reader is cut off at the answer's deadline", st)
        trickle.close()
        check(st.answers(), "the server answers afterwards")
    finally:
        st.stop()


def basic(password):
    return "Authorization: Basic %s\r\n" % base64.b64encode(("owner:" + password).encode()).decode()


def password_station(work, ntp, name, stored, what):
    """A station whose file holds httpd-password=stored, once PASSWORD opens it."""
    sub = os.path.join(work, name)
    os.mkdir(sub)
    port = zfpeers.free_port()
    st = ws.WebStation(sub, port, [("zeltkey", ws.KEY), ("httpd-password", stored)], ntp_port=ntp.port)

    def opens():
        try:
            r = request(port, "/monitor.json", "127.0.0.1", basic(PASSWORD), quiet=2)
        except OSError:
            return False
        return ws.status_line(r) == "HTTP/1.1 200 OK"

    ok = zfpeers.wait_until(opens, ws.WAIT)
    if not ok:
        st.stop()
    check(ok, what, st)
    return st, port


def password_guessing(work, ntp):
    stored = hashed(PASSWORD)
    st, port = password_station(work, ntp, "password", stored, "the right password opens the interface")
    try:
        check(ws.status_line(request(port, "/monitor.json", "127.0.0.1")) == "HTTP/1.1 401 Unauthorized",
              "without a password: 401")
        # Another address of this machine keeps asking meanwhile.
        others = []
        stop = threading.Event()

        def other_client():
            while not stop.is_set():
                t0 = time.monotonic()
                r = request(port, "/monitor.json", "127.0.0.1", basic(PASSWORD), source="127.0.0.2", quiet=3)
                others.append((ws.status_line(r), time.monotonic() - t0))
                time.sleep(0.2)

        t = threading.Thread(target=other_client, daemon=True)
        t.start()
        wrong = too_many = 0
        t0 = time.monotonic()
        while wrong < GUESSES:
            r = request(port, "/monitor.json", "127.0.0.1", basic("guess-%d" % wrong), quiet=3)
            line = ws.status_line(r)
            if line == "HTTP/1.1 401 Unauthorized":
                wrong += 1
            elif line == "HTTP/1.1 429 Too Many Requests":
                too_many += 1
                time.sleep(0.02)  # an impatient guesser: tries again at once
            else:
                check(False, "a wrong guess got " + line)
        took = time.monotonic() - t0
        print("figure: %d wrong passwords took %.1f s (%d answers 429 in between)" % (GUESSES, took, too_many))
        check(took >= GUESSES_AT_LEAST, "%d wrong passwords take at least %.0f s (%.1f s)"
              % (GUESSES, GUESSES_AT_LEAST, took))
        r = request(port, "/monitor.json", "127.0.0.1", basic(PASSWORD))
        check(ws.status_line(r) == "HTTP/1.1 429 Too Many Requests" and b"Retry-After: " in r,
              "right after the guesses the right password waits too (429 with Retry-After)")
        wait = int(r.split(b"Retry-After: ")[1].split(b"\r\n")[0])
        time.sleep(wait + 0.1)
        r = request(port, "/monitor.json", "127.0.0.1", basic(PASSWORD))
        check(ws.status_line(r) == "HTTP/1.1 200 OK", "after Retry-After (%d s) the right password works" % wait)
        stop.set()
        t.join(10)
        slowest = max(d for _, d in others)
        print("figure: another address asked %d times meanwhile, slowest answer %.2f s" % (len(others), slowest))
        check(len(others) >= 5 and all(s == "HTTP/1.1 200 OK" for s, _ in others) and slowest < 1.0,
              "another address was served at once all the while")
        check(ws.status_line(request(port, "/monitor.json", "127.0.0.1", basic(stored)))
              == "HTTP/1.1 401 Unauthorized", "the stored hash itself is no password")
    finally:
        st.stop()


def plain_password(work, ntp):
    st, port = password_station(work, ntp, "plain", PASSWORD,
                                "a password written by hand in the clear opens the interface")
    try:
        # Each from an address of its own, so that none is slowed down.
        for i, wrong in enumerate(("", "right-password-1", "Right-Password-", "Right-Password-12")):
            r = request(port, "/monitor.json", "127.0.0.1", basic(wrong), source="127.0.0.%d" % (10 + i))
            check(ws.status_line(r)
                  == "HTTP/1.1 401 Unauthorized", "a wrong password (%r) against the one written by hand: 401" % wrong)
    finally:
        st.stop()


def main(default=("host", "bind", "slow")):
    work = tempfile.mkdtemp(prefix="zf_web_guard_")
    ntp = zfstation.FakeNtp(work)
    try:
        which = sys.argv[1:] or list(default)
        for name, step in [("host", host_check), ("bind", bind_check), ("slow", slow_readers),
                           ("password", password_guessing), ("plain", plain_password)]:
            if name in which:
                step(work, ntp)
    finally:
        ntp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
