#!/usr/bin/env bash
# Configures and builds into build/ (set BUILD_DIR to use another folder).
# Arguments name targets to build as well as the default ones, for example
# "bench_search" or "bench" (the benchmark programs, not built by default).
# TARNEL_TESTS=OFF leaves the tests and the test host out (scripts/run.sh,
# whose set-up installs no test library).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
LAUNCHER=()
# ccache, where installed, lets several checkouts of the project share
# compiled objects (paths are taken relative to the checkout). The
# sloppiness lets it cache files compiled against a precompiled header.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DTARNEL_TESTS=${TARNEL_TESTS:-ON} "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}" ${1:+--target all "$@"}
