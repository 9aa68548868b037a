#!/usr/bin/env bash
# Installs what the build and the tests need, once: the Debian packages of the toolchain and
# libraries, and the disposable test server (FerretDB, built from the Go module proxy into
# .tools/bin). Safe to run again: it skips what is already in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tools="${root}/.tools"
ferretdb_version="v1.24.2"
ferretdb_module="github.com/FerretDB/FerretDB"

packages=(
  build-essential cmake ninja-build pkg-config
  libmongoc-dev libbson-dev libspdlog-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  clang-format clang-tidy valgrind
)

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
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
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

install_packages
build_ferretdb
echo "setup: ready (FerretDB at ${tools}/bin/ferretdb)"
