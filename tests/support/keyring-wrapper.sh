#!/bin/sh
# keyring-wrapper.sh NAME PROGRAM [ARGS...]
# Runs a test program under a private session bus with an unlocked
# gnome-keyring, HOME, the profile folder and the XDG folders in a temporary
# folder, and no X display (so no unlock prompt can block). The keyring
# daemon forks away from the bus session: whatever the run started is ended
# before the wrapper exits. The keyring's password is kept in the run's
# folder ("keyring-password") for tests that restart the daemon.
set -eu
name=$1
shift
# Listing the tests needs no bus and no keyring.
for a in "$@"; do
  case "$a" in --gtest_list_tests) exec "$@" ;; esac
done
root=$(mktemp -d "/tmp/tarnel-$name-XXXXXX")
# This runs around every test of its areas: it starts as few programs as it can.
mkdir -p -m 700 "$root/home/.config" "$root/home/.local/share" "$root/home/.cache" "$root/run"
here=${0%/*}
cleanup() {
  LEFTOVERS_QUIET=1 "$here/leftovers.sh" "TARNEL_TEST_ROOT=$root" --kill || true
  rm -rf "$root" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
export TARNEL_TEST_ROOT="$root"
export HOME="$root/home"
export USERPROFILE="$root/home"
export XDG_CONFIG_HOME="$root/home/.config"
export XDG_DATA_HOME="$root/home/.local/share"
export XDG_CACHE_HOME="$root/home/.cache"
export XDG_STATE_HOME="$root/home/.local/state"
export XDG_RUNTIME_DIR="$root/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK
KEYRING_PW=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KEYRING_PW
# It opens only this run's throwaway keyring.
(umask 077 && printf %s "$KEYRING_PW" > "$root/keyring-password")
status=0
dbus-run-session -- sh -c '
  eval "$(printf %s "$KEYRING_PW" | gnome-keyring-daemon --unlock --components=secrets)"
  unset KEYRING_PW
  exec "$@"' tarnel-test "$@" 2> "$root/stderr" || status=$?
# dbus-daemon notes that it cannot raise its descriptor limit: not ours.
grep -v "Failed to set fd limit" "$root/stderr" >&2 || true
exit $status
