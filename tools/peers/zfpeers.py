"""Small helpers shared by the test peers and the end-to-end tests.

Everything here stays on 127.0.0.1. Standard library only.

    free_port()            a TCP port nobody listens on right now
    free_tcp_udp_port()    a port free for both TCP and UDP (the service
                           servers speak both on one number)
    start_process(argv, ready=..., timeout=...)
                           starts a child with its standard output piped,
                           waits for a line matching `ready` and returns
                           (process, that line)
    stop_process(proc)     SIGTERM by pid, then SIGKILL after a grace time;
                           returns the exit status
    read_jsonl(path)       the JSON objects of a JSON-lines file
    read_monitor(path)     the key=value lines of a station's monitor file as
                           a dict (empty while the file is missing)
    monitor_value(path, key)
                           one key of it (None while absent)
    wait_until(pred, timeout)
                           polls pred() until true or timeout; returns its
                           last value
    binary_dir(), source_dir()
                           ZF_BINARY_DIR and ZF_SOURCE_DIR (set by CTest)
"""

import json
import os
import re
import select
import signal
import socket
import subprocess
import time

LOOPBACK = "127.0.0.1"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def free_tcp_udp_port(attempts=50):
    for _ in range(attempts):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            t.bind((LOOPBACK, 0))
            port = t.getsockname()[1]
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                u.bind((LOOPBACK, port))
                return port
            except OSError:
                continue
            finally:
                u.close()
        finally:
            t.close()
    raise RuntimeError("no port free for both TCP and UDP")


def start_process(argv, ready=None, timeout=10.0, env=None, cwd=None, stderr=None):
    """Starts argv; with `ready` (a regular expression) waits up to timeout
    seconds for a standard-output line that matches it. Returns (proc, line);
    the line is None without `ready`. Raises RuntimeError when the child
    ends or stays silent."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL,
                            env=env, cwd=cwd, text=True, bufsize=1)
    if ready is None:
        return proc, None
    pattern = re.compile(ready)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        line = proc.stdout.readline()
        if not line:
            break
        if pattern.search(line):
            return proc, line.rstrip("\n")
    stop_process(proc)
    raise RuntimeError("%s did not become ready" % argv[0])


def start_listener(argv, err_path, timeout=20.0):
    """Starts a peer that listens on a port of its choice and names it on
    standard error ("listening on 127.0.0.1:PORT", as the traffic generator
    does); the error output goes to err_path, so a long run never blocks on
    a full pipe. Returns (proc, port); raises RuntimeError when the peer
    ends or names no port in time."""
    with open(err_path, "w") as err:
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    pattern = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        with open(err_path) as f:
            m = pattern.search(f.read())
        if m:
            return proc, int(m.group(1))
        time.sleep(0.05)
    stop_process(proc)
    raise RuntimeError("%s did not start listening" % argv[0])


def stop_process(proc, grace=5.0):
    """Ends a child started here (by its pid only) and returns its status."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()
    return proc.returncode


def read_jsonl(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def read_monitor(path):
    keys = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                k, sep, v = line.rstrip("\n").partition("=")
                if sep:
                    keys[k] = v
    except OSError:
        pass
    return keys


def monitor_value(path, key):
    """One key of the monitor file, None while it is absent."""
    return read_monitor(path).get(key)


def wait_until(pred, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    value = pred()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = pred()
    return value


def binary_dir():
    return os.environ.get("ZF_BINARY_DIR", os.path.join(source_dir(), "build"))


def source_dir():
    return os.environ.get("ZF_SOURCE_DIR",
                          os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
