#!/usr/bin/env bash
# Fails when a tracked C++ file differs from the .clang-format nearest to it
# (the root's, or a package's own where it keeps its own style).
# With --fix, formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
