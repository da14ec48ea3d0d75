#!/usr/bin/env bash
# What distance does to kovad's API calls. On loopback a round trip costs
# microseconds, so a connection of its own per write (README, "How kovad
# treats the API's connections") costs little more than the handshake's CPU
# time there; over a network it also waits for the round trips of the TCP
# and TLS handshakes. Here the benches' test servers (client_bench_server
# --h2: its TLS server and an HTTP/2 one) sit behind delay_proxy, a
# CONNECT proxy on loopback that answers a CONNECT after CONNECT_DELAY_MS
# (the far TCP handshake) and hands on every chunk DELAY_MS after it came,
# each way; kovad and curl find it through HTTPS_PROXY and --proxy.
#
# In one run, in interleaved rounds (bench/interleave.py), over HTTP/2 (the
# HTTP/2 test server, h2 through ALPN) and over HTTP/1.1 (the TLS test
# server, which offers no ALPN, so every client speaks HTTP/1.1 to it):
#   - N sequential POSTs of a 1 KiB JSON body in one session, and N
#     sequential GETs of a 1 KiB body in one session; over HTTP/2 also N
#     POSTs that the server refuses once each (RST_STREAM REFUSED_STREAM)
#     before it answers them: what a refusal costs, sent again at once;
#   - for kovad, the earlier kovad when given, and the curl tool sending the
#     same requests in one process (one operation per request, --next in a
#     config file), which keeps its connection for all of them;
#   - each also with the first request alone, so that a request's time can
#     be told from the process's start and the session's first connection:
#     per request = (session of N - session of 1) / (N - 1), the median over
#     the rounds, beside the whole session's time / N.
# Then, untimed, one session per client and protocol of N POSTs followed
# by N GETs (every answer checked): the tunnels the proxy opened, and the
# TCP connections, TLS handshakes and requests the server counted.
#
# Usage: bench/distance_bench.sh [build-dir]
#   build-dir  default build; needs bin/kovad, test-bin/client_bench_server
#              and test-bin/delay_proxy (this script builds nothing:
#              cmake --build build --target kovad client_bench_server delay_proxy)
#   KOVAD=path  the kovad measured, instead of build-dir/bin/kovad (the
#              shipping build's, say, whose libcurl lets writes share the
#              pooled connection)
#   EARLIER_KOVAD=path  also times that kovad (an earlier build) in the
#              same rounds, for before and after figures
#   N=30       requests of each kind per session (at least 2)
#   RUNS=7     timed rounds, after one untimed warm-up round whose output is
#              checked (at least 3)
#   DELAY_MS=10          each way, per chunk
#   CONNECT_DELAY_MS=20  per CONNECT
#   IDLE_S=5 IDLE_ROUNDS=5  the idle spell before the first request after it
# Last, over HTTP/2, at DELAY_MS and at 150 ms each way (bench/idle_bench.py):
# a POST right after another's answer against a POST after IDLE_S of
# silence, in one kovad session, and the tunnels opened meanwhile (0: the
# session kept its connection, proving it alive after each spell).
# A default run with an earlier kovad took 2 to 2.5 minutes on two busy cores.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
n="${N:-30}"
runs="${RUNS:-7}"
delay="${DELAY_MS:-10}"
connect_delay="${CONNECT_DELAY_MS:-20}"
[ "$n" -ge 2 ] || { echo "N must be at least 2" >&2; exit 2; }
[ "$runs" -ge 3 ] || { echo "RUNS must be at least 3" >&2; exit 2; }
kovad="${KOVAD:-$build/bin/kovad}"
bin="$build/test-bin"
for f in "$kovad" "$bin/client_bench_server" "$bin/delay_proxy" ${EARLIER_KOVAD:+"$EARLIER_KOVAD"}; do
  [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
done
earlier=""
if [ -n "${EARLIER_KOVAD:-}" ]; then earlier=$(realpath "$EARLIER_KOVAD"); fi

work=$(mktemp -d)
server_pid="" proxy_pids=()
cleanup() {
  local pid
  for pid in "${proxy_pids[@]}"; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  if [ -n "$server_pid" ]; then
    exec 4>&-
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The servers run until their input (a pipe this script holds) closes; a
# line "counts" on it makes them print their totals.
mkfifo "$work/ctl"
"$bin/client_bench_server" --h2 < "$work/ctl" > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
exec 4> "$work/ctl"
for _ in $(seq 100); do [ "$(wc -l < "$work/server.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(wc -l < "$work/server.out")" -ge 2 ] || { echo "client_bench_server did not start" >&2; exit 1; }
{
  read -r _ h1_ca
  read -r h1_port h2_port h2_ca
} < "$work/server.out"

# start_proxy NAME TARGET_PORT: a delay_proxy to the server at TARGET_PORT;
# its URL goes to $work/NAME.url, its counts to $work/NAME.stats.
start_proxy() {
  "$bin/delay_proxy" --target "$2" --delay-ms "$delay" --connect-delay-ms "$connect_delay" \
    --stats "$work/$1.stats" --lifetime-s 3600 > "$work/$1.port" 2> "$work/$1.log" &
  proxy_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.05; done
  [ -s "$work/$1.port" ] || { echo "delay_proxy did not start" >&2; exit 1; }
  echo "http://127.0.0.1:$(head -n 1 "$work/$1.port")" > "$work/$1.url"
}
start_proxy h2 "$h2_port"
start_proxy h1 "$h1_port"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.p8" 2> /dev/null
export ASC_KEY_ID=BENCH ASC_ISSUER_ID=bench ASC_PRIVATE_KEY_PATH="$work/key.p8"
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY ASC_PRIVATE_KEY ASC_PRIVATE_KEY_B64

# A 1 KiB JSON body, the same bytes for kovad (inside its request line) and
# for curl.
prefix='{"data":{"type":"notes","attributes":{"text":"'
suffix='"}}}'
body="$prefix$(head -c $((1024 - ${#prefix} - ${#suffix})) /dev/zero | tr '\0' a)$suffix"
printf '%s' "$body" > "$work/body.json"
host="https://api.appstoreconnect.apple.com"

# kovad_input FILE POSTS GETS [PATH]: session.open, then the POSTs, then the
# GETs, of PATH (/small).
kovad_input() {
  local i path=${4:-/small}
  {
    echo '{"id":"o","method":"session.open"}'
    for i in $(seq "$2"); do
      echo "{\"id\":\"w$i\",\"method\":\"session.request\",\"params\":{\"method\":\"POST\",\"path\":\"$path?w=$i\",\"body\":$body}}"
    done
    for i in $(seq "$3"); do
      echo "{\"id\":\"r$i\",\"method\":\"session.request\",\"params\":{\"method\":\"GET\",\"path\":\"/small?r=$i\"}}"
    done
  } > "$1"
}
# curl_config FILE PROXY CA POSTS GETS [PATH]: the same requests as
# operations of one curl process; each operation names everything again, as
# --next starts afresh.
curl_config() {
  local i path=${6:-/small}
  {
    for i in $(seq "$4"); do
      [ "$i" = 1 ] || echo next
      printf 'url = "%s%s?w=%s"\nproxy = "%s"\ncacert = "%s"\noutput = "/dev/null"\n' \
        "$host" "$path" "$i" "$2" "$3"
      printf 'data-binary = "@%s"\nheader = "Content-Type: application/json"\n' "$work/body.json"
      printf 'silent\nshow-error\nwrite-out = "%%{http_code} %%{http_version}\\n"\n'
    done
    for i in $(seq "$5"); do
      [ "$i" = 1 ] && [ "$4" = 0 ] || echo next
      printf 'url = "%s/small?r=%s"\nproxy = "%s"\ncacert = "%s"\noutput = "/dev/null"\n' \
        "$host" "$i" "$2" "$3"
      printf 'silent\nshow-error\nwrite-out = "%%{http_code} %%{http_version}\\n"\n'
    done
  } > "$1"
}
for count in "$n" 1; do
  kovad_input "$work/writes-$count" "$count" 0
  kovad_input "$work/reads-$count" 0 "$count"
  kovad_input "$work/refused-$count" "$count" 0 /refused
done
kovad_input "$work/both" "$n" "$n"
for proto in h2 h1; do
  case "$proto" in
    h2) ca=$h2_ca ;;
    h1) ca=$h1_ca ;;
  esac
  proxy=$(cat "$work/$proto.url")
  echo "$ca" > "$work/$proto.ca"
  for count in "$n" 1; do
    curl_config "$work/$proto-writes-$count.curl" "$proxy" "$ca" "$count" 0
    curl_config "$work/$proto-reads-$count.curl" "$proxy" "$ca" 0 "$count"
    curl_config "$work/$proto-refused-$count.curl" "$proxy" "$ca" "$count" 0 /refused
  done
  curl_config "$work/$proto-both.curl" "$proxy" "$ca" "$n" "$n"
done

# server_counts: the server's totals line (see client_bench_server).
server_counts() {
  local lines
  lines=$(wc -l < "$work/server.out")
  echo counts >&4
  for _ in $(seq 200); do
    [ "$(wc -l < "$work/server.out")" -gt "$lines" ] && break
    sleep 0.02
  done
  [ "$(wc -l < "$work/server.out")" -gt "$lines" ] || { echo "the server gave no counts" >&2; exit 1; }
  tail -n 1 "$work/server.out"
}

echo "distance_bench: $kovad${earlier:+ against $earlier}, $n requests of each kind per session,"
echo "  $delay ms each way per chunk, $connect_delay ms per CONNECT, $runs rounds;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg 2> /dev/null || uptime)"
echo

# --- one session of each client: counts, and every answer checked -----------
# count_session PROTO NAME COMMAND...: runs the session of N POSTs and N
# GETs; appends "PROTO NAME TUNNELS CONNECTIONS HANDSHAKES REQUESTS" to
# $work/counts.
: > "$work/counts"
count_session() {
  local proto=$1 name=$2 before after t0 t1 ok want=$((2 * n)) field
  shift 2
  before=$(server_counts)
  read -r _ t0 _ < "$work/$proto.stats"
  if [ "$name" = curl ]; then
    ok=$("$@" | grep -c '^200 ' || true)
  else
    ok=$("$@" < "$work/both" | grep -c '"statusCode":200' || true)
  fi
  [ "$ok" = "$want" ] || { echo "$name over $proto answered $ok of $want" >&2; exit 1; }
  after=$(server_counts)
  read -r _ t1 _ < "$work/$proto.stats"
  case "$proto" in
    h1) field=2 ;;
    h2) field=6 ;;
  esac
  python3 - "$proto" "$name" $((t1 - t0)) "$field" "$before" "$after" >> "$work/counts" <<'PY'
