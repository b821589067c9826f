#!/usr/bin/env python3
"""The sign-up and reconfigure wizard driven from a real terminal.

tmux runs build/zeltfeed --signup (or --reconfigure) in a pane, send-keys
types the answers and capture-pane reads the screen; the fake service on
127.0.0.1 answers the self-service requests and logs them. Every script
ends with the configuration file checked key by key (or byte for byte,
when it must be left untouched)."""

import base64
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
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("ZF_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "peers"))
import fake_service  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402
from fake_service import FakeSelfService, SELF_SERVICE_KEY, self_service_refusal  # noqa: E402
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "web"))
import webstation  # noqa: E402

BIN = os.environ.get("ZF_BIN", os.path.join(SOURCE_DIR, "build", "zeltfeed"))
SLOW = os.environ.get("ZF_SANITIZE", "0").lower() in ("1", "on", "true", "yes")
WAIT = 60 if SLOW else 20
TMUX = shutil.which("tmux")
KEY = "0123456789ABCDEF"
OLD_KEY = "OLDKEY0123456789"
CTRL_D = object()
AUTOCONFIG = "Would you like to use autoconfig (*yes*/no)$:"
EXIT = re.compile(r"WIZARD-EXIT=(\d+)")


class Pane:
    """One tmux server with one pane running a command."""

    def __init__(self, workdir, argv):
        if TMUX is None:
            raise AssertionError("tmux is not installed (it is in the Makefile's PACKAGES)")
        self.sock = os.path.join(workdir, "tmux.sock")
        conf = os.path.join(workdir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g history-limit 50000\n")
        # The shell outlives a Ctrl-C of the wizard (a trap with a command,
        # unlike an ignored signal, is not handed on to the program).
        cmd = "trap : INT; " + shlex.join(argv) + "; echo WIZARD-EXIT=$?; sleep 600"
        subprocess.run([TMUX, "-S", self.sock, "-f", conf, "new-session", "-d", "-x", "180", "-y", "50",
                        cmd], check=True, timeout=WAIT)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.sock] + list(args), capture_output=True, timeout=WAIT,
                              check=True).stdout.decode("utf-8", "replace")

    def screen(self):
        text = self.tmux("capture-pane", "-p", "-J", "-S", "-", "-E", "-")
        return "\n".join(l.rstrip() for l in text.split("\n")).rstrip()

    def type(self, text):
        if text:
            self.tmux("send-keys", "-l", "--", text)
        self.tmux("send-keys", "Enter")

    def key(self, name):
        self.tmux("send-keys", name)

    def close(self):
        subprocess.run([TMUX, "-S", self.sock, "kill-server"], capture_output=True, timeout=WAIT)


