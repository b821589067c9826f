#!/usr/bin/env bash
# The README's first commands, as a new user runs them, on a minimal
# Debian 12 that has nothing installed (make bootstrap-check; root only).
#
#   tools/bootstrap_check.sh [--build-only] [--keep] [WORK_DIR]
#
# Builds a fresh root with mmdebstrap (variant minbase, bookworm) in
# WORK_DIR (default /var/tmp/zf-bootstrap), clones the current checkout's
# HEAD into it, takes the command block of the README's first section and
# runs it there verbatim, one command at a time (the clone's placeholder
# <repository> becomes that clone). "make run" is started in the
# background; the check connects to its BaseStation feed and its web page
# on 127.0.0.1 and then stops it as Ctrl-C would. --build-only leaves
# "make test" out (what a user who only builds and runs gets). Prints each
# step's time and result, the package summaries and the test counts of each
# pass; exits 1 when a step fails. The root shares the host's network; only
# 127.0.0.1 is used besides the package registries. JOBS (environment)
# is handed to make.
set -euo pipefail

build_only=0 keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=1; shift ;;
    --keep) keep=1; shift ;;
    -*) echo "usage: $0 [--build-only] [--keep] [WORK_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
work="${1:-/var/tmp/zf-bootstrap}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tree="$(dirname "$here")"
readme="$tree/README.md"

[ "$(id -u)" -eq 0 ] || { echo "bootstrap-check: needs root (mmdebstrap, systemd-nspawn)" >&2; exit 1; }
for tool in mmdebstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "bootstrap-check: needs $tool (make bootstrap-check installs it)" >&2; exit 1; }
done

# The command block of the README's first section: its indented lines,
# each one command.
mapfile -t commands < <(awk '/^## / { n++ } n == 1 && /^    [^ ]/ { sub(/^    /, ""); print }' "$readme")
[ "${#commands[@]}" -gt 0 ] || { echo "bootstrap-check: no command block in the README's first section" >&2; exit 1; }
if [ "$build_only" -eq 1 ]; then
  kept=()
  for c in "${commands[@]}"; do [ "$c" = "make test" ] || kept+=("$c"); done
  commands=("${kept[@]}")
fi

root="$work/root"
logs="$work/logs"
# A root an earlier check left (a failed or --keep run) is replaced; the
# mounts it had went with that run's namespace.
if [ -e "$root" ]; then
  if [ -f "$root/zf-check.sh" ] || [ ! -e "$root/etc" ]; then
    rm -rf --one-file-system "$root"
  else
    echo "bootstrap-check: $root exists and is not a root of an earlier check; remove it first" >&2
    exit 1
  fi
