#!/usr/bin/env bash
# Whole-process benchmarks of kovad, each against a baseline from the same run.
#   1. ping throughput: 200,000 requests through a pipe, against a floor
#      program that answers each line with one fixed write.
#   2. peak resident memory answering one cli.exec whose output is 64 MiB.
# Usage: bench/kovad_bench.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
kovad="$build/bin/kovad"
floor="$build/test-bin/kovad_floor"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count=200000
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) print "{\"id\":\"1\",\"method\":\"ping\"}" }' > "$work/pings"

echo "== ping throughput ($count requests through a pipe)"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/ping.json" \
  -n floor "bash -c '$floor < $work/pings | cat > /dev/null'" \
  -n kovad "bash -c '$kovad < $work/pings | cat > /dev/null'" > /dev/null
bench/compare_rates.py "$work/ping.json" "$count" floor kovad 1.5

echo "== peak memory: one response carrying a 64 MiB string"
size=$((64 * 1024 * 1024))
printf '#!/bin/sh\nhead -c %d /dev/zero | tr "\\\\000" a\n' "$size" > "$work/kova-tool"
chmod +x "$work/kova-tool"
echo '{"id":"1","method":"cli.exec"}' |
  VEXLOR_KOVA_TOOL_PATH="$work/kova-tool" /usr/bin/time -v "$kovad" 2> "$work/time" |
  wc -c > "$work/bytes"
rss_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
python3 -c "
rss = $rss_kib * 1024; size = $size
print(f'response line: {int(open(\"$work/bytes\").read())} bytes')
print(f'peak RSS: {rss/2**20:.1f} MiB = {rss/size:.2f}x the string (goal <= 2.5x)')"
