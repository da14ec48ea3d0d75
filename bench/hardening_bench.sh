#!/usr/bin/env bash
# The hardened build against the unhardened one, whole-process, in one run:
# each measure takes its turns A B A B ... (bench/interleave.py, BEFORE the
# baseline), so both builds see the same machine.
#   1. ping rate: 200,000 pings through a pipe (requests per second).
#   2. start to first answer: kovad with one ping on standard input; the
#      time of `true` given the same input, run in the same rounds, is taken
#      off both, which leaves out the cost of starting any process here.
#   3. idle resident memory, read from /proc while each program waits on an
#      open standard input: kovad after one ping, the bridge before any input.
#   4. 1,000 sequential GETs of a 1 KiB body on one reused connection
#      (requests per second), from the TLS test server (client_bench_server)
#      through its CONNECT proxy, as in bench/client_bench.sh.
#   5. cli.exec whose tool prints 64 MiB of mixed text (a script that cats a
#      file written beforehand by bench/payload_text.py): time and peak RSS.
#   6. one GET of a 100 MiB body from the same server: time and peak RSS.
# Every measure is a median. The table at the end gives each one for both
# builds and after/before (for rates, the ratio of the rates), and flags any
# that moved by more than 3% either way. Builds nothing.
# Usage: bench/hardening_bench.sh BEFORE_DIR AFTER_DIR [build-dir]
#   BEFORE_DIR, AFTER_DIR  each hold kovad and VexlorMCPHelper
#   build-dir  default build; needs test-bin/client_bench_server
#   RUNS=N     timed runs of each build per measure (default 21; at least 3);
#              the start time runs ten times as many. One untimed warm-up
#              round comes first, its output checked.
# Exit status 3 when any measure is more than 3% worse after than before.
set -euo pipefail
shopt -s inherit_errexit
[ $# -ge 2 ] || { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
build=$(cd "${3:-$(dirname "$0")/../build}" && pwd)
cd "$(dirname "$0")/.."
runs="${RUNS:-21}"
[ "$runs" -ge 3 ] || { echo "RUNS must be at least 3" >&2; exit 2; }
server="$build/test-bin/client_bench_server"
for f in "$before"/{kovad,VexlorMCPHelper} "$after"/{kovad,VexlorMCPHelper}; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
[ -x "$server" ] || { echo "missing $server: cmake --build $build --target client_bench_server" >&2; exit 1; }
for tool in /usr/bin/time python3 openssl; do
  command -v "$tool" > /dev/null || { echo "missing $tool: scripts/install-deps bench" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then exec 4>&-; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
summary="$work/summary"
: > "$summary"

# compare TITLE COUNT INPUT EXPECT [interleave options...]: BEFORE's kovad
# against AFTER's, INPUT on standard input, each run's output holding
# EXPECT. COUNT requests per run make it a rate (0: a time). The title
# names the measure in the table.
compare() {
  local title=$1 count=$2 input=$3 expect=$4
  shift 4
  bench/interleave.py --title "$title" --runs "$runs" --summary "$summary" \
    --count "$count" --expect before "$expect" --expect after "$expect" \
    --cmd before "$input" "$(printf %q "$before/kovad")" \
    --cmd after "$input" "$(printf %q "$after/kovad")" "$@"
  printf '{"title": "%s", "count": %d}\n' "$title" "$count" >> "$summary"
  echo
}

# interleave.py looks at the first 64 KiB of one run's output only; before
# the timing, both builds must answer all N requests in INPUT (the lines
# holding PATTERN are counted).
check_answers() {  # check_answers INPUT PATTERN N
  local dir got
  for dir in "$before" "$after"; do
    got=$("$dir/kovad" < "$1" | grep -c "$2" || true)
    [ "$got" = "$3" ] || { echo "$dir/kovad answered $got of $3" >&2; exit 1; }
  done
}

# The resident memory (KiB) of PROGRAM a second after it was given INPUT,
# its standard input a pipe that this shell still holds open.
idle_rss() {  # idle_rss PROGRAM INPUT
  local pid rss
  rm -f "$work/idle"
  mkfifo "$work/idle"
  "$1" < "$work/idle" > /dev/null 4>&- &
  pid=$!
  exec 5> "$work/idle"
  cat "$2" >&5
  sleep 1
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  exec 5>&-
  wait "$pid"
  echo "$rss"
}

# Idle RSS of PROGRAM in both builds, in turns, as one summary line.
idle_bench() {  # idle_bench TITLE PROGRAM INPUT
  local samples=("" "") i dir
  for _ in $(seq "$runs"); do
    i=0
    for dir in "$before" "$after"; do
      samples[i]+="${samples[i]:+, }$(idle_rss "$dir/$2" "$3")"
      i=$((i + 1))
    done
  done
  echo "== $1, KiB ($runs samples each, interleaved)"
  echo "before: ${samples[0]}"
  echo "after:  ${samples[1]}"
  echo
  printf '{"title": "%s", "before": [%s], "after": [%s]}\n' "$1" "${samples[0]}" "${samples[1]}" >> "$summary"
}

echo "hardening_bench: before $before, after $after, $runs runs each," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
echo

# The test server and what kovad needs to reach it: the server runs until
# its input (a pipe this script holds) closes.
mkfifo "$work/ctl"
"$server" < "$work/ctl" > "$work/addr" 2> "$work/server.log" &
server_pid=$!
exec 4> "$work/ctl"
for _ in $(seq 100); do [ -s "$work/addr" ] && break; sleep 0.1; done
read -r proxy ca < "$work/addr" || { cat "$work/server.log" >&2; exit 1; }
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.p8" 2> /dev/null
bench/payload_text.py mixed $((64 * 1024 * 1024)) "$work/text"
printf '#!/bin/sh\nexec cat "%s"\n' "$work/text" > "$work/tool"
chmod +x "$work/tool"
unset https_proxy all_proxy ALL_PROXY no_proxy NO_PROXY ASC_PRIVATE_KEY ASC_PRIVATE_KEY_B64
export ASC_KEY_ID=BENCH ASC_ISSUER_ID=bench ASC_PRIVATE_KEY_PATH="$work/key.p8"
export HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" VEXLOR_KOVA_TOOL_PATH="$work/tool"

ping='{"id":"1","method":"ping"}'
echo "$ping" > "$work/ping"
awk -v n=200000 -v line="$ping" 'BEGIN { for (i = 0; i < n; i++) print line }' > "$work/pings"
check_answers "$work/pings" '"protocolVersion"' 200000
compare "1. ping rate, 200,000 pings through a pipe" 200000 "$work/pings" '"protocolVersion"'

compare "2. start to first answer, one ping (less true's)" 0 "$work/ping" '"protocolVersion"' \
  --runs $((runs * 10)) --warmup 3 --cmd floor "$work/ping" true

: > "$work/empty"
idle_bench "3. idle RSS, kovad after one ping" kovad "$work/ping"
idle_bench "3. idle RSS, the bridge before any input" VexlorMCPHelper "$work/empty"

{
  echo '{"id":"o","method":"session.open"}'
  for i in $(seq 1000); do
    echo "{\"id\":\"$i\",\"method\":\"session.request\",\"params\":{\"method\":\"GET\",\"path\":\"/small?i=$i\"}}"
  done
} > "$work/gets"
check_answers "$work/gets" '"statusCode":200' 1000
compare "4. 1,000 sequential GETs, one connection" 1000 "$work/gets" '"statusCode":200' --warmup 2

echo '{"id":"1","method":"cli.exec"}' > "$work/exec"
compare "5. cli.exec, 64 MiB of tool output" 0 "$work/exec" '{"id":"1","result":{"exitCode":0,"stdout":"' \
  --size $((64 * 1024 * 1024)) --unit text --same-output

echo '{"id":"o","method":"session.open"}
{"id":"1","method":"session.request","params":{"method":"GET","path":"/big"}}' > "$work/big"
compare "6. one GET of a 100 MiB body" 0 "$work/big" '{"id":"1","result":{"statusCode":200' \
  --size $((100 * 1024 * 1024)) --unit body

python3 - "$summary" "$runs" <<'PY'
import collections
import json
import statistics
import sys

LIMIT = 0.03
sections = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    r = json.loads(line)
    sections[r["title"]][r.get("candidate", "meta")] = r


def rows():
    """(measure, before, after, unit, higher is better) for each measure."""
    for title, s in sections.items():
        if "before" in s["meta"]:
            yield (title, statistics.median(s["meta"]["before"]),
                   statistics.median(s["meta"]["after"]), "KiB", False)
            continue
        r, count = s["after"], s["meta"]["count"]
        if count:
            yield title, count / r["baseTime"], count / r["time"], "req/s", True
            continue
        floor = s["floor"]["time"] if "floor" in s else 0
        yield title, (r["baseTime"] - floor) * 1e3, (r["time"] - floor) * 1e3, "ms", False
        if r["size"]:
            yield "   peak RSS", r["baseRSS"] / 2**20, r["rss"] / 2**20, "MiB", False


def num(v, unit):
    return f"{v:,.{2 if v < 10 else 1 if v < 100 else 0}f} {unit:<5}"


print(f"== Hardening: after against before, medians ({sys.argv[2]} runs each, interleaved)")
print(f"{'':<50}{'before':>16}{'after':>16}{'after/before':>14}")
worse = False
for title, b, a, unit, higher in rows():
    ratio = a / b
    flag = ""
    if abs(ratio - 1) > LIMIT:
        bad = ratio < 1 if higher else ratio > 1
        worse |= bad
        flag = f"  {'WORSE' if bad else 'better'} by more than {LIMIT:.0%}"
    print(f"{title:<50}{num(b, unit):>16}{num(a, unit):>16}{ratio:>13.3f}x{flag}")
sys.exit(3 if worse else 0)
PY
