#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12,
# then the page's npm packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PKGS=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  # core libraries
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libicu-dev nlohmann-json3-dev
  libssl-dev libsecret-1-dev libssh-dev libcpp-httplib-dev libpugixml-dev libplist-dev
  libarchive-dev libminizip-dev libpcre2-dev liblzma-dev libbz2-dev zlib1g-dev
  # tests
  libgtest-dev libgmock-dev
  xvfb xauth xdotool imagemagick dbus dbus-x11 gnome-keyring libsecret-tools
  openssh-server openssh-client openssh-sftp-server python3 python3-asyncssh
  python3-pyftpdlib python3-openssl vsftpd chromium fonts-dejavu-core
  poppler-utils ripgrep zip unzip gzip bzip2 xz-utils procps psmisc
  # fuzz targets (libFuzzer, sanitizers)
  clang libclang-rt-14-dev
  # benchmarks (bench/typing's key program: XTest)
  libxtst-dev
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The system sshd is never used: tests start their own on loopback.
if command -v systemctl >/dev/null && systemctl is-active -q ssh 2>/dev/null; then
  $SUDO systemctl disable --now ssh >/dev/null 2>&1 || true
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
