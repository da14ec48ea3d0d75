#!/usr/bin/env bash
# Whole-process benchmarks of VexlorMCPHelper, each against baselines from the
# same run, with a local host (bridge_host) that answers at once:
#   1. one small request per process: the bridge, socat (one process per
#      message) and bridge_floor (a bare connect/write/read program);
#   2. many small requests through one process: the bridge against the floor;
#   3. one 8 MiB reply line: the bridge against the floor, time and peak
#      resident memory;
#   4. readers of an 8 MiB line in process (Google Benchmark): the bridge's
#      against one byte per read call.
# The host listens on the bridge's real socket path, so nothing else may use
# that path meanwhile (the process-level tests do). Builds nothing.
# Usage: bench/bridge_bench.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bridge="$build/bin/VexlorMCPHelper"
host="$build/test-bin/bridge_host"
floor="$build/test-bin/bridge_floor"
readers="$build/test-bin/bridge_readline"
socket="/tmp/vexlor-mcp-$(id -u).sock"
work=$(mktemp -d)
host_pid=""
stop_host() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  host_pid=""
  rm -f "$socket"
}
trap 'stop_host; rm -rf "$work"' EXIT
start_host() {
  stop_host
  "$host" "$socket" "$1" &
  host_pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && return; sleep 0.05; done
  echo "host did not start" >&2
  exit 1
}
median() {  # median() json-file name -> seconds
  python3 -c "import json,sys; r={x['command']:x for x in json.load(open(sys.argv[1]))['results']}; print(r[sys.argv[2]]['median'])" "$1" "$2"
}

request='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
echo "$request" > "$work/one"

start_host 0
echo "== 1. one small request, one process per message"
# Each command runs under bash for its input redirection; the shell row is
# that cost alone and is taken off the others.
hyperfine -N --warmup 20 --runs 300 --export-json "$work/single.json" \
  -n shell "bash -c 'true < $work/one'" \
  -n floor "bash -c '$floor $socket < $work/one'" \
  -n socat "bash -c 'socat - UNIX-CONNECT:$socket < $work/one'" \
  -n bridge "bash -c '$bridge < $work/one'" > /dev/null 2>&1
python3 - "$work/single.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
net = {k: r[k] - r["shell"] for k in ("floor", "socat", "bridge")}
print(f" shell: {r['shell']*1e3:7.3f} ms (taken off below)")
for name in ("floor", "socat", "bridge"):
    print(f"{name:>6}: {net[name]*1e3:7.3f} ms per message  ({net[name]/net['floor']:.2f}x floor)")
print(f"bridge / socat: {net['bridge']/net['socat']:.2f}x")
PY

count=5000
for _ in $(seq "$count"); do echo "$request"; done > "$work/many"
echo "== 2. $count small requests through one process"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/many.json" \
  -n floor "bash -c '$floor $socket < $work/many > /dev/null'" \
  -n bridge "bash -c '$bridge < $work/many > /dev/null'" > /dev/null 2>&1
python3 - "$work/many.json" "$count" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
n = int(sys.argv[2])
for name in ("floor", "bridge"):
    print(f"{name:>6}: {r[name]/n*1e6:7.1f} us per message")
print(f"bridge / floor: {r['bridge']/r['floor']:.2f}x")
PY

size=$((8 * 1024 * 1024))
start_host "$size"
echo "== 3. one reply line of 8 MiB"
hyperfine -N --warmup 3 --runs 30 --export-json "$work/big.json" \
  -n floor "bash -c '$floor $socket < $work/one > /dev/null'" \
  -n bridge "bash -c '$bridge < $work/one > /dev/null'" > /dev/null 2>&1
floor_kib=$(/usr/bin/time -v "$floor" "$socket" < "$work/one" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
bridge_bytes=$("$bridge" < "$work/one" | wc -c)
bridge_kib=$(/usr/bin/time -v "$bridge" < "$work/one" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
python3 - "$work/big.json" "$size" "$floor_kib" "$bridge_kib" "$bridge_bytes" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
size, floor_kib, bridge_kib, written = (int(a) for a in sys.argv[2:])
print(f"reply written by the bridge: {written} bytes")
for name in ("floor", "bridge"):
    print(f"{name:>6}: {r[name]*1e3:7.2f} ms")
print(f"bridge / floor time: {r['bridge']/r['floor']:.2f}x (goal <= 2x)")
print(f"peak RSS: floor {floor_kib/1024:.1f} MiB, bridge {bridge_kib/1024:.1f} MiB"
      f" = {bridge_kib*1024/size:.2f}x the reply (goal <= 3x)")
PY
stop_host

echo "== 4. reading an 8 MiB line in process"
"$readers" --benchmark_format=console 2>/dev/null | grep ReadLine
