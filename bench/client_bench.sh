#!/usr/bin/env bash
# Whole-process benchmarks of kovad's API client, each against a baseline
# from the same run, all against a local TLS server that stands in for the
# API host behind a local CONNECT proxy (kovad finds both through
# HTTPS_PROXY and SSL_CERT_FILE).
#   1. 1,000 sequential GETs of a 1 KiB body: kovad against the curl tool
#      fetching the same 1,000 URLs in one process through the same proxy.
#   2. One GET of a 100 MiB body: throughput and peak resident memory,
#      against curl.
#   3. The same 100 MiB GET in process: do_ against a plain libcurl
#      transfer (client_transfer_bench), which separates the client's share
#      from that of writing the response line.
#   4. Cancellation latency (client_cancel_bench).
# Usage: bench/client_bench.sh [build-dir [earlier-kovad]]   (default: build)
#   earlier-kovad: another build of kovad (an earlier commit's, say) that
#   step 1 also runs, for its per-request cost against this one's.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
earlier="${2:-}"
kovad="$build/bin/kovad"
server="$build/test-bin/client_bench_server"
work=$(mktemp -d)
trap 'exec 4>&-; wait; rm -rf "$work"' EXIT

# The server runs until its input (a pipe this script holds) closes.
mkfifo "$work/ctl"
"$server" < "$work/ctl" > "$work/addr" 2> "$work/server.log" &
exec 4> "$work/ctl"
for _ in $(seq 100); do [ -s "$work/addr" ] && break; sleep 0.1; done
read -r proxy ca < "$work/addr"
host="https://api.appstoreconnect.apple.com"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.p8" 2> /dev/null
export ASC_KEY_ID=BENCH ASC_ISSUER_ID=bench ASC_PRIVATE_KEY_PATH="$work/key.p8"
export HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca"
unset https_proxy no_proxy NO_PROXY ASC_PRIVATE_KEY ASC_PRIVATE_KEY_B64

count=1000
{
  echo '{"id":"o","method":"session.open"}'
  for i in $(seq "$count"); do
    echo "{\"id\":\"$i\",\"method\":\"session.request\",\"params\":{\"method\":\"GET\",\"path\":\"/small?i=$i\"}}"
  done
} > "$work/requests"
for i in $(seq "$count"); do echo "url = \"$host/small?i=$i\""; echo "output = /dev/null"; done \
  > "$work/curl.cfg"

echo "== $count sequential GETs of a 1 KiB body"
ok=$("$kovad" < "$work/requests" | grep -c '"statusCode":200' || true)
[ "$ok" = "$count" ] || { echo "kovad answered $ok of $count"; exit 1; }
hyperfine -N --warmup 2 --runs 10 --export-json "$work/small.json" \
  -n curl "curl -s --cacert $ca --proxy $proxy -K $work/curl.cfg" \
  -n kovad "bash -c '$kovad < $work/requests > /dev/null'" > /dev/null
bench/compare_rates.py "$work/small.json" "$count" curl kovad 1.3
if [ -n "$earlier" ]; then
  # In turns (earlier, this, earlier, ...), so that both see the same machine.
  bench/interleave.py --title "$count sequential GETs: this kovad against an earlier one" \
    --runs 15 --warmup 2 --count "$count" --goal-time 1.05 \
    --cmd earlier "$work/requests" "$earlier" --cmd kovad "$work/requests" "$kovad"
fi

echo "== one GET of a 100 MiB body"
size=$((100 * 1024 * 1024))
echo '{"id":"o","method":"session.open"}
{"id":"1","method":"session.request","params":{"method":"GET","path":"/big"}}' > "$work/big"
/usr/bin/time -v "$kovad" < "$work/big" 2> "$work/time" | wc -c > "$work/bytes"
rss_kib=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
hyperfine -N --warmup 1 --runs 5 --export-json "$work/big.json" \
  -n curl "curl -s --cacert $ca --proxy $proxy -o /dev/null $host/big" \
  -n kovad "bash -c '$kovad < $work/big > /dev/null'" > /dev/null
python3 - "$work/big.json" "$size" "$rss_kib" "$work/bytes" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, rss = int(sys.argv[2]), int(sys.argv[3]) * 1024
c, k = runs["curl"]["median"], runs["kovad"]["median"]
print(f"output: {int(open(sys.argv[4]).read()):,} bytes")
print(f"curl:  {c*1000:.0f} ms ({size/c/2**20:,.0f} MiB/s)")
print(f"kovad: {k*1000:.0f} ms ({size/k/2**20:,.0f} MiB/s), {k/c:.2f}x curl's time")
print(f"kovad peak RSS: {rss/2**20:.1f} MiB = {rss/size:.2f}x the body (goal <= 3x)")
PY

echo "== one GET of a 100 MiB body in process"
"$build/test-bin/client_transfer_bench"

echo "== cancellation latency"
"$build/test-bin/client_cancel_bench"