import sys
proto, name, tunnels, field, before, after = sys.argv[1:7]
b, a = before.split(), after.split()
f = int(field) - 1
print(proto, name, tunnels, *(int(a[i]) - int(b[i]) for i in range(f, f + 3)))
PY
}
for proto in h2 h1; do
  env=(env HTTPS_PROXY="$(cat "$work/$proto.url")" SSL_CERT_FILE="$(cat "$work/$proto.ca")")
  echo "curl through the $proto proxy speaks HTTP/$(curl -K "$work/$proto-reads-1.curl" | cut -d' ' -f2)"
  count_session "$proto" curl curl -K "$work/$proto-both.curl"
  if [ -n "$earlier" ]; then count_session "$proto" earlier "${env[@]}" "$earlier"; fi
  count_session "$proto" kovad "${env[@]}" "$kovad"
done
echo

# --- the timed rounds -----------------------------------------------------------
: > "$work/raw"
for proto in h2 h1; do
  case "$proto" in
    h2) label="HTTP/2" ;;
    h1) label="HTTP/1.1" ;;
  esac
  with_env="env HTTPS_PROXY=$(cat "$work/$proto.url") SSL_CERT_FILE=$(cat "$work/$proto.ca")"
  ops="writes reads"
  # Only the HTTP/2 server can refuse a request without performing it.
  [ "$proto" = h2 ] && ops="$ops refused"
  for op in $ops; do
    cmds=()
    for count in "$n" 1; do
      suffix=""
      [ "$count" = "$n" ] || suffix=":1"
      cmds+=(--cmd "curl$suffix" /dev/null "curl -K $work/$proto-$op-$count.curl")
    done
    if [ -n "$earlier" ]; then
      for count in "$n" 1; do
        suffix=""
        [ "$count" = "$n" ] || suffix=":1"
        cmds+=(--cmd "earlier$suffix" "$work/$op-$count" "$with_env $earlier")
      done
    fi
    for count in "$n" 1; do
      suffix=""
      [ "$count" = "$n" ] || suffix=":1"
      cmds+=(--cmd "kovad$suffix" "$work/$op-$count" "$with_env $kovad")
    done
    case "$op" in
      writes) what="$n POSTs" ;;
      reads) what="$n GETs" ;;
      refused) what="$n POSTs refused once each" ;;
    esac
    bench/interleave.py --title "$label, $what in one session (NAME:1: the first alone)" \
      --runs "$runs" --raw "$work/raw" --expect kovad '"statusCode":200' "${cmds[@]}"
    echo
  done
