#!/usr/bin/env bash
# Whole-process benchmarks of kovad's API client, each against a baseline
# from the same run, all against a local TLS server that stands in for the
# API host behind a local CONNECT proxy (kovad finds both through
# HTTPS_PROXY and SSL_CERT_FILE).
#   1. 1,000 sequential GETs of a 1 KiB body: kovad against the curl tool
#      fetching the same 1,000 URLs in one process through the same proxy,
#      given the test CA alone, and given what kovad trusts: the system's
#      CA bundle and the test CA in one file.
#   2. 20 sessions, each session.open and one GET on a connection of its
#      own: kovad's CPU time, and how often it opened the system's CA
#      bundle (strace, where installed).
#   2b. With an earlier kovad: 200 sequential POSTs against the earlier
#      one's (which gave each a connection of its own).
#   2c. 1,000 sequential POSTs of a small JSON body against the 1,000 GETs
#      of step 1, the same kovad: what a write costs against a read, in CPU
#      time and wall time (with the shipped libcurl both share the pooled
#      connection; with another each write has a connection of its own).
#   3. One GET of a 100 MiB body: throughput and peak resident memory,
#      against curl.
#   4. The same 100 MiB GET in process: do_ against a plain libcurl
#      transfer (client_transfer_bench), which separates the client's share
#      from that of writing the response line.
#   5. Cancellation latency (client_cancel_bench).
# Usage: bench/client_bench.sh [--kovad PATH] [--small-only] [build-dir [earlier-kovad]]
#   build-dir: default build; the server and steps 4 and 5 come from it.
#   earlier-kovad: another build of kovad (an earlier commit's, say) that
#   steps 1 and 2 also run, in turns with this one, for its costs against
#   this one's.
#   --kovad PATH: the kovad measured, instead of build-dir/bin/kovad (the
#   shipping build's, say: build-static/bin/kovad).
#   --small-only: steps 1 and 2 only.
set -euo pipefail
cd "$(dirname "$0")/.."
kovad=""
small_only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --kovad) kovad="$2"; shift 2 ;;
    --small-only) small_only=1; shift ;;
    *) break ;;
  esac
done
build="${1:-build}"
earlier="${2:-}"
kovad="${kovad:-$build/bin/kovad}"
server="$build/test-bin/client_bench_server"
# The CA bundle libcurl was built with, which kovad trusts beside
# SSL_CERT_FILE.
system_bundle=$(curl-config --ca 2> /dev/null || true)
for candidate in /etc/ssl/certs/ca-certificates.crt /etc/ssl/cert.pem; do
  [ -s "$system_bundle" ] || system_bundle=$candidate
done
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
# What kovad trusts, for curl in one file: the system's roots and the test CA.
cat "$system_bundle" "$ca" > "$work/system-and-test-ca.pem"
# In turns (curl, kovad, curl, ...), so that both see the same machine: on a
# shared one, runs taken one command after the other differ by more than
# the difference sought.
bench/interleave.py --title "$count sequential GETs: kovad against curl given the test CA alone" \
  --runs 15 --warmup 2 --goal-time 1.3 \
  --cmd curl /dev/null "curl -s --cacert $ca --proxy $proxy -K $work/curl.cfg" \
  --cmd kovad "$work/requests" "$kovad"
bench/interleave.py \
  --title "$count sequential GETs: kovad against curl given the system's CA bundle and the test CA" \
  --runs 15 --warmup 2 --goal-time 1.05 \
  --cmd curl-system-ca /dev/null \
  "curl -s --cacert $work/system-and-test-ca.pem --proxy $proxy -K $work/curl.cfg" \
  --cmd kovad "$work/requests" "$kovad"
if [ -n "$earlier" ]; then
  bench/interleave.py --title "$count sequential GETs: this kovad against an earlier one" \
    --runs 15 --warmup 2 --count "$count" --goal-time 1.05 \
    --cmd earlier "$work/requests" "$earlier" --cmd kovad "$work/requests" "$kovad"
fi

# A session of $1 sequential POSTs of a small JSON body, written to $2 and
# checked once against kovad.
posts() {
  {
    echo '{"id":"o","method":"session.open"}'
    for i in $(seq "$1"); do
      echo "{\"id\":\"$i\",\"method\":\"session.request\",\"params\":{\"method\":\"POST\",\"path\":\"/small?i=$i\",\"body\":{\"i\":$i}}}"
    done
  } > "$2"
  ok=$("$kovad" < "$2" | grep -c '"statusCode":200' || true)
  [ "$ok" = "$1" ] || { echo "kovad answered $ok of $1 POSTs"; exit 1; }
}

if [ -n "$earlier" ]; then
  writes=200
  posts "$writes" "$work/writes"
  bench/interleave.py --title "$writes sequential POSTs: this kovad against an earlier one" \
    --runs 15 --warmup 2 --count "$writes" \
    --cmd earlier "$work/writes" "$earlier" --cmd kovad "$work/writes" "$kovad"
fi

posts "$count" "$work/posts"
bench/interleave.py --title "$count sequential POSTs against $count GETs, the same kovad" \
  --runs 15 --warmup 2 --count "$count" --goal-cpu 1.2 \
  --cmd reads "$work/requests" "$kovad" --cmd writes "$work/posts" "$kovad"

sessions=20
echo "== $sessions sessions, each session.open and one GET on a new connection"
for i in $(seq "$sessions"); do
  echo "{\"id\":\"o$i\",\"method\":\"session.open\"}"
  echo "{\"id\":\"$i\",\"method\":\"session.request\",\"params\":{\"method\":\"GET\",\"path\":\"/small?i=$i\"}}"
done > "$work/sessions"
ok=$("$kovad" < "$work/sessions" | grep -c '"statusCode":200' || true)
[ "$ok" = "$sessions" ] || { echo "kovad answered $ok of $sessions"; exit 1; }
if command -v strace > /dev/null; then
  for program in ${earlier:+"$earlier"} "$kovad"; do
    strace -f -e trace=openat -o "$work/strace" "$program" < "$work/sessions" > /dev/null
    echo "$program opened $system_bundle $(grep -cF "\"$system_bundle\"" "$work/strace" || true) times"
  done
fi
if [ -n "$earlier" ]; then
  bench/interleave.py --title "$sessions sessions: this kovad against an earlier one" \
    --runs 15 --warmup 2 --goal-cpu 0.5 \
    --cmd earlier "$work/sessions" "$earlier" --cmd kovad "$work/sessions" "$kovad"
else
  /usr/bin/time -f "kovad: %e s, CPU %U s user + %S s system" "$kovad" < "$work/sessions" > /dev/null
fi
[ -z "$small_only" ] || exit 0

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
