"""The station cross-built for 32-bit (armhf) and 64-bit (arm64) ARM with
Debian's cross compilers, run under qemu-user: --version, then a replay of
the committed sample whose BaseStation text must equal the native build's
(the clock fields of each line, the time of decoding, left out).

Only the station is cross-built (no tests, benchmarks or tools), in
<build>/cross-<arch>; a rebuild is incremental. It is linked statically:
Debian 12's qemu-user (7.2) crashes in the C library's fork and thread
start of any dynamically linked armhf program on newer host kernels, and
hangs the arm64 one, while static programs run."""

import os
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.environ.get("ZF_SOURCE_DIR", ".")
BUILD = os.environ.get("ZF_BINARY_DIR", os.path.join(SRC, "build"))
sys.path.insert(0, os.path.join(SRC, "tools", "peers"))
import zfpeers  # noqa: E402
import zftruth  # noqa: E402
from zfstation import BIN, FakeNtp, check, local_options  # noqa: E402

SAMPLE = os.path.join(SRC, "samples", "zeltsim_20ac_60s.beast")
STATION_POS = ("52.3", "4.76")
ARCHES = {"armhf": ("qemu-arm", "/usr/arm-linux-gnueabihf"),
          "arm64": ("qemu-aarch64", "/usr/aarch64-linux-gnu")}
BUILD_JOBS = "4"
BUILD_TIMEOUT_S = 900
REPLAY_TIMEOUT_S = 240
# BaseStation MSG lines: fields 7..10 (date and time generated and logged)
# are the station's clock, not the traffic.
CLOCK_FIELDS = slice(6, 10)


def cross_build(arch):
    out = os.path.join(BUILD, "cross-" + arch)
    cfg = subprocess.run(["cmake", "-S", SRC, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                          "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SRC, "cmake", "toolchain-%s.cmake" % arch),
                          "-DZF_TESTS=OFF", "-DZF_BENCH=OFF", "-DZF_FUZZ=OFF", "-DZF_SANITIZE=OFF",
                          "-DZF_TEST_HOOKS=OFF", "-DZF_WERROR=ON", "-DZF_STATIC=ON"],
                         capture_output=True, text=True, timeout=BUILD_TIMEOUT_S)
    if cfg.returncode != 0:
        return None, cfg.stdout[-1500:] + cfg.stderr[-1500:]
    b = subprocess.run(["ninja", "-C", out, "-j", BUILD_JOBS, "zeltfeed"], capture_output=True, text=True,
                       timeout=BUILD_TIMEOUT_S)
    if b.returncode != 0:
        return None, b.stdout[-3000:] + b.stderr[-1500:]
    return os.path.join(out, "zeltfeed"), ""


def replay(prefix, workdir, ntp_port):
    """BaseStation text of one replay of the sample, clock fields left out."""
    os.makedirs(workdir, exist_ok=True)
    fifo = os.path.join(workdir, "replay.fifo")
    os.mkfifo(fifo)
    port = zfpeers.free_port()
    argv = prefix + local_options(workdir, ntp_port) + [
        "--receiver=beast", "--path=file://" + fifo, "--play-once=yes", "--bs=yes", "--bs-port=%d" % port,
        "--raw=no", "--receiver-lat=" + STATION_POS[0], "--receiver-lon=" + STATION_POS[1]]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            cwd=workdir, text=True, errors="replace")
    out = []
    threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()
    try:
        # The listener is announced before it listens: the client tries
        # again until it is taken.
        try:
            client = zftruth.TextClient(port, 120)
        except OSError as e:
            return None, "no connection to the BaseStation port (%s)\n%s" % (e, "".join(out[-30:]))
        try:
            if not zfpeers.wait_until(lambda: any("New client connected" in l for l in out), 60, 0.1):
                return None, "".join(out[-30:])
            with open(fifo, "wb") as w, open(SAMPLE, "rb") as r:
                w.write(r.read())
            status = proc.wait(REPLAY_TIMEOUT_S)
            client.thread.join(10)  # the station's exit ends the stream
        finally:
            client.close()
        if status != 0:
            return None, "status %s\n%s" % (status, "".join(out[-30:]))
    finally:
        if proc.poll() is None:
            zfpeers.stop_process(proc)
    kept = []
    for l in client.lines:
        f = l.split(",")
        if len(f) >= 10:
            del f[CLOCK_FIELDS]
        kept.append(",".join(f))
    return kept, ""


def main():
    check(os.path.exists(SAMPLE), "the sample is there")
    t0 = time.monotonic()
    built, threads = {}, []
    for arch in ARCHES:
        def body(arch=arch):
            built[arch] = cross_build(arch)
        threads.append(threading.Thread(target=body))
        threads[-1].start()
    for t in threads:
        t.join()
    print("cross builds: %.0f s" % (time.monotonic() - t0))
    for arch, (binary, log) in built.items():
        check(binary is not None, "%s: the station cross-builds\n%s" % (arch, log))
        file_out = subprocess.run(["file", "-b", binary], capture_output=True, text=True).stdout \
            if os.path.exists("/usr/bin/file") else ""
        if file_out:
            print("%s: %s" % (arch, file_out.strip()))

    want = subprocess.run([BIN, "--version"], capture_output=True, text=True, timeout=60).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="zf-cross-") as work:
        ntp = FakeNtp(work)
        try:
            native, log = replay([BIN], os.path.join(work, "native"), ntp.port)
            check(native is not None and len(native) > 1000,
                  "native replay gives %d BaseStation lines\n%s" % (len(native or []), log))
            for arch, (qemu, sysroot) in ARCHES.items():
                prefix = [qemu, "-L", sysroot, built[arch][0]]
                v = subprocess.run(prefix + ["--version"], capture_output=True, text=True, timeout=60)
                check(v.returncode == 0 and v.stdout.strip() == want,
                      "%s under %s: --version prints %r" % (arch, qemu, v.stdout.strip()))
                t1 = time.monotonic()
                got, log = replay(prefix, os.path.join(work, arch), ntp.port)
                check(got is not None, "%s: the replay ends with status 0\n%s" % (arch, log))
                if got != native:
                    diff = next((i for i, (a, b) in enumerate(zip(got, native)) if a != b), min(len(got), len(native)))
                    print("first difference at line %d:\n  %s: %s\n  native: %s" % (
                        diff, arch, got[diff] if diff < len(got) else "(end)",
                        native[diff] if diff < len(native) else "(end)"))
                check(got == native, "%s: %d BaseStation lines, equal to the native replay (%.0f s under qemu)"
                      % (arch, len(got), time.monotonic() - t1))
        finally:
            ntp.stop()
    print("cross checks passed in %.0f s" % (time.monotonic() - t0))


if __name__ == "__main__":
    main()