done

# --- after an idle spell ----------------------------------------------------------
"$bin/delay_proxy" --target "$h2_port" --delay-ms 150 --connect-delay-ms 300 \
  --stats "$work/far.stats" --lifetime-s 3600 > "$work/far.port" 2> "$work/far.log" &
proxy_pids+=($!)
for _ in $(seq 100); do [ -s "$work/far.port" ] && break; sleep 0.05; done
[ -s "$work/far.port" ] || { echo "delay_proxy did not start" >&2; exit 1; }
: > "$work/idle"
for far in "$delay:h2" "150:far"; do
  stats=$work/${far#*:}.stats
  url=http://127.0.0.1:$(head -n 1 "$work/${far#*:}.port")
  echo "${far%%:*} $(env HTTPS_PROXY="$url" SSL_CERT_FILE="$h2_ca" bench/idle_bench.py \
    "$kovad" "$stats" "$work/body.json" --rounds "${IDLE_ROUNDS:-5}" --idle "${IDLE_S:-5}")" \
    >> "$work/idle"
done

# --- the figures ----------------------------------------------------------------
python3 - "$work/raw" "$work/counts" "$n" "$runs" "$work/idle" "${IDLE_S:-5}" <<'PY'
import statistics
import sys

raw, counts, n, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
lines = [__import__("json").loads(line) for line in open(raw)]
names = [c for c in ("curl", "earlier", "kovad") if c in lines[0]["time"]]


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "-"


print(f"== ms per request: (session of {n} - session of 1) / {n - 1}, median of {runs} rounds;")
print(f"   in brackets the whole session (process start included) / {n}")
head = "".join(f"{c:>17}" for c in names)
head += f"{'kovad/curl':>12}" + (f"{'kovad/earlier':>15}" if "earlier" in names else "")
print(f"{'':<38}{head}")
for line in lines:
    t = line["time"]
    per, whole = {}, {}
    for c in names:
        per[c] = statistics.median((a - b) / (n - 1) for a, b in zip(t[c], t[c + ":1"]))
        whole[c] = statistics.median(t[c]) / n
    row = "".join(f"{per[c] * 1000:>9.1f} ({whole[c] * 1000:>5.1f})" for c in names)
    row += f"{ratio(per['kovad'], per['curl']):>12}"
    if "earlier" in names:
        row += f"{ratio(per['kovad'], per['earlier']):>15}"
    print(f"{line['title'].split(' in one')[0]:<38}{row}")
print("   (the ratios are of the figures per request)")
print()
print(f"== one session of {n} POSTs then {n} GETs: what the proxy and the server counted")
print(f"{'':<20}{'tunnels':>9}{'TCP connections':>17}{'TLS handshakes':>16}{'requests':>10}")
for line in open(counts):
    proto, name, *figures = line.split()
    label = f"{'HTTP/2' if proto == 'h2' else 'HTTP/1.1'} {name}"
    print(f"{label:<20}" + "".join(f"{int(v):>{w}}" for v, w in zip(figures, (9, 17, 16, 10))))
print("(HTTP/2 handshakes: those that chose h2)")
print()
idle, spell = sys.argv[5], sys.argv[6]
print(f"== HTTP/2, kovad: a POST right after another against a POST after {spell} s idle")
print(f"{'each way':<12}{'back to back':>14}{'after idle':>12}{'ratio':>8}{'new tunnels':>13}")
for line in open(idle):
    ms, figures = line.split(" ", 1)
    f = __import__("json").loads(figures)
    print(f"{ms + ' ms':<12}{f['back_to_back_ms']:>11.1f} ms{f['after_idle_ms']:>9.1f} ms"
          f"{f['ratio']:>7.2f}x{f['tunnels_opened']:>13}")
PY
