#!/usr/bin/env bash
# The demo set-up: simulated traffic, a local time server, a fake feed
# service (configuration endpoint and packet server) and the station, all on
# 127.0.0.1. Nothing leaves the machine and no real sharing key is
# needed. Ctrl-C stops everything.
#
#   tools/demo.sh            (or: make run)
#
# Settings by environment (defaults in brackets):
#   ZF_BUILD_DIR        build directory with zeltfeed and zeltsim [<repo>/$BUILD,
#                       so "make run BUILD=dir" works; else <repo>/build]
#   ZF_DEMO_BS_PORT     BaseStation text feed [30003]
#   ZF_DEMO_RAW_PORT    raw frame feed [30334]
#   ZF_DEMO_HTTPD_PORT  web interface [8754]
#   ZF_DEMO_HTTPD       yes/no: web interface [yes]
#   ZF_DEMO_BEAST_PORT  the generator's Beast server [0: any free port]
#   ZF_DEMO_AIRCRAFT    simulated aircraft [150]
#   ZF_DEMO_LAT, ZF_DEMO_LON   station position [52.3, 4.76]
#   ZF_DEMO_SEED        traffic seed [1]
#   ZF_DEMO_EXTRA       further station options, e.g. "--debug=stdout"
set -u
set -m   # children in process groups of their own: Ctrl-C reaches only this script

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${ZF_BUILD_DIR:-${BUILD:-build}}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
station_bin="$build/zeltfeed"
sim_bin="$build/zeltsim"
ntp_py="$root/tools/peers/fake_ntp.py"
service_py="$root/tools/peers/fake_service.py"

bs_port="${ZF_DEMO_BS_PORT:-30003}"
raw_port="${ZF_DEMO_RAW_PORT:-30334}"
httpd_port="${ZF_DEMO_HTTPD_PORT:-8754}"
httpd="${ZF_DEMO_HTTPD:-yes}"
beast_port="${ZF_DEMO_BEAST_PORT:-0}"
aircraft="${ZF_DEMO_AIRCRAFT:-150}"
lat="${ZF_DEMO_LAT:-52.3}"
lon="${ZF_DEMO_LON:-4.76}"
seed="${ZF_DEMO_SEED:-1}"
demo_key="DEMO0000DEMO0000"
loopback="127.0.0.1"

say() { printf '[demo] %s\n' "$*"; }

for f in "$station_bin" "$sim_bin"; do
  if [ ! -x "$f" ]; then
    say "missing $f: build first (make)" >&2
    exit 1
  fi
done
command -v python3 >/dev/null || { say "python3 is needed for the time server" >&2; exit 1; }

listening() {  # port
  if command -v ss >/dev/null; then
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
  else
    (exec 3<>"/dev/tcp/$loopback/$1") 2>/dev/null
  fi
}

# Another program on a port the demo needs (a receiver's own dump1090
# service holds 30003, for example) stops the demo with a clear message.
ports=("BaseStation feed:$bs_port:ZF_DEMO_BS_PORT" "raw feed:$raw_port:ZF_DEMO_RAW_PORT")
[ "$httpd" = "yes" ] && ports+=("web interface:$httpd_port:ZF_DEMO_HTTPD_PORT")
for p in "${ports[@]}"; do
  IFS=: read -r what port var <<<"$p"
  if listening "$port"; then
    say "port $port ($what) is taken by another program: choose another with $var=..." >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/zeltfeed-demo.XXXXXX")"
sim_pid="" ntp_pid="" service_pid="" station_pid=""
stopping=0

