#!/usr/bin/env bash
# Builds the array library's tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ and runs them; then, when clang-14 is present, builds the safetensors
# fuzzer in build-fuzz/ and runs it over the corpus for FUZZ_SECONDS (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
cd "$root"
jobs="${JOBS:-4}"

cmake -S Packages/tensor -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTENSOR_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" --target tensor_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  timeout 600 build-asan/bin/tensor_tests

if command -v clang++-14 >/dev/null 2>&1; then
  cmake -S Packages/tensor -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTENSOR_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j"$jobs" --target safetensors_fuzz
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp Packages/tensor/fuzz/corpus/* "$work/"
  build-fuzz/bin/safetensors_fuzz -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 \
    -rss_limit_mb=2048 "$work"
else
  echo "clang++-14 not found: fuzzer skipped" >&2
fi
