#!/bin/bash
# Builds the zeltfeed Debian package with dpkg-deb from a staged tree.
#
#   build_deb.sh BINARY OUT_DIR [ARCH]
#
# BINARY is the station built for ARCH (default: this machine's
# architecture). Prints the path of the package.
set -euo pipefail
BIN=${1:?usage: build_deb.sh BINARY OUT_DIR [ARCH]}
OUT=${2:?usage: build_deb.sh BINARY OUT_DIR [ARCH]}
ARCH=${3:-$(dpkg --print-architecture)}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
PKG=$SRC/packaging/debian
# The version the station reports is the package version.
VERSION=$(sed -n 's/.*kVersionText\[\] = "\([^"]*\)".*/\1/p; s/.*kVersionText = "\([^"]*\)".*/\1/p' \
          "$SRC"/src/frame/*.h "$SRC"/src/frame/*.cpp | head -1)
[ -n "$VERSION" ] || { echo "build_deb: no version text found" >&2; exit 1; }
case "$ARCH" in
  amd64) STRIP=strip ;;
  armhf) STRIP=arm-linux-gnueabihf-strip ;;
  arm64) STRIP=aarch64-linux-gnu-strip ;;
  *) STRIP=strip ;;
esac

mkdir -p "$OUT"
STAGE=$(mktemp -d "$OUT/stage.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
R=$STAGE/debian/zeltfeed
install -d -m 0755 "$R/DEBIAN" "$R/usr/sbin" "$R/lib/systemd/system" "$R/usr/share/man/man8" \
  "$R/usr/share/doc/zeltfeed" "$R/usr/share/zeltfeed" "$R/usr/lib/sysusers.d" "$R/lib/modprobe.d"
install -m 0755 "$BIN" "$R/usr/sbin/zeltfeed"
"$STRIP" --strip-unneeded --remove-section=.comment --remove-section=.note "$R/usr/sbin/zeltfeed"
install -m 0644 "$PKG/zeltfeed.service" "$R/lib/systemd/system/zeltfeed.service"
install -m 0644 "$PKG/zeltfeed.ini" "$R/usr/share/zeltfeed/zeltfeed.ini"
install -m 0644 "$PKG/zeltfeed.sysusers" "$R/usr/lib/sysusers.d/zeltfeed.conf"
install -m 0644 "$PKG/zeltfeed-blacklist.conf" "$R/lib/modprobe.d/zeltfeed-blacklist.conf"
python3 "$SRC/tools/deb/manpage.py" "$SRC/src/frame/option_table.inc" "$VERSION" \
  | gzip -9n > "$R/usr/share/man/man8/zeltfeed.8.gz"
gzip -9n < "$SRC/README.md" > "$R/usr/share/doc/zeltfeed/README.md.gz"
install -m 0644 "$PKG/copyright" "$R/usr/share/doc/zeltfeed/copyright"
{
  echo "zeltfeed ($VERSION) stable; urgency=medium"
  echo
  echo "  * Package built from the source tree."
  echo
  echo " -- zeltfeed developers <station@zelt.example>  $(date -R -d @"${SOURCE_DATE_EPOCH:-0}")"
} | gzip -9n > "$R/usr/share/doc/zeltfeed/changelog.Debian.gz"
chmod 0644 "$R"/usr/share/doc/zeltfeed/* "$R"/usr/share/man/man8/*
for s in postinst prerm postrm; do install -m 0755 "$PKG/$s" "$R/DEBIAN/$s"; done
# Library dependencies as Debian computes them for this architecture.
printf 'Source: zeltfeed\n\nPackage: zeltfeed\nArchitecture: any\n' > "$STAGE/debian/control"
DEPENDS=$(cd "$STAGE" && DEB_HOST_ARCH=$ARCH dpkg-shlibdeps -O -e debian/zeltfeed/usr/sbin/zeltfeed \
          | sed -n 's/^shlibs:Depends=//p')
[ -n "$DEPENDS" ] || { echo "build_deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
SIZE=$(du -sk --exclude=DEBIAN "$R" | cut -f1)
cat > "$R/DEBIAN/control" <<CONTROL
Package: zeltfeed
Version: $VERSION
Architecture: $ARCH
Maintainer: zeltfeed developers <station@zelt.example>
Installed-Size: $SIZE
Depends: $DEPENDS, systemd | systemd-standalone-sysusers | systemd-sysusers
Recommends: iputils-ping
Suggests: dump1090-mutability
Section: net
Priority: optional
Homepage: https://www.zelt.example/
Description: feeder and decoder for Mode S and ADS-B receivers
 zeltfeed reads the frames of a 1090 MHz receiver (Beast, AVR, SBS-1, a
 DVB-T stick through dump1090, or a recorded file), keeps a table of the
 aircraft heard, serves local feeds (BaseStation text, raw frames, SBS-1
 emulation) and feeds the flight-tracking service.
CONTROL
(cd "$R" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs md5sum) > "$R/DEBIAN/md5sums"
chmod 0644 "$R/DEBIAN/control" "$R/DEBIAN/md5sums"
DEB=$OUT/zeltfeed_${VERSION}_${ARCH}.deb
dpkg-deb --root-owner-group -Zxz --build "$R" "$DEB" >/dev/null
echo "$DEB"