def read_config(path):
    """key -> value of a saved file; every line must be key="value" CR LF."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\r\n"), data
    out = {}
    for line in data[:-2].split(b"\r\n"):
        m = re.fullmatch(rb'([^=\r\n]+)=(["\'])([^\r\n]*)\2', line)
        assert m, "not a key=\"value\" line: %r in %r" % (line, data)
        out[m.group(1).decode()] = m.group(3).decode()
    return out


def dump1090_path():
    if os.path.exists("/usr/lib/zelt/dump1090"):
        return "/usr/lib/zelt/dump1090"
    return shutil.which("dump1090") or ""


class WizardTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zf_wizard_")
        self.cfg = os.path.join(self.dir, "zeltfeed.ini")
        self.logdir = os.path.join(self.dir, "logs")
        os.mkdir(self.logdir)
        self.pane = None
        self.service = None
        self.extra = []

    def tearDown(self):
        if self.pane:
            self.pane.close()
        if self.service:
            self.service.stop()
        for p in self.extra:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, mode="--signup", script=None, config=None, prefix=(), args=()):
        self.service = FakeSelfService(script).start()
        if config is not None:
            cfg = config
        else:
            cfg = self.cfg
        argv = list(prefix) + [BIN, mode, "--config-file=" + cfg, "--signup-host=127.0.0.1",
                               "--signup-port=%d" % self.service.port, "--dns-mode=ping"] + list(args)
        self.pane = Pane(self.dir, argv)

    def drive(self, steps):
        """steps: (text expected in the new output up to the prompt, answer)."""
        mark = 0
        for expect, answer in steps:
            deadline = time.monotonic() + WAIT
            while True:
                text = self.pane.screen()
                new = text[mark:]
                m = EXIT.search(new)
                if m:
                    self.fail("the wizard ended (%s) while waiting for %r:\n%s" % (m.group(1), expect, text))
                if text.endswith("$:"):
                    # A dump1090 that another test runs makes the wizard
                    # offer autoconfig; scripts that do not ask for it say no.
                    if text.endswith(AUTOCONFIG) and AUTOCONFIG not in expect and AUTOCONFIG in new:
                        mark = len(text)
                        self.pane.type("no")
                        continue
                    if expect in new:
                        break
                if time.monotonic() > deadline:
                    self.fail("no prompt after %r:\n%s" % (expect, text))
                time.sleep(0.02)
            mark = len(text)
            if answer is CTRL_D:
                self.pane.key("C-d")
            else:
                self.pane.type(answer)
        return mark

    def finish(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            text = self.pane.screen()
            m = EXIT.search(text)
            if m:
                return int(m.group(1)), text
            time.sleep(0.02)
        self.fail("the wizard did not end:\n" + self.pane.screen())

    def requests(self):
        return [(e["action"], e["query"]) for e in self.service.self_service_requests()]

    def write_config(self, text):
        with open(self.cfg, "wb") as f:
            f.write(text)
        return text

    # ----------------------------------------------------------------- scripts

    def test_signup_with_an_airport_code_and_a_network_beast(self):
        self.start()
        self.drive([
            ("Step 1.1", "a@bc"),                       # two characters after the @
            ("please enter correct email address!", "Test+ZF@Example.com"),
            ("Step 1.2", ""),
            ("Step 1.3", "maybe"),
            ("Step 1.3", "no"),
            ("Step 2", "kr-k"),
            ("Invalid character KR[-]k", "krk"),
            ("Validating email/location information...OK", "yes"),
            ("Step 4.1", "3"),
            ("Step 4.2", "1"),
            ("Step 4.3A", "127.0.0.1"),
            ("Step 4.3B", "70000"),
            ("please enter a correct port number 1-65000 !", "30005"),
            ("Step 5.1 - Would you like to enable RAW data feed on port 30334", "no"),
            ("Step 5.2", "yes"),
            ("Step 5.4", "no"),
            ("Step 6A", "1"),
            ("Step 6B", self.logdir), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        self.assertIn("Krakow Balice (KRK)", text)
        self.assertIn("Submitting form data...OK\n\nThank you for signing up", text)
        self.assertIn("Saving settings to %s...OK" % self.cfg, text)
        self.assertEqual(read_config(self.cfg), {
            "receiver": "beast-tcp", "zeltkey": SELF_SERVICE_KEY, "host": "127.0.0.1:30005", "bs": "yes",
            "raw": "no", "logmode": "1", "logpath": self.logdir, "mlat": "no", "mlat-without-gps": "no", "beast-out": "no"})
        self.assertEqual(stat.S_IMODE(os.stat(self.cfg).st_mode), 0o600)
        # The e-mail goes lower-cased, its "+" survives the query.
        self.assertEqual(self.requests(), [
            ("verify", {"action": "verify", "code": "KRK", "email": "test+zf@example.com"}),
            ("register", {"action": "register", "code": "KRK", "email": "test+zf@example.com", "rx": "3"})])

    def test_signup_for_mlat_with_coordinates_and_a_dvbt_stick(self):
        self.start()
        self.drive([
            ("Step 1.1", "me@example.org"),
            ("Step 1.2", ""),
            ("Step 1.3", "yes"),
            ("IMPORTANT: For MLAT calculations", "0.0"),
            ("Value 0.0 is incorrect", "80.0"),
            ("Value 80.0 is incorrect", "50.0777"),
            ("Step 3.B", "-179.9995"),
            ("Value -179.9995 is incorrect", "19.7848"),
            ("Step 3.C", "-2001"),
            ("Value -2001 is incorrect", "790"),
            ("Using latitude: 50.0777, longitude: 19.7848, altitude: 790ft above sea level", "yes"),
            ("Step 4.1 - Receiver selection (in order to run MLAT", "1"),
            ("Step 4.2 - Please select dump1090 variant", "1"),
            ("Step 4.3 - Enter your additional dump1090 arguments", "--gain 40 --ppm 2"),
            ("Step 5.1 - Would you like to enable RAW data feed on port 30002", "yes"),
            ("Step 5.2", "no"),
            ("Step 5.4", "no"),
            ("Step 6A", "3"),
            ("Value 3 is incorrect, please try again!", "0"),
            ("Step 6B", ""), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        expected = {"receiver": "dvbt", "zeltkey": SELF_SERVICE_KEY, "procargs": "--gain 40 --ppm 2",
                    "bs": "no", "raw": "yes", "logmode": "0", "logpath": "/var/log", "mlat": "yes",
                    "mlat-without-gps": "yes", "beast-out": "no"}
        if dump1090_path():
            expected["path"] = dump1090_path()
        self.assertEqual(read_config(self.cfg), expected)
        coords = {"latitude": "50.0777", "longitude": "19.7848", "altitude": "790", "email": "me@example.org"}
        self.assertEqual(self.requests(), [("verify", dict(action="verify", **coords)),
                                           ("register", dict(action="register", rx="1", **coords))])

    def test_a_verified_key_without_mlat_skips_the_location_usb_sbs1(self):
        self.start()
        self.drive([
            ("Step 1.1", "me@example.org"),
            ("Step 1.2", KEY[:15]),
            ("Value %s is incorrect, please enter correct value!" % KEY[:15], KEY),
            ("Verifying sharing key...OK\n\nYour sharing key is valid", "no"),
            ("Step 4.1", "2"),
            ("Step 4.2", "2"),
            ("Step 4.3A - Please enter your receiver's COM port", "/dev/no-such-tty"),
            ("does not exist in the file system", "/dev/null"),
            ("Step 4.3B - Please select your receiver's data baudrate", "3"),
            ("Step 5.1", "no"),
            ("Step 5.2", "no"),
            ("Step 5.3 - Would you like to enable SBS/Basestation RAW data feed on port 20072", "yes"),
            ("Step 5.4", "yes"),
            ("Step 6A", "2"),
            ("Step 6B", self.logdir), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        self.assertIn("Settings saved, please run \"sudo service zeltfeed restart\"", text)
        self.assertEqual(read_config(self.cfg), {
            "receiver": "sbs1usb", "zeltkey": KEY, "path": "/dev/null", "baudrate": "921600", "bs": "no",
            "raw": "no", "mpx": "yes", "logmode": "2", "logpath": self.logdir, "mlat": "no",
            "mlat-without-gps": "no", "beast-out": "yes"})
        self.assertEqual(self.requests(), [("check", {"action": "check", "skey": KEY, "email": "me@example.org"})])

    def test_a_verified_key_with_mlat_updates_the_station_network_microadsb(self):
        self.start()
        self.drive([
            ("Step 1.1", "me@example.org"),
            ("Step 1.2", KEY),
            ("Verifying sharing key...OK", "yes"),
            ("Step 3.A", "-33.9"),
            ("Step 3.B", "18.6"),
            ("Step 3.C", "150"),
            ("Step 4.1", "5"),
            ("Step 4.2", "1"),
            ("Step 4.3A", "127.0.0.1"),
            ("Step 4.3B", "30002"),
            ("Step 5.1", "no"),
            ("Step 5.2", "no"),
            ("Step 5.4", "no"),
            ("Step 6A", "0"),
            ("Step 6B", ""), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        self.assertNotIn("Validating", text)
        self.assertEqual(read_config(self.cfg)["receiver"], "avr-tcp")
        self.assertEqual(read_config(self.cfg)["zeltkey"], KEY)
        self.assertEqual(read_config(self.cfg)["host"], "127.0.0.1:30002")
        self.assertEqual(self.requests()[1], ("update", {
            "action": "update", "latitude": "-33.9000", "longitude": "18.6000", "altitude": "150",
            "email": "me@example.org", "rx": "5", "skey": KEY}))

    def test_usb_avr_and_beast_rates(self):
        for choice, baud, receiver, rate in (("4", "1", "avr", "57600"), ("3", "5", "beast", "3000000")):
            with self.subTest(receiver=receiver):
                if self.pane:
                    self.pane.close()
                    self.service.stop()
                if os.path.exists(self.cfg):
                    os.unlink(self.cfg)
                self.start()
                self.drive([("Step 1.1", "me@example.org"), ("Step 1.2", ""), ("Step 1.3", "no"),
                            ("Step 2", "EPKK"), ("OK", "yes"), ("Step 4.1", choice), ("Step 4.2", "2"),
                            ("Step 4.3A", "/dev/null"), ("Step 4.3B", "9"),
                            ("Value 9 is incorrect, please try again!", baud), ("Step 5.1", "no"),
                            ("Step 5.2", "no"), ("Step 5.4", "no"), ("Step 6A", "0"), ("Step 6B", ""), ("Step 7", "")])
                rc, text = self.finish()
                self.assertEqual(rc, 0, text)
                saved = read_config(self.cfg)
                self.assertEqual((saved["receiver"], saved["path"], saved["baudrate"]),
                                 (receiver, "/dev/null", rate))

    def test_autoconfig_with_a_dump1090_running(self):
        # A process named dump1090 is all the detection looks for.
        fake = os.path.join(self.dir, "dump1090")
        shutil.copy("/bin/sleep", fake)
        self.extra.append(subprocess.Popen([fake, "600"]))
        self.start()
        self.drive([
            ("Step 1.1", "me@example.org"),
            ("Step 1.2", ""),
            ("Step 1.3", "no"),
            ("Step 2", "KRK"),
            ("OK", "yes"),
            (AUTOCONFIG, "y"),
            ("Step 6A", "1"),
            ("Step 6B", ""), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        self.assertIn("We have detected that you already have a dump1090 instance running.", text)
        self.assertNotIn("Step 4.1", text)
        self.assertEqual(read_config(self.cfg), {
            "receiver": "avr-tcp", "zeltkey": SELF_SERVICE_KEY, "host": "127.0.0.1:30002", "bs": "no",
            "raw": "no", "logmode": "1", "logpath": "/var/log", "mlat": "no", "mlat-without-gps": "no"})
        self.assertEqual(self.requests()[1][1]["rx"], "4")

    def test_a_refused_location_is_asked_again(self):
        self.start(script={"verify": [self_service_refusal("Unknown airport"),
                                      fake_service.DEFAULT_SELF_SERVICE["verify"][0]]})
        self.drive([
            ("Step 1.1", "me@example.org"),
            ("Step 1.2", ""),
            ("Step 1.3", "no"),
            ("Step 2", "KRAKW"),
            ("ERROR\n\nUnknown airport\n\nWould you like to try again?\n\nEnter your choice (yes/no)$:", "yes"),
            ("Step 2", "KRK"),
            ("OK", "yes"),
            ("Step 4.1", "3"), ("Step 4.2", "1"), ("Step 4.3A", "127.0.0.1"), ("Step 4.3B", "30005"),
            ("Step 5.1", "no"), ("Step 5.2", "no"), ("Step 5.4", "no"), ("Step 6A", "0"), ("Step 6B", ""), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        self.assertIn("Entered code  KRAKW doesn't seem valid", text)
        self.assertEqual([q.get("code") for a, q in self.requests()], ["KRAKW", "KRK", "KRK"])
        self.assertEqual(read_config(self.cfg)["zeltkey"], SELF_SERVICE_KEY)

    def test_a_refused_registration_asks_and_on_no_saves_nothing(self):
        before = b'zeltkey="%s"\r\nhttpd="no"\r\ngt="45"\r\n' % OLD_KEY.encode()
        self.write_config(before)
        os.chmod(self.cfg, 0o640)
        self.start(script={"register": [self_service_refusal()]})
        self.drive([
            ("Step 1.1", "me@example.org"), ("Step 1.2", ""), ("Step 1.3", "no"), ("Step 2", "KRK"),
            ("OK", "yes"), ("Step 4.1", "3"), ("Step 4.2", "1"), ("Step 4.3A", "127.0.0.1"),
            ("Step 4.3B", "30005"), ("Step 5.1", "yes"), ("Step 5.2", "no"), ("Step 5.4", "no"), ("Step 6A", "0"), ("Step 6B", ""), ("Step 7", ""),
            ("Would you like to try again?\n\nEnter your choice (yes/no)$:", "yes"),
            ("Submitting form data...", "no"),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 255, text)
        self.assertIn("Submitting form data...ERROR\n\nUnknown error occured :(\n\nWould you like to try again?",
                      text)
        self.assertIn("Registration refused: nothing was saved.", text)
        self.assertEqual([a for a, q in self.requests()], ["verify", "register", "register"])
        with open(self.cfg, "rb") as f:
            self.assertEqual(f.read(), before)  # untouched
        self.assertEqual(stat.S_IMODE(os.stat(self.cfg).st_mode), 0o640)

    def test_the_web_password_is_typed_unseen_and_saved(self):
        self.write_config(b'zeltkey="%s"\r\nhttpd-password="Old-Secret-1"\r\n' % OLD_KEY.encode())
        self.start(mode="--reconfigure")
        self.drive([
            ("Step 4.1", "3"), ("Step 4.2", "1"), ("Step 4.3A", "127.0.0.1"), ("Step 4.3B", "30005"),
            ("Step 5.1", "no"), ("Step 5.2", "no"), ("Step 5.4", "no"), ("Step 6A", "0"), ("Step 6B", ""),
            ("It has a password; enter a new one to change it", "New-Secret-42"),
            ("Repeat the password$:", "New-Secret-4"),
            ("The two passwords differ", "New-Secret-42"),
            ("Repeat the password$:", "New-Secret-42"),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        self.assertNotIn("Secret", text)  # neither typed one shows on the terminal
        # The file holds the salted hash, not the password; the station's web
        # interface opens with the password typed, not with the old one.
        stored = read_config(self.cfg)["httpd-password"]
        self.assertRegex(stored, r"^pbkdf2-sha256\$[1-9][0-9]*\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=$")
        self.assertNotIn("Secret", stored)
        work = os.path.join(self.dir, "station")
        os.mkdir(work)
        ntp = zfstation.FakeNtp(work)
        port = zfpeers.free_port()
        st = webstation.WebStation(work, port, write_config=False, config_path=self.cfg, ntp_port=ntp.port)
        try:
            def status(password):
                auth = base64.b64encode(b"owner:" + password.encode()).decode()
                r = webstation.raw(port, webstation.get("/monitor.json", "Authorization: Basic %s\r\n" % auth))
                return webstation.status_line(r)

            def opens():
                try:
                    return status("New-Secret-42") == "HTTP/1.1 200 OK"
                except OSError:
                    return False

            self.assertTrue(zfpeers.wait_until(opens, webstation.WAIT), st.tail())
            self.assertEqual(status("Old-Secret-1"), "HTTP/1.1 401 Unauthorized")
            self.assertEqual(status(stored), "HTTP/1.1 401 Unauthorized")  # the hash is no password
            self.assertEqual(status("New-Secret-42"), "HTTP/1.1 200 OK")
            self.assertEqual(st.count("Secret"), 0, st.tail())
            self.assertEqual(st.count(stored[-20:]), 0, st.tail())
        finally:
            st.stop()
            ntp.stop()

    def test_reconfigure_asks_no_account_questions_and_sends_nothing(self):
        self.write_config(b'zeltkey="%s"\r\nmlat="yes"\r\nreceiver="dvbt"\r\n' % OLD_KEY.encode())
        self.start(mode="--reconfigure")
        self.drive([
            ("Step 4.1 - Receiver selection (in order to run MLAT", "4"),
            ("Step 4.2", "1"), ("Step 4.3A", "127.0.0.1"), ("Step 4.3B", "30002"),
            ("Step 5.1", "no"), ("Step 5.2", "yes"), ("Step 5.4", "no"), ("Step 6A", "2"), ("Step 6B", self.logdir), ("Step 7", ""),
        ])
        rc, text = self.finish()
        self.assertEqual(rc, 0, text)
        for absent in ("Step 1.1", "Step 1.2", "Step 1.3", "Step 2", "Step 3.A", "Submitting"):
            self.assertNotIn(absent, text)
        self.assertIn("Settings saved, please run \"sudo service zeltfeed restart\" to use new configuration.", text)
        self.assertEqual(read_config(self.cfg), {
            "receiver": "avr-tcp", "zeltkey": OLD_KEY, "host": "127.0.0.1:30002", "bs": "yes", "raw": "no",
            "logmode": "2", "logpath": self.logdir, "mlat": "yes", "mlat-without-gps": "yes", "beast-out": "no"})
        self.assertEqual(self.requests(), [])

    def test_a_configuration_that_cannot_be_saved_is_a_failure(self):
        target = os.path.join(self.dir, "taken")
        os.mkdir(target)  # a directory where the file should go
        self.start(mode="--reconfigure", config=target)
        self.drive([("Step 4.1", "3"), ("Step 4.2", "1"), ("Step 4.3A", "127.0.0.1"), ("Step 4.3B", "30005"),
                    ("Step 5.1", "no"), ("Step 5.2", "no"), ("Step 5.4", "no"), ("Step 6A", "0"), ("Step 6B", ""), ("Step 7", "")])
        rc, text = self.finish()
        self.assertEqual(rc, 255, text)
        self.assertIn("Saving settings to %s...ERROR" % target, text)
        self.assertTrue(os.path.isdir(target))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["logs", "taken", "tmux.conf", "tmux.sock"]))

    def test_a_configuration_the_user_may_not_write_ends_at_once(self):
        os.chmod(self.dir, 0o755)
        original = self.write_config(b'zeltkey="%s"\r\n' % OLD_KEY.encode())
        os.chmod(self.cfg, 0o644)
        self.start(prefix=["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"])
        rc, text = self.finish()
        self.assertEqual(rc, 255, text)
        self.assertIn("ERROR: config file '%s' is not writable. Please check that file permissions are correct!"
                      % self.cfg, text)
        self.assertNotIn("Step 1.1", text)
        with open(self.cfg, "rb") as f:
            self.assertEqual(f.read(), original)

    # ------------------------------------------------------- bad answers, bad input

    def untouched_after(self, script, steps, rc_expected, message):
        original = self.write_config(b'zeltkey="%s"\r\nreceiver="beast"\r\n' % OLD_KEY.encode())
        self.start(script=script)
        self.drive(steps)
        rc, text = self.finish()
        self.assertEqual(rc, rc_expected, text)
        self.assertIn(message, text)
        with open(self.cfg, "rb") as f:
            self.assertEqual(f.read(), original)
        return text

    def test_bad_service_answers_leave_the_file_untouched(self):
        cases = [
            ({"verify": [{"kind": "raw", "body": "<html>Service down</html>"}]}, 255,
             "Validating email/location information...Could not parse server response :("),
            ({"verify": [{"kind": "huge", "size": 200000}]}, 255,
             "Got no response or empty response from the server :("),
            ({"verify": [{"kind": "status"}]}, 255, "Got no response or empty response from the server :("),
            ({"verify": [{"kind": "json", "doc": {"result": ["success"], "info": {"x": 1}}}]}, 254,
             "ERROR\n\nUnknown error occured :("),
        ]
        for script, rc, message in cases:
            with self.subTest(message=message):
                if self.pane:
                    self.pane.close()
                    self.service.stop()
                steps = [("Step 1.1", "me@example.org"), ("Step 1.2", ""), ("Step 1.3", "no"), ("Step 2", "KRK")]
                if rc == 254:
                    steps.append(("Would you like to try again?", "no"))
                self.untouched_after(script, steps, rc, message)
        # A huge or unparsable key check ends the dialogue the same way.
        self.pane.close()
        self.service.stop()
        self.untouched_after({"check": [{"kind": "raw", "body": '{"result": "success", "info": '}]},
                             [("Step 1.1", "me@example.org"), ("Step 1.2", KEY)], 255,
                             "Verifying sharing key...Could not parse server response :(")

    def test_bad_terminal_input_never_corrupts_the_file(self):
        text = self.untouched_after(None, [
            ("Step 1.1", "x" * 300 + "@example.org"),            # longer than the room: refused whole
            ("please enter correct email address!", "me@example.org"),
            ("Step 1.2", ""),
            ("Step 1.3", "no"),
            ("Step 2", "KRK"),
            ("OK", "yes"),
            ("Step 4.1", "3"), ("Step 4.2", "1"),
            ("Step 4.3A", "127.0\x01.0\x1b.1"),                  # control characters
            ("please enter a correct hostname", "127.0.0.1"),
            ("Step 4.3B", "30005"), ("Step 5.1", "no"), ("Step 5.2", "no"), ("Step 5.4", "no"), ("Step 6A", "0"),
            ("Step 6B", "/var/\x01log"),
            ("is not accessible, please enter correct log path!", CTRL_D),   # end of input
        ], 255, "Input ended, nothing was saved.")
        self.assertNotIn("Saving settings", text)
        self.assertEqual([a for a, _ in self.requests()], ["verify"])

    def test_ctrl_c_ends_the_dialogue_without_saving(self):
        original = self.write_config(b'zeltkey="%s"\r\n' % OLD_KEY.encode())
        self.start()
        self.drive([("Step 1.1", "me@example.org"), ("Step 1.2", ""), ("Step 1.3", "no"), ("Step 2", "KRK"),
                    ("OK", "yes"), ("Step 4.1", "3")])
        deadline = time.monotonic() + WAIT
        while "Step 4.2" not in self.pane.screen() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.pane.key("C-c")
        rc, text = self.finish()
        self.assertEqual(rc, 128 + signal.SIGINT, text)
        with open(self.cfg, "rb") as f:
            self.assertEqual(f.read(), original)


if __name__ == "__main__":
    unittest.main(verbosity=2)
