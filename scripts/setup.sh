#!/usr/bin/env bash
# Installs what is missing on Debian 12, then the page's npm packages. Safe to
# run again.
#
#   scripts/setup.sh          what the program needs to build and run
#   scripts/setup.sh --tests  that and the tests' peers and tools (servers,
#                             browser, X server, fuzzing toolchain)
#
# No system service is started, stopped, enabled or disabled: packages are
# installed with services kept from starting, and a service that a package
# installed here would enable for the next boot is left disabled. Services
# that were there before are not touched. The tests start their own servers
# on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *) echo "usage: scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PKGS=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  # the program's libraries
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libicu-dev nlohmann-json3-dev
  libssl-dev libsecret-1-dev libssh-dev libcpp-httplib-dev libpugixml-dev libplist-dev
  libarchive-dev libminizip-dev libpcre2-dev liblzma-dev libbz2-dev zlib1g-dev
)
if [ $tests = 1 ]; then
  PKGS+=(
    libgtest-dev libgmock-dev
    xvfb xauth xdotool imagemagick dbus dbus-x11 gnome-keyring libsecret-tools
    openssh-server openssh-client openssh-sftp-server python3 python3-asyncssh
    python3-pyftpdlib python3-openssl vsftpd chromium fonts-dejavu-core
    poppler-utils ripgrep zip unzip gzip bzip2 xz-utils procps psmisc
    # lets the tests' sshd give a session its terminal as an ordinary user
    libnss-wrapper
    # fuzz targets (libFuzzer, sanitizers)
    clang libclang-rt-14-dev
    # benchmarks (bench/typing's key program: XTest) and the window tests'
    # keys in the active keyboard group (tests/window/xkb_keys.c)
    libxtst-dev
    # keys as desktops deliver them: ibus with an engine and its GTK module
    # (xprop tells when its XIM server is up), keyboard layouts, a window
    # manager
    ibus ibus-m17n ibus-gtk3 x11-utils x11-xkb-utils openbox
  )
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

policy=/usr/sbin/policy-rc.d
made_policy=0
remove_policy() {
  if [ $made_policy = 1 ]; then
    $SUDO rm -f "$policy" || echo "setup: could not remove $policy: remove it by hand" >&2
    made_policy=0
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # While the packages install, invoke-rc.d (and so every maintainer script)
  # is refused any start, stop or restart: a new server does not start and
  # one already running is left as it is. A policy already in place is the
  # machine's own and is kept as it is.
  if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
    trap remove_policy EXIT
    trap 'remove_policy; exit 130' INT
    trap 'remove_policy; exit 143' TERM
    # noclobber: never writes over a policy that appeared meanwhile.
    if printf '#!/bin/sh\n# Written by Tarnel'"'"'s scripts/setup.sh for the time of an install.\nexit 101\n' |
        $SUDO sh -c 'set -C; umask 022; cat > "$1" && chmod 755 "$1"' sh "$policy"; then
      made_policy=1
    else
      echo "setup: could not write $policy, nothing installed (the packages' services would start)" >&2
      exit 1
    fi
  fi
  before=$(dpkg-query -W -f='${Package}:${Status}\n' | sed -n 's/:install ok installed$//p' | sort)
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  remove_policy
  # The maintainer script of a package installed now enables its services
  # for the next boot: a server or socket that was not on the machine before
  # is left disabled (not stopped: none was started).
  after=$(dpkg-query -W -f='${Package}:${Status}\n' | sed -n 's/:install ok installed$//p' | sort)
  if command -v systemctl >/dev/null; then
    for p in $(comm -13 <(echo "$before") <(echo "$after")); do
      for unit in $(dpkg-query -L "$p" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket)$' || true); do
        if systemctl is-enabled --quiet "${unit##*/}" 2>/dev/null; then
          $SUDO systemctl disable --quiet "${unit##*/}" || true
        fi
      done
    done
  fi
fi

# A node_modules that is a link to another checkout's is left to that
# checkout: npm ci empties the folder it finds, through the link.
if [ -f package-lock.json ] && [ ! -L node_modules ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
