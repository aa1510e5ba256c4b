#!/usr/bin/env bash
# Sets up, builds and starts Quorlin.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/build.sh
exec build/bin/quorlin
