#!/usr/bin/env bash
# Builds the fuzz targets of the client area (data-file reader, SSH
# configuration reader, FileZilla reader, property-list and bookmark reader)
# and of the page's message reader with clang's libFuzzer and the address and undefined-behaviour sanitizers,
# then runs each for the given number of seconds (default 20), all at once.
# FUZZ_DIR sets the build and corpus folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
out=${FUZZ_DIR:-build/fuzz}
mkdir -p "$out/obj"
sources="src/lib/strict_json.cpp src/lib/page_message.cpp src/lib/json.cpp src/lib/unicode.cpp src/lib/base64.cpp src/lib/data_file.cpp
  src/lib/os_error.cpp src/lib/command.cpp src/platform/folders.cpp src/platform/secrets.cpp src/langue/langue.cpp
  src/import/clients.cpp src/ftp/cert_pins.cpp src/import/passwords.cpp src/import/ssh_config.cpp src/import/importers.cpp
  src/fs/data_files.cpp src/fs/staged_file.cpp src/fs/local_place.cpp src/fs/paths.cpp src/fs/leftovers.cpp"
cflags="-std=c++20 -g -O1 -Isrc $(pkg-config --cflags glib-2.0 icu-uc libsecret-1 libplist-2.0 pugixml)"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
libs="$(pkg-config --libs glib-2.0 icu-uc libsecret-1 libplist-2.0 pugixml)"
# Compiles run side by side, as many as there are processors (xargs fails
# when one of them does).
export cflags san libs
obj_of() { echo "$out/obj/$(echo "$1" | tr / _).o"; }
objs="" stale=()
for s in $sources; do
  o=$(obj_of "$s")
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find src/lib src/import src/platform src/langue src/fs src/ftp -name '*.hpp' -newer "$o" | head -1)" ]; then
    rm -f "$o"
    stale+=("$s" "$o")
  fi
  objs="$objs $o"
done
printf '%s\n' "${stale[@]}" | xargs -r -n2 -P "$(nproc)" \
  sh -c 'clang++ $cflags $san -fsanitize=fuzzer-no-link -c "$1" -o "$2"' sh
export objs
stale=()
for f in tests/clients/fuzz/*_fuzz.cpp; do
  bin="$out/$(basename "$f" .cpp)"
  if [ ! -x "$bin" ] || [ "$f" -nt "$bin" ] || [ -n "$(find "$out/obj" -newer "$bin" | head -1)" ]; then
    rm -f "$bin"
    stale+=("$f" "$bin")
  fi
done
printf '%s\n' "${stale[@]}" | xargs -r -n2 -P "$(nproc)" \
  sh -c 'clang++ $cflags $san -fsanitize=fuzzer "$1" $objs $libs -o "$2"' sh
pids=""
for f in tests/clients/fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  bin="$out/$name"
  mkdir -p "$out/corpus-$name"
  seeds="tests/clients/fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  "$bin" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=0 -artifact_prefix="$out/$name-" "$out/corpus-$name" $seeds > "$out/$name.log" 2>&1 &
  pids="$pids $!:$name"
done
status=0
for p in $pids; do
  if ! wait "${p%%:*}"; then
    echo "fuzz target ${p#*:} failed; its log: $out/${p#*:}.log" >&2
    grep -A25 -E "ERROR|SUMMARY|deadly" "$out/${p#*:}.log" | head -60 >&2
    status=1
  fi
done
exit $status
