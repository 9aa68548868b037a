#!/usr/bin/env bash
# Installs what the build and the tests need, once: the Debian packages of the toolchain and
# libraries, and the two disposable test servers: FerretDB, built from the Go module proxy into
# .tools/bin, and the in-memory Java server, whose libraries Maven resolves and whose launcher
# is compiled into .tools/memory. Safe to run again: it skips what is already in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tools="${root}/.tools"
ferretdb_version="v1.24.2"
ferretdb_module="github.com/FerretDB/FerretDB"
memory_src="${root}/api/pkg/testing/mongotest/memory"
memory_dir="${tools}/memory"
maven_dependency_plugin="org.apache.maven.plugins:maven-dependency-plugin:3.6.1"

packages=(
  build-essential cmake ninja-build pkg-config
  libmongoc-dev libbson-dev libspdlog-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  clang-format clang-tidy valgrind
)

# Temporary directories of the steps below, removed however the script ends.
scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT

die() {
  echo "setup: error: $*" >&2
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "need root (or sudo) to run: $*"
  fi
}

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >/tmp/tagstore-apt.log 2>&1 ||
    die "cannot reach the Debian package registry (apt-get update failed; see /tmp/tagstore-apt.log)"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >>/tmp/tagstore-apt.log 2>&1 ||
    die "could not install ${missing[*]} from the Debian package registry (see /tmp/tagstore-apt.log)"
}

install_go() {
  command -v go >/dev/null 2>&1 && return 0
  echo "setup: installing Go from the Debian package registry"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q golang-go >>/tmp/tagstore-apt.log 2>&1 ||
    die "Go is missing and could not be installed from the Debian package registry"
}

# True when the binary at $1 runs and reports the pinned version. Its output is read whole
# first: with pipefail, `--version | grep -q` fails whenever grep stops reading early and the
# binary dies of SIGPIPE while writing its remaining lines.
reports_version() {
  local out
  [ -x "$1" ] || return 1
  out="$("$1" --version 2>&1)" || return 1
  [[ "$out" == *"version: ${ferretdb_version}"* ]]
}

build_ferretdb() {
  local bin="${tools}/bin/ferretdb"
  reports_version "$bin" && return 0
  install_go
  echo "setup: building FerretDB ${ferretdb_version} into ${tools}/bin (once)"
  local info dir
  # The module's source comes from the Go module proxy; a plain `go install` would build a
  # binary without its version file, which refuses to start.
  info="$(GOFLAGS=-mod=mod go mod download -json "${ferretdb_module}@${ferretdb_version}" 2>&1)" ||
    die "cannot reach the Go module proxy ($(go env GOPROXY)) for ${ferretdb_module}@${ferretdb_version}: ${info}"
  dir="$(printf '%s\n' "$info" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
  [ -d "$dir" ] || die "the Go module proxy gave no source directory for ${ferretdb_module}@${ferretdb_version}"
  local work
  work="$(mktemp -d)"
  scratch+=("$work")
  cp -R "$dir/." "$work/"
  chmod -R u+w "$work"
  printf '%s\n' "${ferretdb_version}" >"$work/build/version/version.txt"
  mkdir -p "${tools}/bin"
  (cd "$work" && CGO_ENABLED=0 go build -trimpath -o "${bin}.tmp" ./cmd/ferretdb) ||
    die "building FerretDB failed (its dependencies come from the Go module proxy: is it reachable?)"
  mv "${bin}.tmp" "$bin"
  if ! reports_version "$bin"; then
    local got
    got="$("$bin" --version 2>&1)" || true
    die "the FerretDB binary does not report ${ferretdb_version} (it says: ${got%%$'\n'*})"
  fi
}

install_java() {
  command -v java >/dev/null 2>&1 && command -v javac >/dev/null 2>&1 &&
    command -v jar >/dev/null 2>&1 && command -v mvn >/dev/null 2>&1 && return 0
  echo "setup: installing a JDK and Maven from the Debian package registry"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >>/tmp/tagstore-apt.log 2>&1 ||
    die "cannot reach the Debian package registry (apt-get update failed; see /tmp/tagstore-apt.log)"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    default-jdk-headless maven >>/tmp/tagstore-apt.log 2>&1 ||
    die "could not install default-jdk-headless and maven from the Debian package registry (see /tmp/tagstore-apt.log)"
}

# What the launcher in .tools/memory was built from: its sources and the JDK that compiled it.
memory_stamp() {
  local sum version
  sum="$(cat "${memory_src}/pom.xml" "${memory_src}/MemoryServer.java" | sha256sum)"
  version="$(java -version 2>&1)"
  printf '%s %s\n' "${sum%% *}" "${version%%$'\n'*}"
}

# The memory backend's launcher: a runnable jar whose manifest names the server's libraries
# in lib/ beside it. Maven only copies the libraries; javac and jar build the launcher.
build_memory_server() {
  install_java
  local stamp
  stamp="$(memory_stamp)"
  if [ -f "${memory_dir}/mongotest-memory.jar" ] && [ -f "${memory_dir}/stamp" ] &&
    [ "$(cat "${memory_dir}/stamp")" = "$stamp" ]; then
    return 0
  fi
  echo "setup: building the in-memory test server's launcher into ${memory_dir} (once)"
  local work
  work="$(mktemp -d)"
  scratch+=("$work")
  local out="${work}/out"
  mkdir -p "${out}/lib" "${work}/classes"
  mvn -B -q -Dstyle.color=never -f "${memory_src}/pom.xml" \
    "${maven_dependency_plugin}:copy-dependencies" -DincludeScope=runtime \
    -DoutputDirectory="${out}/lib" >/tmp/tagstore-maven.log 2>&1 ||
    die "cannot resolve de.bwaldvogel:mongo-java-server through Maven: is the Maven Central registry reachable? (see /tmp/tagstore-maven.log)"
  javac --release 17 -cp "${out}/lib/*" -d "${work}/classes" "${memory_src}/MemoryServer.java" ||
    die "compiling ${memory_src}/MemoryServer.java failed"
  # Class-Path holds paths relative to the jar; continuation lines start with one space.
  local jarfile sep="Class-Path:"
  for jarfile in "${out}"/lib/*.jar; do
    printf '%s lib/%s\n' "$sep" "${jarfile##*/}"
    sep=" "
  done >"${work}/manifest"
  jar --create --file "${out}/mongotest-memory.jar" --manifest "${work}/manifest" \
    --main-class mongotest.memory.MemoryServer -C "${work}/classes" . ||
    die "packing the launcher jar failed"
  printf '%s\n' "$stamp" >"${out}/stamp"
  mkdir -p "$tools"
  rm -rf "${memory_dir}"
  mv "$out" "${memory_dir}"
}

install_packages
build_ferretdb
build_memory_server
echo "setup: ready (FerretDB at ${tools}/bin/ferretdb, the in-memory server at ${memory_dir})"