stop_one() {  # pid, name: SIGTERM by pid, SIGKILL after a grace time
  local pid="$1" name="$2" i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name did not stop in 10 s, killing it"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}

cleanup() {
  [ "$stopping" -eq 0 ] || return 0
  stopping=1
  trap '' INT TERM
  say "stopping"
  stop_one "$station_pid" "the station"   # first, so it never sees its peers vanish
  stop_one "$sim_pid" "the generator"
  stop_one "$ntp_pid" "the time server"
  stop_one "$service_pid" "the feed service"
  rm -rf "$work"
  say "stopped"
}
on_signal() { cleanup; exit 0; }
trap on_signal INT TERM
trap cleanup EXIT

wait_for_line() {  # file, pattern, seconds: prints the first matching line
  local file="$1" pattern="$2" tries=$(( $3 * 10 )) line
  while [ "$tries" -gt 0 ]; do
    line="$(grep -m1 -E "$pattern" "$file" 2>/dev/null)" && { printf '%s\n' "$line"; return 0; }
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# 1. The time server every NTP host of the station points at.
python3 "$ntp_py" --port 0 --port-file "$work/ntp.port" --lifetime 1000000000 \
  </dev/null >"$work/ntp.out" 2>&1 &
ntp_pid=$!
if ! wait_for_line "$work/ntp.out" '^PORT [0-9]+' 10 >/dev/null; then
  say "the time server did not start:" >&2; cat "$work/ntp.out" >&2; exit 1
fi
ntp_port="$(awk '/^PORT/ {print $2; exit}' "$work/ntp.out")"

# 2. The feed service the station uploads to, and its configuration endpoint.
python3 "$service_py" --feed-demo --lifetime 1000000000 </dev/null >"$work/service.out" 2>&1 &
service_pid=$!
if ! line="$(wait_for_line "$work/service.out" '"event": "ready"' 10)"; then
  say "the feed service did not start:" >&2; cat "$work/service.out" >&2; exit 1
fi
feed_port="$(printf '%s\n' "$line" | sed -E 's/.*"port": ([0-9]+).*/\1/')"
config_port="$(printf '%s\n' "$line" | sed -E 's/.*"config_port": ([0-9]+).*/\1/')"

# 3. The generator as a live Beast receiver.
"$sim_bin" --beast-listen "$beast_port" --aircraft "$aircraft" --lat "$lat" --lon "$lon" \
  --seed "$seed" </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
if ! line="$(wait_for_line "$work/sim.err" 'listening on 127\.0\.0\.1:[0-9]+' 10)"; then
  say "the generator did not start:" >&2; cat "$work/sim.err" >&2; exit 1
fi
beast_port="${line##*:}"
beast_port="${beast_port%%[^0-9]*}"

# 4. The station: every service host and every NTP host on this machine.
: >"$work/zeltfeed.ini"
args=(
  "--zeltkey=$demo_key"
  "--config-file=$work/zeltfeed.ini"
  "--monitor-file=$work/decoder.txt"
  "--write-pid=$work/zeltfeed.pid"
  "--lpmap-file=$work/lpmap.bin"
  "--stats-file=$work/stats.bin"
  "--raw-record-dir=$work"
  "--dns-mode=ping"
  "--bind-interface=$loopback"
  "--receiver=beast-tcp" "--host=$loopback:$beast_port" "--receiver-lat=$lat" "--receiver-lon=$lon"
  "--bs=yes" "--bs-port=$bs_port"
  "--raw=yes" "--raw-port=$raw_port"
  "--httpd=$httpd" "--httpd-port=$httpd_port"
  "--net-host=$loopback" "--net-port=$feed_port" "--time-server=$loopback" "--mlat-server=$loopback"
  "--config-host=$loopback" "--signup-host=$loopback" "--stats-host=$loopback"
  "--flarm-db-host=$loopback" "--dns-verify-host=$loopback"
)
for i in 1 2 3 4 5 6; do args+=("--ntp-host-$i=$loopback:$ntp_port"); done
# shellcheck disable=SC2206
[ -n "${ZF_DEMO_EXTRA:-}" ] && args+=(${ZF_DEMO_EXTRA})

say "generator: $aircraft aircraft around $lat, $lon, Beast on $loopback:$beast_port (pid $sim_pid)"
say "time server: NTP on $loopback:$ntp_port/udp (pid $ntp_pid)"
say "feed service: packets on $loopback:$feed_port, configuration on $loopback:$config_port (pid $service_pid)"
say "station: $station_bin ${args[*]}"
# The feed configuration endpoint is overridden too, so nothing is asked of the service.
ZELTAUTHIP="$loopback" ZELTAUTHPORT="$config_port" "$station_bin" "${args[@]}" </dev/null &
station_pid=$!
say "station started (pid $station_pid)"

# The feeds start after the first clock synchronisation (a second or two).
up=0
for i in $(seq 1 150); do
  kill -0 "$station_pid" 2>/dev/null || break
  if listening "$bs_port"; then up=1; break; fi
  sleep 0.1
done
if kill -0 "$station_pid" 2>/dev/null; then
  echo
  say "=============================================================="
  [ "$up" -eq 1 ] || say "(the BaseStation feed is not listening yet)"
  say "BaseStation text: nc $loopback $bs_port"
  say "raw frames (Beast): nc $loopback $raw_port | xxd | head"
  if [ "$httpd" = "yes" ] && listening "$httpd_port"; then
    say "web interface: http://$loopback:$httpd_port/"
  fi
  say "status monitor file: $work/decoder.txt (feed_status, feed_last_ac_sent_num)"
  say "generator's Beast stream: nc $loopback $beast_port | xxd | head"
  say "Ctrl-C stops everything"
  say "=============================================================="
  echo
fi

# Runs until Ctrl-C (the trap) or until the station ends by itself.
status=0
while kill -0 "$station_pid" 2>/dev/null; do
  wait "$station_pid" 2>/dev/null
  status=$?
done
if [ "$stopping" -eq 0 ]; then
  say "the station ended by itself (status $status)"
  station_pid=""
  cleanup
  exit "$status"
fi
