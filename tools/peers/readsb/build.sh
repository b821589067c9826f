#!/usr/bin/env bash
# Builds readsb, the network decoder the benchmarks and interoperability
# tests compare the station with, from the published source kept here
# (readsb-0c87e59.tar.gz, GPL-3: COPYING beside this script).
#
#   tools/peers/readsb/build.sh BUILD_DIR     prints the path of the binary
#
# The binary lands in BUILD_DIR/peers/readsb/readsb and is built once per
# source archive; a second call only prints the path. Network use only: no
# SDR drivers, no interactive display. Needs libzstd-dev, zlib1g-dev,
# pkg-config and a C compiler (make test installs them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: build.sh BUILD_DIR}"
mkdir -p "$build/peers/readsb"
dest="$(cd "$build/peers/readsb" && pwd)"
archive="$here/readsb-0c87e59.tar.gz"
stamp="$dest/.built-from"
sum="$(sha256sum "$archive" | cut -d' ' -f1)"
if [ -x "$dest/readsb" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sum" ]; then
  echo "$dest/readsb"
  exit 0
fi
# One build at a time when tests start several at once.
exec 9>"$dest/.lock"
flock 9
if [ -x "$dest/readsb" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sum" ]; then
  echo "$dest/readsb"
  exit 0
fi
src="$dest/src"
rm -rf "$src"
mkdir -p "$src"
tar -xzf "$archive" -C "$src"
log="$dest/build.log"
if ! make -C "$src/readsb" -j"$(nproc)" RTLSDR=no BLADERF=no HACKRF=no PLUTOSDR=no SOAPYSDR=no \
    DISABLE_INTERACTIVE=yes >"$log" 2>&1; then
  echo "readsb did not build; the last lines of $log:" >&2
  tail -20 "$log" >&2
  exit 1
fi
cp "$src/readsb/readsb" "$dest/readsb"
echo "$sum" >"$stamp"
echo "$dest/readsb"
