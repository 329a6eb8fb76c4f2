#!/usr/bin/env bash
# Builds the libFuzzer targets (installing clang-16 and libc++-16 when absent), replays their seed
# corpora through CTest, then fuzzes each target for SECONDS (default 30).
#
#   scripts/fuzz.sh [SECONDS]
#
# Each run starts from crates/service/fuzz/corpus/<target> and the inputs found by earlier runs in
# build/fuzz/corpus/<target>, where it also keeps what it finds. A crash stops the script with its
# input saved as build/fuzz/crashes/<target>-crash-*; copy it into the seed corpus once fixed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-30}
scripts/install-clang-16.sh
cmake --workflow --preset fuzz --fresh

# The same sanitizer options as the asan and fuzz test presets, read from them.
eval "$(python3 -c '
import json, shlex
presets = json.load(open("CMakePresets.json"))["testPresets"]
for name, value in next(p for p in presets if p["name"] == "asan")["environment"].items():
    print(f"export {name}={shlex.quote(value)}")
')"
mkdir -p build/fuzz/crashes
for seeds in crates/service/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  mkdir -p "build/fuzz/corpus/$target"
  echo "== $target: ${seconds}s"
  "build/fuzz/crates/service/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$target-" "build/fuzz/corpus/$target" "$seeds"
done
