#!/usr/bin/env bash
# Set-up, build and every test. Extra arguments go to ctest (for example
# "-L sftp" to run one area).
#
# The run fails as well when a test changed a file under the real home
# (~/.ssh, the program's folders, the keyrings, Chromium's) or left a process running:
# every process the tests start inherits TARNEL_TEST_RUN and is looked for
# once ctest is done.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$SECONDS
bash scripts/setup.sh
t1=$SECONDS
bash scripts/build.sh
t2=$SECONDS

real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
watched=()
for d in "$real_home" "${HOME:-$real_home}"; do
  watched+=("$d/.ssh" "$d/.local/share/keyrings"
    "$d/.config/ch.vorkant.tarnel" "$d/.config/ch.quilvane.app"
    "$d/.cache/ch.vorkant.tarnel" "$d/.local/share/ch.vorkant.tarnel" "$d/.config/chromium" "$d/.pki")
done
snapshot() {
  for d in "${watched[@]}"; do
    if [ -e "$d" ]; then find "$d" -printf '%p %y %s %m %T@\n' 2>/dev/null; else echo "$d absent"; fi
  done | sort -u
}
before=$(mktemp) after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
snapshot > "$before"

TARNEL_TEST_RUN=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
export TARNEL_TEST_RUN
status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@") || status=$?

if ! LEFTOVERS_GRACE=5 tests/support/leftovers.sh "TARNEL_TEST_RUN=$TARNEL_TEST_RUN" --kill; then
  echo "FAILED: the tests left the processes above running" >&2
  status=1
fi
snapshot > "$after"
if ! diff -u "$before" "$after" >&2; then
  echo "FAILED: the tests changed files under the real home (above)" >&2
  status=1
fi
t3=$SECONDS
echo "Time: set-up $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
exit $status
