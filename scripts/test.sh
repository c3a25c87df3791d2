#!/usr/bin/env bash
# Set-up, build and every test. Extra arguments go to ctest (for example
# "-L sftp" to run one area).
#
# "--repeat N" (first argument) runs each test up to N times and stops at its
# first failure, to bring out races that a single run rarely shows. Without a
# label or test selection it runs the core's labels (all but "page" and
# "window") and leaves out the fuzzing run; "--repeat 5 -L page" repeats the
# page tests. TEST_JOBS sets how many tests run at once (default: one per
# processor, one more on a machine of up to three).
#
# The run fails as well when a test changed a file under the real home
# (~/.ssh, the program's folders, the keyrings, Chromium's) or the caller's
# profile folder ($USERPROFILE/.ssh), or left a process running:
# every process the tests start inherits TARNEL_TEST_RUN and is looked for
# once ctest is done.
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=()
if [ "${1:-}" = "--repeat" ]; then
  if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/test.sh --repeat N [ctest arguments]" >&2
    exit 2
  fi
  repeat=(--repeat "until-fail:$2")
  shift 2
  selected=0
  for a in "$@"; do
    case "$a" in -L|-R|-E|-LE|-I|--label-regex|--tests-regex|--exclude-regex|--label-exclude) selected=1 ;; esac
  done
  if [ $selected = 0 ]; then repeat+=(-LE '^(page|window)$' -E '^clients\.fuzz$'); fi
fi
t0=$SECONDS
bash scripts/setup.sh --tests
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
# The caller's profile folder, where the program reads known_hosts.
if [ -n "${USERPROFILE:-}" ]; then watched+=("$USERPROFILE/.ssh"); fi
snapshot() {
  for d in "${watched[@]}"; do
    if [ -e "$d" ]; then find "$d" -printf '%p %y %s %m %T@\n' 2>/dev/null; else echo "$d absent"; fi
  done | sort -u
}
before=$(mktemp) after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
snapshot > "$before"

# ctest starts the longest tests first when it knows their times, from the
# cost data of the build folder's earlier runs. A fresh build folder has none:
# it starts from tests/cost-data.txt, the times of a full run on two
# processors (refresh it after such a run with
# "sed '/^---$/,$d' build/Testing/Temporary/CTestCostData.txt | sort > tests/cost-data.txt";
# the lines after "---" name the tests that failed).
cost_data="${BUILD_DIR:-build}/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$cost_data" ] && [ -f tests/cost-data.txt ]; then
  mkdir -p "$(dirname "$cost_data")"
  cp tests/cost-data.txt "$cost_data"
fi

# A mark given by the caller is kept (one per run: the leftovers are looked
# for by it).
TARNEL_TEST_RUN=${TARNEL_TEST_RUN:-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')}
export TARNEL_TEST_RUN
# Many tests spend much of their time waiting on other processes (the
# browser, the servers they start, the window): on a machine of up to three
# processors one test more than the processors keeps them busy (the page
# tests on two processors: 557 s at two at once, 418 s at three). The tests
# that hold a time budget ask for three processors (PROCESSORS 3), so there
# they still run alone.
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=$((jobs + 1))
status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "${TEST_JOBS:-$jobs}" --timeout 600 ${repeat[@]+"${repeat[@]}"} "$@") || status=$?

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
