"""The station's pages in a real browser: Debian's Chromium driven by
playwright-core (tests/web/node_modules, installed by `make test`). Against
the real binary reading simulated traffic from the generator:

  - the status page fills from /monitor.json;
  - values holding HTML or a script are shown as text;
  - a page of another origin that embeds the command URLs changes nothing;
  - a page whose own name is re-pointed at the station (DNS rebinding:
    the browser resolves evil.test to 127.0.0.1 and a relay hands its
    requests to the station unchanged) reads nothing and changes nothing;
  - the tracked page lists the generator's aircraft and draws the scope;
  - the settings page saves through its own button, the file changes and
    the key and unrelated keys survive; the Beast output chosen there
    listens on its port after the restart;
  - the restart page restarts the station (same pid, re-executed) and
    returns to the status page.

Screenshots go to <build>/web-artefacts/."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
CHROMIUM, PLAYWRIGHT = ws.CHROMIUM, ws.PLAYWRIGHT
SIM = os.path.join(zfpeers.binary_dir(), "zeltsim")
ARTEFACTS = os.path.join(zfpeers.binary_dir(), "web-artefacts")
STATION_POS = ("52.3", "4.76")
HTML_PATH = "<img src=x onerror='window.__pwned=1'><b>bold</b>"
HTML_DNS = "<script>window.__pwned=2</script>"


def browser(phase, **args):
    return ws.browser(phase, "http://127.0.0.1:%d" % args.pop("port"), ARTEFACTS, **args)


def attacker_site(station_port):
    """Another origin (another port) whose pages embed the command URLs."""
    station = "http://127.0.0.1:%d" % station_port
    pages = {
        "/attack.html": """<!DOCTYPE html><html><body>
<img src="{s}/restart.bin?token=00000000000000000000000000000000">
<img src="{s}/shutdown.bin">
<img src="{s}/save.bin?zeltkey=EVILEVILEVILEVIL&bs=no">
<iframe src="{s}/restart.html"></iframe>
<iframe src="{s}/shutdown.html?token=guess"></iframe>
<iframe name="sink"></iframe>
<form id="f" action="{s}/save.bin" method="get" target="sink">
<input name="token" value="guess"><input name="zeltkey" value="EVILEVILEVILEVIL"><input name="bs" value="no">
</form>
<script>
window.attackLog = [];
document.getElementById('f').submit();
fetch('{s}/config.json').then(function (r) {{ return r.json(); }}).then(function (c) {{
  window.attackLog.push('read the token');
  return fetch('{s}/restart.bin?token=' + c.token, {{mode: 'no-cors'}});
}}).catch(function () {{ window.attackLog.push('config.json blocked'); }});
fetch('{s}/shutdown.bin?token=x', {{mode: 'no-cors'}}).catch(function () {{}});
</script></body></html>""".format(s=station),
        "/navigate.html": """<!DOCTYPE html><html><body><script>
setTimeout(function () {{ window.location.href = '{s}/restart.html'; }}, 200);
</script></body></html>""".format(s=station),
    }

    class Handler(ws.QuietHandler):
        def do_GET(self):
            body = pages.get(self.path, "").encode()
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return ws.local_http_server(Handler)


def listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


REBIND_NAME = "evil.test"
REBIND_PAGE = """<!DOCTYPE html><html><body><p>Nothing to see here</p><script>
window.rebindLog = [];
function note(t) { window.rebindLog.push(t); }
function tryText(path) {
  return fetch(path, {cache: 'no-store'}).then(function (r) {
    return r.text().then(function (t) { note(path + ' ' + r.status + ' ' + t.slice(0, 300)); return t; });
  }).catch(function (e) { note(path + ' failed ' + e); return ''; });
}
tryText('/monitor.json').then(function () { return tryText('/config.json'); }).then(function (t) {
  var m = /"token":"([0-9a-f]{32})"/.exec(t);
  note(m ? 'read the token' : 'no token');
  var token = m ? m[1] : '00000000000000000000000000000000';
  return tryText('/save.bin?token=' + token + '&zeltkey=EVILEVILEVILEVIL&bs=no&receiver=beast');
}).then(function () { return tryText('/restart.bin?token=x'); })
  .then(function () { window.rebindDone = true; });
