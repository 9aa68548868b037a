#!/usr/bin/env bash
# Builds a service against an install of this build, as a service's own build would:
#   1. `cmake --install` into a temporary prefix (the test harness and hooks only when the
#      build was configured with TAGSTORE_INSTALL_TESTING=ON), the migration tool in bin/;
#   2. this directory's project with find_package(tagstore) while Protobuf is unavailable,
#      and runs it;
#   3. the same project asking for the messaging component without Protobuf: configuring
#      must fail and say why;
#   4. with the messaging component and Protobuf, and runs the messaging program (on a build
#      made with TAGSTORE_BUILD_MESSAGING=OFF, asking for it must fail instead: not installed);
#   5. main.cpp compiled and linked with nothing but `pkg-config --cflags --libs tagstore`;
#   6. with TAGSTORE_INSTALL_TESTING=ON only: a test over the installed harness, run on the
#      backend that MONGO_TEST_BACKEND chooses.
#
#   check.sh BUILD_DIR CONSUMER_DIR
# Environment (set by CTest): CMAKE, CMAKE_GENERATOR, CXX, TAGSTORE_INSTALL_TESTING,
# TAGSTORE_BUILD_MESSAGING, SANITIZE.
set -euo pipefail

build="$1"
src="$2"
cmake="${CMAKE:-cmake}"
cxx="${CXX:-c++}"
flags=""
if [ -n "${SANITIZE:-}" ]; then flags="-fsanitize=${SANITIZE}"; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
echo "$(grep -c . "$work/install.log") files"

step "the migration tool is installed into bin/ and runs"
tool="$prefix/bin/tagstore-migrate"
[ -x "$tool" ] || fail "no bin/tagstore-migrate installed"
"$tool" --help >"$work/help.txt" || fail "tagstore-migrate --help failed"
head -1 "$work/help.txt"
if "$tool" >/dev/null 2>&1; then fail "tagstore-migrate without arguments exited with 0"; fi

step "the test harness and test hooks are installed only with TAGSTORE_INSTALL_TESTING"
hooks="$(find "$prefix" \( -path '*/testing/*' -o -name '*tagstore_mongotest*' \
  -o -name '*tagstore_testutil*' -o -name 'tagstoreTestingTargets*' \) -print)"
if [ "${TAGSTORE_INSTALL_TESTING:-OFF}" = "ON" ]; then
  [ -n "$hooks" ] || fail "TAGSTORE_INSTALL_TESTING=ON installed no test harness"
else
  [ -z "$hooks" ] || fail "installed without TAGSTORE_INSTALL_TESTING: $hooks"
fi

configure() {  # configure BUILD_DIR [CMAKE ARGS...]
  local dir="$1"
  shift
  "$cmake" -S "$src" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" "$@"
}

step "find_package(tagstore) with Protobuf unavailable"
configure "$work/core" -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON >"$work/core.log" 2>&1 ||
  { cat "$work/core.log"; fail "configure"; }
"$cmake" --build "$work/core" >"$work/core-build.log" 2>&1 ||
  { cat "$work/core-build.log"; fail "build"; }
"$work/core/consumer"

if [ "${TAGSTORE_BUILD_MESSAGING:-ON}" = "ON" ]; then
  step "COMPONENTS messaging with Protobuf unavailable: refused, saying why"
  if configure "$work/refused" -DCONSUMER_WITH_MESSAGING=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON >"$work/refused.log" 2>&1; then
    fail "configured although Protobuf is unavailable"
  fi
  grep -q "component messaging: it needs Protobuf" "$work/refused.log" ||
    { cat "$work/refused.log"; fail "no reason given"; }
  grep "component messaging" "$work/refused.log"

  step "COMPONENTS messaging with Protobuf"
  configure "$work/messaging" -DCONSUMER_WITH_MESSAGING=ON >"$work/messaging.log" 2>&1 ||
    { cat "$work/messaging.log"; fail "configure"; }
  "$cmake" --build "$work/messaging" --target consumer_messaging \
    >"$work/messaging-build.log" 2>&1 || { cat "$work/messaging-build.log"; fail "build"; }
  "$work/messaging/consumer_messaging"
else
  step "COMPONENTS messaging from a build without it: refused, saying why"
  if configure "$work/unbuilt" -DCONSUMER_WITH_MESSAGING=ON >"$work/unbuilt.log" 2>&1; then
    fail "configured although the messaging component was not built"
  fi
  grep -q "component messaging: not installed" "$work/unbuilt.log" ||
    { cat "$work/unbuilt.log"; fail "no reason given"; }
fi

step "pkg-config"
pc="$(find "$prefix" -name tagstore.pc)"
[ -n "$pc" ] || fail "no tagstore.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
pkg-config --modversion tagstore
pkg-config --cflags --libs tagstore
# shellcheck disable=SC2046 # the flags are words
"$cxx" -std=c++20 $flags "$src/main.cpp" -o "$work/consumer_pc" $(pkg-config --cflags --libs tagstore)
"$work/consumer_pc"

if [ "${TAGSTORE_INSTALL_TESTING:-OFF}" = "ON" ]; then
  step "COMPONENTS testing"
  configure "$work/testing" -DCONSUMER_WITH_TESTING=ON >"$work/testing.log" 2>&1 ||
    { cat "$work/testing.log"; fail "configure"; }
  "$cmake" --build "$work/testing" --target consumer_testing >"$work/testing-build.log" 2>&1 ||
    { cat "$work/testing-build.log"; fail "build"; }
  "$work/testing/consumer_testing"
fi
echo "consumer builds: all passed"
