#!/usr/bin/env bash
# Set-up, build and every test. Extra arguments go to ctest (for example
# "-L sftp" to run one area).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
