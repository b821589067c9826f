#!/usr/bin/env python3
"""The recordings in samples/ are what their README's command line makes, and
the Beast replay server in tools/peers/ serves them whole."""
import os
import shlex
import socket
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("ZF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM = os.environ.get("ZELTSIM") or os.path.join(os.environ.get("ZF_BINARY_DIR", "build"), "zeltsim")
failures, passed = [], [0]


def check(cond, what):
    if cond:
        passed[0] += 1
    else:
        failures.append(what)
        print("FAIL:", what)


def readme_command():
    with open(os.path.join(SOURCE, "samples", "README.md")) as f:
        for line in f:
            if line.strip().startswith("build/zeltsim "):
                return shlex.split(line.strip())[1:]
    return None


def count_beast(data):
    n, i = 0, 0
    while i + 1 < len(data):
        if data[i] == 0x1A and data[i + 1] in (0x32, 0x33):
            need, j, got = (14 if data[i + 1] == 0x32 else 21), i + 2, 0
            while got < need and j < len(data):
                j += 2 if data[j] == 0x1A else 1
                got += 1
            n += 1
            i = j
        else:
            i += 1
    return n


def main():
    args = readme_command()
    check(args is not None, "samples/README.md holds the generating command line")
    if args is None:
        print(f"{passed[0]} passed, {len(failures)} failed")
        return 1
    with tempfile.TemporaryDirectory(prefix="zeltsim-samples-") as tmp:
        redirected = [os.path.join(tmp, os.path.basename(a)) if a.startswith("samples/") else a for a in args]
        r = subprocess.run([SIM] + redirected + ["--quiet"], capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        check(r.returncode == 0, f"the README command runs ({r.stderr!r})")
        for a in args:
            if a.startswith("samples/"):
                with open(os.path.join(SOURCE, a), "rb") as f1, open(os.path.join(tmp, os.path.basename(a)), "rb") as f2:
                    check(f1.read() == f2.read(), f"{a} is what the command makes")
    beast_path = os.path.join(SOURCE, "samples", "zeltsim_20ac_60s.beast")
    with open(beast_path, "rb") as f:
        sample = f.read()
    check(len(sample) < 300 * 1024, "the Beast sample stays under 300 KB")

    server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tools", "peers", "beast_server.py"), beast_path,
                               "--speed", "0", "--max-clients", "1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        check(line.startswith("listening on 127.0.0.1:"), f"the replay server reports its port ({line!r})")
        port = int(line.split(":")[1].split()[0])
        got = b""
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        check(got == sample, "the replay server sends the whole recording unchanged")
        check(count_beast(got) == 6598, "6598 frames replayed")
        check(server.wait(timeout=10) == 0, "the replay server exits after its one client")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        server.stdout.close()
        server.stderr.close()
    with tempfile.TemporaryDirectory(prefix="zeltsim-replay-") as tmp:
        junk = os.path.join(tmp, "junk.beast")
        with open(junk, "wb") as f:
            f.write(bytes([0x1A, 0x33, 0x1A, 0x1A, 0x1A, 0x35]) + os.urandom(64).replace(b"\x1a", b"") + b"\x1a\x32\x01")
        server_py = os.path.join(SOURCE, "tools", "peers", "beast_server.py")
        for path, what in ((junk, "no frames"), (os.path.join(tmp, "missing.beast"), "cannot read")):
            r = subprocess.run([sys.executable, server_py, path], capture_output=True, text=True, timeout=30,
                               stdin=subprocess.DEVNULL)
            check(r.returncode == 1 and what in r.stderr, f"the replay server refuses {os.path.basename(path)} ({r.stderr!r})")
    print(f"{passed[0]} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
