#!/usr/bin/env bash
# Start-up benchmark under Xvfb (see startup.py). Build first (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/startup.py "$@"
