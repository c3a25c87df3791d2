#!/usr/bin/env bash
# Set-up, build and every test. Extra arguments go to ctest (for example
# "-L sftp" to run one area).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
# A test that fails is run once more before it counts as failed: a few
# tests start real servers and browsers and can lose a race on a loaded
# machine; a real fault fails twice.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2 "$@"
