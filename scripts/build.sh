#!/usr/bin/env bash
# Configures and builds the project. Environment:
#   SANITIZE=address,undefined   build with those sanitizers (in build-sanitize/)
#   BUILD_DIR=path               build directory (default build/ or build-sanitize/)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize="${SANITIZE:-}"
if [ -n "$sanitize" ]; then
  build="${BUILD_DIR:-${root}/build-sanitize}"
else
  build="${BUILD_DIR:-${root}/build}"
fi

# Progress goes to stderr; the last line on stdout is the build directory.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" >&2
cmake --build "$build" -j "$(nproc)" >&2
echo "$build"
