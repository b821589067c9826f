#!/usr/bin/env bash
# Installs the Debian packages that are missing, quietly: one line per group
# that needs something, then a summary (packages installed with their
# dependencies, their installed size, the time taken). apt's and dpkg's own
# output goes to a log file, whose end is shown when something fails.
#
#   tools/deps.sh [--npm DIR PACKAGE@VERSION] "group name:pkg pkg ..." ...
#
# --npm also puts the pinned npm package into DIR/node_modules (test tooling
# only: nothing it installs downloads a browser), replacing another version.
# Needs root or sudo for apt-get; the npm step runs as the caller.
set -euo pipefail

npm_dir="" npm_spec=""
if [ "${1:-}" = "--npm" ]; then
  npm_dir="$2" npm_spec="$3"
  shift 3
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

say() { printf '[deps] %s\n' "$*"; }

# Installed packages as "name:arch<TAB>size in KiB", sorted.
inventory() { dpkg-query -W -f='${db:Status-Abbrev}\t${binary:Package}\t${Installed-Size}\n' 2>/dev/null \
  | awk -F'\t' '$1 ~ /^ii/ { print $2 "\t" $3 }' | sort; }

missing=()
for group in "$@"; do
  name="${group%%:*}"
  want=()
  for p in ${group#*:}; do
    # A Node.js from elsewhere brings its own npm (Debian's would conflict).
    [ "$p" = npm ] && command -v npm >/dev/null && continue
    installed "$p" || want+=("$p")
  done
  if [ "${#want[@]}" -gt 0 ]; then
    say "$name: ${want[*]}"
    missing+=("${want[@]}")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  log="$(mktemp "${TMPDIR:-/tmp}/zf-deps.XXXXXX.log")"
  failed() {
    say "FAILED: $1 (the end of $log follows)" >&2
    tail -n 40 "$log" >&2
    exit 1
  }
  start=$(date +%s)
  before="$(mktemp)"; trap 'rm -f "$before"' EXIT
  inventory >"$before"
  # dump1090-mutability asks whether to start its boot-time service: no.
  case " ${missing[*]} " in *" dump1090-mutability "*)
    echo "dump1090-mutability dump1090-mutability/auto-start boolean false" | $sudo debconf-set-selections ;;
  esac
  for arch in armhf arm64; do
    case " ${missing[*]}" in *":$arch"*)
      dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch" ;;
    esac
  done
  apt_get update -q >>"$log" 2>&1 || failed "apt-get update"
  apt_get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || failed "apt-get install"
  # Test peers that come with a boot-time service: the tests start their own
  # on ports of their own, so a service the install started is stopped and
  # disabled again.
  for service in dump1090-mutability prometheus; do
    case " ${missing[*]} " in *" $service "*)
      if [ -d /run/systemd/system ]; then
        $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true
      else
        $sudo service "$service" stop >/dev/null 2>&1 || true
      fi ;;
    esac
  done
  new="$(inventory | comm -13 "$before" -)"
  count=$(printf '%s' "$new" | grep -c . || true)
  kib=$(printf '%s\n' "$new" | awk -F'\t' '{ s += $2 } END { print s + 0 }')
  say "$(awk -v n="$count" -v k="$kib" -v t="$(($(date +%s) - start))" \
    'BEGIN { printf "installed %d packages (%.0f MB) in %d s", n, k / 1024, t }')"
  rm -f "$log"
fi

if [ -n "$npm_spec" ]; then
  pkg="${npm_spec%@*}" version="${npm_spec##*@}"
  have="$(node -p "require('./$npm_dir/node_modules/$pkg/package.json').version" 2>/dev/null || true)"
  if [ "$have" != "$version" ]; then
    say "browser tool: $npm_spec (npm, into $npm_dir/node_modules)"
    log="$(mktemp "${TMPDIR:-/tmp}/zf-deps.XXXXXX.log")"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$npm_dir" --no-save --no-package-lock \
      --no-audit --no-fund --loglevel=error "$npm_spec" >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
    rm -f "$log"
  fi
fi
