#!/usr/bin/env bash
# The shipping build against the same programs linked with the system's
# shared libraries, both Release builds, in the same run:
#   1. start to first answer: kovad with one ping on standard input, 200
#      runs each (hyperfine); the time of `sh` alone, which starts each run,
#      is measured beside them and taken off;
#   2. idle resident memory: kovad after one ping, the bridge before any
#      input, read from /proc while each waits on an open standard input.
# Usage: bench/static_bench.sh [shared-build [static-build]]
#   (default build-release and build-static: scripts/test release and
#   scripts/test static make them)
set -euo pipefail
cd "$(dirname "$0")/.."
shared="${1:-build-release}"
static="${2:-build-static}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '{"id":"1","method":"ping"}\n' > "$work/ping"

echo "== start to first answer (200 runs each)"
hyperfine --shell=none --warmup 10 --runs 200 --export-json "$work/start.json" \
  -n shared "sh -c '$shared/bin/kovad < $work/ping'" \
  -n static "sh -c '$static/bin/kovad < $work/ping'" \
  -n sh "sh -c 'true < $work/ping'" > /dev/null
python3 - "$work/start.json" <<'PY'
import json, sys
runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
sh = runs["sh"]
shared, static = runs["shared"] - sh, runs["static"] - sh
print(f"shared: {shared * 1000:.2f} ms, static: {static * 1000:.2f} ms (sh's {sh * 1000:.2f} ms taken off)")
print(f"static / shared: {static / shared:.2f}x (goal <= 0.6x); with sh: {runs['static'] / runs['shared']:.2f}x")
PY

# The resident memory of `program` one second after it read `input`, its
# standard input still open.
idle_rss() {
  local program=$1 input=$2 pid
  { cat "$input"; sleep 1.5; } | "$program" > /dev/null &
  sleep 1
  pid=$(pgrep -n -f "^$program\$")
  awk '/VmRSS/ {print $2}' "/proc/$pid/status"
  wait
}
echo "== idle resident memory, KiB (three samples each)"
: > "$work/empty"
for program in kovad VexlorMCPHelper; do
  input="$work/ping"
  [ "$program" = kovad ] || input="$work/empty"
  for build in "$shared" "$static"; do
    echo "$build/bin/$program: $(for _ in 1 2 3; do idle_rss "$(realpath "$build/bin/$program")" "$input"; done | xargs)"
  done
done
