#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, then runs every test executable
# through CTest. Extra arguments go to ctest (e.g. -R tagdb).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$("$root/scripts/build.sh" | tail -n 1)"
cd "$build"
ctest --output-on-failure -j 2 "$@"
