#!/bin/sh
# leftovers.sh VAR=VALUE [--kill]
# Lists the processes whose environment holds VAR=VALUE (every process a test
# run started inherits it), other than this script and its callers. With
# --kill, ends them (SIGTERM, then SIGKILL after 5 s). Exits 1 when any was
# found, so a caller can fail on leftovers. LEFTOVERS_GRACE: seconds given to
# processes that are ending anyway before they count.
set -u
mark=$1
# This script's own subshells must not carry the mark, or it finds itself.
var=${mark%%=*}
if [ -n "$(printenv "$var" 2>/dev/null)" ]; then
  exec env -u "$var" "$0" "$@"
fi
kill_them=${2:-}
# Read with the shell's own "read": a test wrapper runs this after every test,
# and a program started per level costs more than the rest of the script.
# The parent is the second field after the command name, which ends at the
# last ") " (the name itself may hold blanks and parentheses).
ancestors=" "
p=$$
while [ "$p" -gt 1 ] 2>/dev/null; do
  ancestors="$ancestors$p "
  read -r stat 2>/dev/null < "/proc/$p/stat" || break
  stat=${stat##*) }
  set -- $stat
  p=${2:-0}
done
find_them() {
  grep -lsxzF -- "$mark" /proc/[0-9]*/environ | while IFS=/ read -r _ _ pid _; do
    case "$ancestors" in *" $pid "*) continue ;; esac
    echo "$pid"
  done
}
pids=$(find_them)
# Processes still on their way out get LEFTOVERS_GRACE seconds to end.
i=0
while [ -n "$pids" ] && [ $i -lt $((${LEFTOVERS_GRACE:-0} * 10)) ]; do
  sleep 0.1
  i=$((i + 1))
  pids=$(find_them)
done
[ -z "$pids" ] && exit 0
if [ "$kill_them" = --kill ]; then
  for pid in $pids; do
    [ -n "${LEFTOVERS_QUIET:-}" ] || echo "leftover process $pid: $(tr "\\0" " " 2>/dev/null < /proc/$pid/cmdline)" >&2
    kill -TERM "$pid" 2>/dev/null
  done
  # Most end at once: look again soon.
  i=0
  while [ $i -lt 250 ] && [ -n "$(find_them)" ]; do sleep 0.02; i=$((i + 1)); done
  for pid in $(find_them); do kill -KILL "$pid" 2>/dev/null; done
else
  for pid in $pids; do
    echo "leftover process $pid: $(tr "\\0" " " 2>/dev/null < /proc/$pid/cmdline)" >&2
  done
fi
exit 1
