#!/usr/bin/env bash
# The project's main job: installs what is missing, builds, then runs the tag store's test
# executable against a disposable server (MONGO_TEST_BACKEND=auto|docker|mongod|ferretdb|external).
# Extra arguments go to the test executable (e.g. --gtest_filter=TestTagsDB.List).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$("$root/scripts/build.sh" | tail -n 1)"
exec "$build/api/pkg/db/internal/mongo/tagdb/tagdb_test" "$@"
