#!/usr/bin/env bash
# Longer fuzzing of the client area's readers: SECONDS per target (default
# 600), all targets at once. Prints each target's final coverage line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz-clients.sh "${1:-600}"
for log in "${FUZZ_DIR:-build/fuzz}"/*_fuzz.log; do
  echo "$(basename "$log" .log): $(grep -E '#[0-9]+' "$log" | tail -1)"
done
