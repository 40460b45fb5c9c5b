#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# a bounded time (FUZZ_SECONDS, 20 unless set) from its seed corpus under
# tests/fuzz/corpus. New inputs go to a scratch directory, not into the
# repository; a crash leaves its input in build-fuzz/crashes/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPECP_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_header fuzz_packet fuzz_file_info fuzz_extension fuzz_conversation fuzz_zstd_block
mkdir -p build-fuzz/crashes
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in fuzz_header fuzz_packet fuzz_file_info fuzz_extension fuzz_conversation fuzz_zstd_block; do
  mkdir -p "$scratch/$target"
  echo "== $target: ${seconds}s"
  log="$scratch/$target.log"
  # A packet's wire bytes: a header and a payload of up to a thousand bytes.
  # A compressed stream: a file of a few blocks, then packets.
  max_len=$([ "$target" = fuzz_packet ] && echo 1001 || echo 4096)
  [ "$target" = fuzz_zstd_block ] && max_len=16384
  if ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
       -max_len="$max_len" \
       -artifact_prefix=build-fuzz/crashes/$target- "$scratch/$target" tests/fuzz/corpus/$target </dev/null >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|new_units_added)' "$log"
  else
    grep -E '==[0-9]+==ERROR|^SUMMARY|deadly signal' "$log" >&2 || tail -n 20 "$log" >&2
    echo "$target: crashed (input in build-fuzz/crashes/)" >&2
    status=1
  fi
done
exit $status
