"""Saving through the real station's web interface never loses the owner's
work and never sets another program: a hand edit made while the station
runs survives a save (with the comments and the order of the file), every
save replaces the file by a new one (new inode, mode 0600), the program
forms an attacker would try are refused with the file unchanged while
Debian's decoder is accepted, and a station that may write its file but
not its directory refuses the save with the reason, the file byte for byte
as it was. Needs root (files of other owners, a station run as nobody)."""

import os
import pwd
import shutil
import stat
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webstation as ws  # noqa: E402
import zfpeers  # noqa: E402
import zfstation  # noqa: E402

check = zfstation.check
MASKED = ws.KEY[:4] + "*" * 12
DECODER = "/usr/bin/dump1090-mutability"


def save(port, token, **fields):
    query = urllib.parse.urlencode(dict(fields, token=token))
    return ws.raw(port, ws.get("/save.bin?" + query, "Referer: http://127.0.0.1/settings.html\r\n"))


def file_state(path):
    with open(path, "rb") as f:
        data = f.read()
    st = os.stat(path)
    return data, st.st_ino, stat.S_IMODE(st.st_mode)


def hand_edits_and_programs(work, ntp):
    port = zfpeers.free_port()
    owner_text = ('# the owner\'s notes stay\r\nzeltkey="%s"\r\nreceiver="beast-tcp"\r\n'
                  'host="127.0.0.1:9"\r\nbs="yes"\r\ncustom-setting="keep me"\r\n' % ws.KEY)
    cfg_path = os.path.join(work, "zeltfeed.ini")
    with open(cfg_path, "w", newline="") as f:
        f.write(owner_text)
    os.chmod(cfg_path, 0o600)
    st = ws.WebStation(work, port, write_config=False, ntp_port=ntp.port, config_path=cfg_path)
    try:
        check(st.wait_listening(), "the web interface answers", st)
        token = st.config_json()["token"]

        # Edited by hand while the station runs: host changed, a key and a
        # comment added at the end.
        edited = owner_text.replace('host="127.0.0.1:9"', 'host="127.0.0.1:10"')
        edited += '# added by hand\r\nmlat-server="127.0.0.1"\r\n'
        with open(cfg_path, "w", newline="") as f:
            f.write(edited)
        _, inode, _ = file_state(cfg_path)
        # The page was opened before the edit: it still carries the old host.
        r = save(port, token, zeltkey=MASKED, receiver="beast-tcp", host="127.0.0.1:9", bs="no", mlat="no")
        check(ws.status_line(r) == "HTTP/1.1 302 Found", "the save succeeds: " + ws.status_line(r), st)
        data, new_inode, mode = file_state(cfg_path)
        want = edited.replace('bs="yes"', 'bs="no"') + 'mlat="no"\r\nmlat-without-gps="no"\r\n'
        check(data.decode() == want, "the hand edit, the comments and the order survive the save: %r" % data)
        check(new_inode != inode, "the save replaced the file (inode %d -> %d)" % (inode, new_inode))
        check(mode == 0o600, "the saved file keeps mode 0600 (%o)" % mode)
        check(sorted(os.listdir(work)).count("zeltfeed.ini") == 1 and
              not any(n.startswith("zeltfeed.ini.") for n in os.listdir(work)), "no temporary file is left")

        # The program forms an attacker would set; each is refused and the
        # file stays byte for byte.
        open_dir = os.path.join(work, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        script = os.path.join(open_dir, "dump1090")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec /bin/sh -i\n")
        os.chmod(script, 0o755)
        safe_dir = os.path.join(work, "safe")
        os.mkdir(safe_dir)
        os.chmod(safe_dir, 0o755)
        link = os.path.join(safe_dir, "dump1090")
        os.symlink("/bin/sh", link)
        os.chmod(work, 0o755)
        before = file_state(cfg_path)
        for path, why in [("/bin/sh", "is not a dump1090 decoder"), ("/usr/bin/python3", "is not a dump1090 decoder"),
                          ("/usr/bin/env", "is not a dump1090 decoder"),
                          (script, "may be changed by other users"), (link, "is not a dump1090 decoder")]:
            r = save(port, token, receiver="dvbt", path=path, procargs="--net-http-port 8080")
            check(ws.status_line(r) == "HTTP/1.1 400 Bad Request" and why.encode() in r,
                  "the program %s is refused (%s): %r" % (path, why, r[-200:]))
            check(file_state(cfg_path) == before, "the file is unchanged after refusing " + path)
        for args, why in [("--ifile /etc/shadow", "names a file or directory"), ("8080", "must start with an option")]:
            r = save(port, token, procargs=args)
            check(ws.status_line(r) == "HTTP/1.1 400 Bad Request" and why.encode() in r,
                  "the arguments %r are refused" % args)
            check(file_state(cfg_path) == before, "the file is unchanged after refusing %r" % args)
        # Two steps: a program path for a serial receiver, then DVB-T.
        r = save(port, token, receiver="beast", path="/bin/sh")
        check(ws.status_line(r) == "HTTP/1.1 302 Found", "a device path for a serial receiver is saved")
        stepped = file_state(cfg_path)
        r = save(port, token, receiver="dvbt")
        check(ws.status_line(r) == "HTTP/1.1 400 Bad Request" and file_state(cfg_path)[0] == stepped[0],
              "switching that receiver to DVB-T is refused: the path would run /bin/sh")

        r = save(port, token, receiver="dvbt", path=DECODER, procargs="--net-http-port 8080 --gain 49.6")
        check(ws.status_line(r) == "HTTP/1.1 302 Found", "Debian's decoder is accepted: %r" % r[-200:])
        text = file_state(cfg_path)[0].decode()
        for line in ['receiver="dvbt"', 'path="%s"' % DECODER, 'procargs="--net-http-port 8080 --gain 49.6"',
                     'mlat-server="127.0.0.1"', 'custom-setting="keep me"', 'zeltkey="%s"' % ws.KEY]:
            check(line + "\r\n" in text, "after the accepted save the file holds " + line)
    finally:
        st.stop()


def unwritable_directory(work, ntp):
    """The station as nobody: its file is its own, the directory is root's."""
    nobody = pwd.getpwnam("nobody")
    conf_dir = os.path.join(work, "etc")
    run_dir = os.path.join(work, "run")
    for d in (conf_dir, run_dir):
        os.mkdir(d)
        os.chmod(d, 0o755)
        os.chown(d, nobody.pw_uid, nobody.pw_gid)
    os.chmod(work, 0o755)
    cfg_path = os.path.join(conf_dir, "zeltfeed.ini")
    text = '# mine\r\nzeltkey="%s"\r\nreceiver="beast-tcp"\r\nhost="127.0.0.1:9"\r\n' % ws.KEY
    with open(cfg_path, "w", newline="") as f:
        f.write(text)
    os.chmod(cfg_path, 0o600)
    os.chown(cfg_path, nobody.pw_uid, nobody.pw_gid)
    # A copy of the binary nobody may run: the build tree may lie where
    # only root passes (a checkout in /root).
    binary = os.path.join(work, "zeltfeed")
    shutil.copy2(zfstation.BIN, binary)
    os.chmod(binary, 0o755)

    def start_as_nobody():
        port = zfpeers.free_port()
        st = ws.WebStation(run_dir, port, write_config=False, ntp_port=ntp.port, config_path=cfg_path,
                           user="nobody", binary=binary)
        if not st.wait_listening():
            st.stop()
            check(False, "the station runs as nobody", st)
        return st, port, st.config_json()

    st, port, cfg = start_as_nobody()
    try:
        check(cfg["writable"] == 1, "its file and directory are its own: writable")
        # The directory is taken away while it runs.
        os.chown(conf_dir, 0, 0)
        before = file_state(cfg_path)
        r = save(port, cfg["token"], bs="no")
        reason = b"cannot create a temporary file in " + conf_dir.encode() + b": Permission denied"
        check(ws.status_line(r) == "HTTP/1.1 500 Internal Server Error" and reason in r,
              "the save is refused with the reason: %r" % r[-300:])
        check(file_state(cfg_path) == before and before[0].decode() == text,
              "the file is left byte for byte, same inode and mode")
        check(os.listdir(conf_dir) == ["zeltfeed.ini"], "nothing is left beside it")
        check(st.proc.poll() is None, "the station keeps running")
    finally:
        st.stop()
    # Started so, the station says at once that it cannot save.
    st, port, cfg = start_as_nobody()
    try:
        check(cfg["writable"] == 0, "a directory it cannot write makes the settings read-only")
        r = save(port, cfg["token"], bs="no")
        check(b"Config file is not writable!" in r and file_state(cfg_path)[0].decode() == text,
              "a save then only says so")
    finally:
        st.stop()


def main():
    check(os.geteuid() == 0, "the test runs as root (files of other owners, a station as nobody)")
    check(os.path.exists(DECODER), "Debian's decoder is installed")
    work = tempfile.mkdtemp(prefix="zf_web_save_")
    ntp = zfstation.FakeNtp(work)
    try:
        os.chmod(work, 0o755)  # nobody passes through
        for name, part in (("a", hand_edits_and_programs), ("b", unwritable_directory)):
            os.mkdir(os.path.join(work, name))
            part(os.path.join(work, name), ntp)
    finally:
        ntp.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("web save checks passed")


if __name__ == "__main__":
    main()
