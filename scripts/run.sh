#!/usr/bin/env bash
# Set-up (what the program needs, no test peer), build without the tests,
# then start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
TARNEL_TESTS=OFF bash scripts/build.sh
exec "${BUILD_DIR:-build}/tarnel" "$@"