</script></body></html>"""


def rebinding_relay(station_port):
    """The other site after its name was re-pointed: /rebind.html is its own
    page, every other request goes to the station byte for byte (the Host
    and Origin headers still name evil.test)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    seen = []

    def pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(c):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(65536)
            if not chunk:
                c.close()
                return
            head += chunk
        seen.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
        if head.startswith(b"GET /rebind.html "):
            body = REBIND_PAGE.encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % len(body) + body)
            c.close()
            return
        s = socket.create_connection(("127.0.0.1", station_port))
        s.sendall(head)
        threading.Thread(target=pipe, args=(s, c), daemon=True).start()
        pipe(c, s)

    def accept():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener, seen


def main():
    for need, what in [(CHROMIUM, "Debian's chromium"), (PLAYWRIGHT, "playwright-core in tests/web/node_modules"),
                       (SIM, "the traffic generator")]:
        check(os.path.exists(need), what + " is installed (make test installs it)")
    check(shutil.which("node") is not None, "node is installed")
    shutil.rmtree(ARTEFACTS, ignore_errors=True)
    os.makedirs(ARTEFACTS)
    work = tempfile.mkdtemp(prefix="zf_web_browser_")
    ntp = zfstation.FakeNtp(work)
    sim, line = zfpeers.start_process([SIM, "--beast-listen", "0", "--aircraft", "40", "--seed", "5",
                                       "--lat", STATION_POS[0], "--lon", STATION_POS[1]],
                                      ready=r"listening on 127\.0\.0\.1:\d+", stderr=subprocess.STDOUT)
    sim_port = int(re.search(r":(\d+)", line).group(1))
    port = zfpeers.free_port()
    config = [("zeltkey", ws.KEY), ("receiver", "beast-tcp"), ("host", "127.0.0.1:%d" % sim_port),
              ("path", HTML_PATH), ("dns-mode", HTML_DNS), ("net-port", "9100"),
              ("receiver-lat", STATION_POS[0]), ("receiver-lon", STATION_POS[1]), ("my-own-key", "stays")]
    st = ws.WebStation(work, port, config, ntp_port=ntp.port)
    attacker = attacker_site(port)
    relay, relayed = rebinding_relay(port)
    try:
        check(st.wait_listening(), "the web interface answers", st)
        pid = st.proc.pid
        base = "http://127.0.0.1:%d" % port

        out = browser("status,html", port=port)
        check(out["receiver"] == "beast-tcp Connected", "status page: receiver " + out["receiver"])
        check(out["version"] == "Version: Linux/generic/armv7l/" + st.monitor()["build_version"],
              "status page: " + out["version"])
        check(out["updated"].startswith("Updated: ") and out["updated"] != "Updated: N/A", "status page: " + out["updated"])
        check(out["tracked"].isdigit(), "status page: aircraft tracked " + out["tracked"])
        check(out["firstTracked"].isdigit(), "status page: the first update already shows the aircraft "
              "tracked (a few seconds after the start, before the first 30 s sweep): " + out["firstTracked"])
        check("token=" in out["restartHref"], "the restart link carries the page token")
        check(out["pathInput"] == HTML_PATH and out["pathLive"] == HTML_PATH,
              "HTML in a value is shown as text in the form and the live column")
        check("dns-mode: " + HTML_DNS in out["maintained"], "a script in a kept value is shown as text")
        check(out["images"] == 0 and out["pwned"] is None, "no markup from a value reached the page")
        check(all(u.startswith(base + "/") for u in out["requests"]), "the pages asked only the station")

        before = st.config_lines()
        out = browser("attack", port=port, attacker="http://127.0.0.1:%d" % attacker.server_address[1])
        check("read the token" not in out["attackerLog"], "another origin cannot read the page token")
        check(out["confirmShown"] and not out["waitingShown"], "the restart page opened from another site only asks")
        check(st.proc.poll() is None and st.proc.pid == pid, "the station still runs after the other site's page")
        check(st.count("restarting") == 0 and st.monitor().get("shutdown") == "no", "nothing was restarted or stopped")
        check(st.config_lines() == before, "the configuration file is unchanged")

        before = st.config_lines()
        relay_port = relay.getsockname()[1]
        out = browser("rebind", port=port, attacker="http://%s:%d" % (REBIND_NAME, relay_port),
                      resolverRules="MAP %s 127.0.0.1" % REBIND_NAME)
        log = out.get("rebindLog", [])
        print("rebinding page saw:", log)
        check(out["pageUrl"].startswith("http://%s:%d/" % (REBIND_NAME, relay_port)) and
              any(l.startswith("GET /config.json ") for l in relayed),
              "the rebinding page ran under its own name and its requests reached the station")
        check("read the token" not in log and not any(ws.KEY[:4] in l or '"file"' in l for l in log),
              "the rebinding page read nothing (no token, no settings)")
        check(all(" 403 " in l for l in log if l.startswith("/")), "every request of the rebinding page got 403")
        time.sleep(0.5)
        check(st.config_lines() == before, "the configuration file is byte-identical after the rebinding page")
        check(st.proc.poll() is None and st.proc.pid == pid and st.monitor().get("shutdown") == "no",
              "the station was neither restarted nor stopped")

        out = browser("tracked", port=port)
        check(len(out["lines"]) >= 5, "the tracked page lists %d aircraft" % len(out["lines"]))
        with_pos = [l for l in out["lines"] if " Lat: N/A" not in l]
        check(len(with_pos) >= 5 and all(re.search(r"Lat: 5\d\.\d{4} Long: \d\.\d{4}|Lat: \d\d\.\d{4}", l)
                                          for l in with_pos), "listed positions lie around the station")
        check(out["drawn"] >= 5 and out["inked"] > 2000, "the scope draws %d aircraft (%d pixels)" % (out["drawn"], out["inked"]))
        check(out["note"].startswith("Station,"), "the scope is centred on the station: " + out["note"])
        check(all(l.startswith("https://www.zelt.example/flight/") for l in out["links"]),
              "callsigns link to the flight page (%d links)" % len(out["links"]))
        check(all(u.startswith(base + "/") for u in out["requests"]), "the tracked page asked only the station")
        check(out["rateNote"].startswith("Last 10 s: "), "the status page draws the message rate: " + out["rateNote"])

        beast_port = zfpeers.free_port()
        check(not listens(beast_port), "no Beast output on 127.0.0.1:%d before the save" % beast_port)
        out = browser("save", port=port, procargs="--gain 42", beastOutPort=beast_port)
        check(out["beastOutBefore"] == "no", "the settings page shows the Beast output off")
        text = st.config_lines().decode()
        check(out["url"].startswith(base + "/settings.html?time="), "the save returns to the settings page")
        for want in ['procargs="--gain 42"', 'raw="yes"', 'bs="yes"', 'zeltkey="%s"' % ws.KEY, 'net-port="9100"',
                     'my-own-key="stays"', 'receiver-lat="52.3"', 'dns-mode="%s"' % HTML_DNS,
                     'path="%s"' % HTML_PATH, 'beast-out="yes"', 'beast-out-port="%d"' % beast_port]:
            check(want + "\r\n" in text, "saved file holds " + want)
        check(out["procargsAfter"] == "--gain 42" and out["keyField"] == ws.KEY[:4] + "*" * 12,
              "the settings page shows the saved file with the key masked")

        out = browser("restart", port=port)
        check(out["finalUrl"] == base + "/index.html", "the restart page returned to the status page")
        check(any("/restart.html?token=" in u for u in out["visited"]), "through the restart page")
        check(st.proc.poll() is None and st.proc.pid == pid, "same pid after the restart")
        check(st.count("Terminated successfully, restarting") == 1 and st.count("Built on") == 2,
              "the station re-executed itself once")
        check(st.monitor().get("cfg_raw") == "yes", "the restarted station uses the saved settings")
        check(st.wait_for("[beast][i]Starting server on 127.0.0.1:%d" % beast_port, timeout=ws.WAIT)
              and zfpeers.wait_until(lambda: listens(beast_port), 10),
              "the restarted station serves its Beast output on 127.0.0.1:%d" % beast_port, st)
        print("screenshots:", ", ".join(sorted(os.listdir(ARTEFACTS))))
    finally:
        relay.close()
        attacker.shutdown()
        st.stop()
        zfpeers.stop_process(sim)
        ntp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