fi
mkdir -p "$work" "$logs"
rm -f "$logs"/*

report="$logs/host.tsv"   # the steps inside the root go to steps.tsv
: >"$report"
fail=0
step() {  # name seconds result
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$report"
  printf '[bootstrap] %-28s %6ss  %s\n' "$1" "$2" "$3"
}

t0=$(date +%s)
if mmdebstrap --variant=minbase bookworm "$root" >"$logs/mmdebstrap.log" 2>&1; then
  step "mmdebstrap minbase bookworm" $(($(date +%s) - t0)) ok
else
  step "mmdebstrap minbase bookworm" $(($(date +%s) - t0)) FAILED
  tail -n 20 "$logs/mmdebstrap.log"
  exit 1
fi

# What an installed system has and mmdebstrap leaves out: the installer's
# /etc/hosts (localhost as 127.0.0.1 and ::1) and a host name.
echo zfbootstrap >"$root/etc/hostname"
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	zfbootstrap

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
# The network's property, not the project's: where this machine reaches the
# registries through a proxy with a certificate authority of its own, the
# root gets the host's CA certificates, so that npm (and apt over https)
# trust the same proxy.
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  mkdir -p "$root/etc/ssl/certs"
  cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
fi

# The tree: a clone of the checkout's HEAD (what is committed).
git clone -q --bare "$tree" "$root/srv/zeltfeed.git"
commit="$(git -C "$tree" rev-parse --short HEAD)"
dirty=""
[ -z "$(git -C "$tree" status --porcelain --untracked-files=no)" ] || dirty=" (uncommitted changes are not in it)"
echo "[bootstrap] tree: $tree at $commit$dirty"

# Ports for the demo that nothing on the host holds (the root shares the
# host's network).
read -r bs_port raw_port httpd_port < <(python3 - <<'EOF'
import socket
socks = []
for _ in range(3):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)

# The runner inside the root: each command in one shell (a cd holds for
# the next), timed, its output in a log of its own.
{
  echo 'set -u'
  echo 'export HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  [ -n "${JOBS:-}" ] && printf 'export JOBS=%q\n' "$JOBS"
  printf 'export ZF_DEMO_BS_PORT=%s ZF_DEMO_RAW_PORT=%s ZF_DEMO_HTTPD_PORT=%s\n' "$bs_port" "$raw_port" "$httpd_port"
  echo 'mkdir -p /root/src && cd /root/src'
  cat <<'EOF'
result() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>/zf-logs/steps.tsv; printf '[bootstrap] %-28s %6ss  %s\n' "$1" "$2" "$3"; }
n=0
run_step() {  # command
  n=$((n + 1))
  local t0=$(date +%s) rc
  eval "$1" >"/zf-logs/step$n.log" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -eq 0 ]; then result "$1" $(($(date +%s) - t0)) ok
  else result "$1" $(($(date +%s) - t0)) "FAILED (status $rc, /zf-logs/step$n.log)"; tail -n 30 "/zf-logs/step$n.log"; exit 1; fi
}
# make run: in the background; its feed and its page are checked from
# here, then it is stopped as Ctrl-C stops it.
run_demo() {  # command
  n=$((n + 1))
  local t0=$(date +%s) log="/zf-logs/step$n.log" pid ok=1 why=""
  # (a background job starts with SIGINT ignored; Ctrl-C must reach it)
  setsid env --default-signal=INT bash -c "$1" >"$log" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 1800); do
    grep -q "Ctrl-C stops everything" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if ! grep -q "Ctrl-C stops everything" "$log"; then ok=0; why="the demo did not come up"; fi
  if [ "$ok" -eq 1 ]; then
    why="$(python3 - "$ZF_DEMO_BS_PORT" "$ZF_DEMO_HTTPD_PORT" <<'PY'
import json, socket, sys, time, urllib.request
bs, web = int(sys.argv[1]), int(sys.argv[2])
lines, data, start = [], b"", time.time()
end = start + 30
s = socket.create_connection(("127.0.0.1", bs), timeout=5)
while time.time() < end and len(lines) < 20:
    try:
        chunk = s.recv(4096)
    except socket.timeout:
        continue
    if not chunk:
        break
    data += chunk
    lines = [l for l in data.split(b"\n") if l.startswith(b"MSG,")]
s.close()
page = urllib.request.urlopen("http://127.0.0.1:%d/" % web, timeout=10).read().decode("utf-8", "replace")
monitor = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/monitor.json" % web, timeout=10).read())
# The status page's Aircraft Tracked and Aircraft Uploaded.
tracked = str(monitor.get("d11_map_size", "N/A"))
uploaded = str(monitor.get("feed_num_ac_tracked", "N/A"))
out = "%d BaseStation lines in %.1f s (first: %s); web page %d bytes, Aircraft Tracked %s, Uploaded %s" % (
    len(lines), time.time() - start, lines[0].decode()[:60] if lines else "-", len(page), tracked, uploaded)
print(out)
with open("/zf-logs/demo-page.html", "w") as f:
    f.write(page)
sys.exit(0 if len(lines) >= 20 and "Aircraft Tracked" in page and tracked.isdigit() else 1)
PY
)" || ok=0
  fi
  kill -INT -- "-$pid" 2>/dev/null
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  if kill -0 "$pid" 2>/dev/null; then ok=0; why="$why; did not stop on Ctrl-C"; kill -KILL -- "-$pid" 2>/dev/null; fi
  wait "$pid" 2>/dev/null
  if [ "$ok" -eq 1 ]; then result "$1" $(($(date +%s) - t0)) "ok: $why"
  else result "$1" $(($(date +%s) - t0)) "FAILED: $why ($log)"; tail -n 30 "$log"; exit 1; fi
}
EOF
  for c in "${commands[@]}"; do
    c="${c//<repository>//srv/zeltfeed.git}"
    case "$c" in
      "make run"*) printf 'run_demo %q\n' "$c" ;;
      *) printf 'run_step %q\n' "$c" ;;
    esac
  done
} >"$root/zf-check.sh"

mkdir -p "$root/zf-logs"
# The root runs as a container of its own (systemd-nspawn, not booted):
# its own /proc, /dev, /sys, /run and process tree, which end with it, the
# host's network, all of root's capabilities (the suite makes network
# namespaces of its own), and room for the booted containers the package
# check starts inside it (a plain chroot cannot give them a running
# systemd).
set +e
systemd-nspawn --quiet --register=no --keep-unit --as-pid2 --resolv-conf=copy-host --capability=all \
  -D "$root" /bin/bash /zf-check.sh
rc=$?
set -e
cp "$root"/zf-logs/* "$logs/" 2>/dev/null || true

echo
echo "== bootstrap-check: $([ "$rc" -eq 0 ] && echo passed || echo FAILED) (tree $commit, $(($(date +%s) - t0)) s in all)"
cat "$report" "$logs/steps.tsv" 2>/dev/null | awk -F'\t' '{ printf "  %-30s %6ss  %s\n", $1, $2, $3 }'
echo "== packages"
for f in "$logs"/step*.log; do
  cmd="$(sed -n "$(basename "$f" .log | tr -dc 0-9)p" "$logs/steps.tsv" 2>/dev/null | cut -f1)"
  grep -h '^\[deps\] installed' "$f" 2>/dev/null | sed "s|^|  $(printf '%-12s' "${cmd:-?}") |" || true
done
echo "== test passes"
for f in "$logs"/step*.log; do
  grep -hE '^(100% tests passed|[0-9]+% tests passed), ' "$f" 2>/dev/null | sed 's/^/  /' || true
done
if [ "$keep" -eq 0 ] && [ "$rc" -eq 0 ]; then
  rm -rf "$root"
fi
exit "$rc"
