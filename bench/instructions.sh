#!/usr/bin/env bash
# Client instructions per operation, ours against raw, counted by callgrind (stable to about
# 1 %, unlike wall time on a shared machine). Builds tagstore_instructions in Release mode,
# runs it under callgrind against one disposable server (MONGO_TEST_BACKEND chooses it), and
# prints one line per pair with the ratio ours / raw.
#
#   bench/instructions.sh [ITERATIONS]      (default 200; BUILD_DIR defaults to build-bench/)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-${root}/build-bench}"
iterations="${1:-200}"
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is missing" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tagstore_instructions >/dev/null

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
(cd "$out" && valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" \
  "$build/bench/tagstore_instructions" "$iterations" >"$out/run.log" 2>&1) || {
  cat "$out/run.log" >&2
  exit 1
}

# Each dump holds one side of one pair: its label in "desc: Trigger: Client Request: LABEL"
# and its count in "totals: N".
python3 - "$out" "$iterations" <<'PY'
import glob, re, sys
out, iterations = sys.argv[1], int(sys.argv[2])
counts = {}
for path in glob.glob(out + "/cg.out*"):
    label = total = None
    with open(path) as f:
        for line in f:
            m = re.match(r"desc: Trigger: Client Request: (.*)", line)
            if m:
                label = m.group(1).strip()
            m = re.match(r"(?:totals|summary): (\d+)", line)
            if m:
                total = int(m.group(1))
    if label and total is not None:
        counts[label] = total / iterations
pairs = []
for label in counts:
    if label.endswith("/ours"):
        pairs.append(label[: -len("/ours")])
print(f"{'pair':<16}{'ours':>14}{'raw':>14}{'ours/raw':>10}   (instructions per operation, {iterations} iterations)")
for name in pairs:
    ours, raw = counts[name + "/ours"], counts.get(name + "/raw")
    ratio = f"{ours / raw:.3f}" if raw else "-"
    print(f"{name:<16}{ours:>14,.0f}{raw or 0:>14,.0f}{ratio:>10}")
PY
