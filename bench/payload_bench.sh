#!/usr/bin/env bash
# Large payloads and the request loop, whole-process, each against a
# baseline run in the same rounds (A B A B ..., bench/interleave.py): for
# every command the medians of wall time, CPU time, peak RSS and page faults,
# the ratios to the baseline, and a summary table with the goals at the end.
# Wall-time ratios are what the goals are set in; on a loaded machine the
# CPU-time ratios beside them move less from run to run.
#   a. cli.exec whose tool prints 64 MiB of mixed text (each 128-byte line
#      holds a '"', an 'é', a '<', a tab and its newline): kovad against
#      kovad_cli_floor (reads the pipe into one buffer, writes the response
#      line escaped in one pass); time, peak RSS as a multiple of the text,
#      page faults.
#   b. the same with 64 MiB of ASCII letters and newlines.
#   c. one GET of a 100 MiB body over HTTP/1.1 from the TLS test server
#      (client_bench_server) through a CONNECT proxy: kovad (session.open,
#      then session.request) against `curl -o /dev/null` of the same URL
#      through the same proxy; time, peak RSS as a multiple of the body,
#      page faults.
#   d. the same over HTTP/2 from nginx, started here on a loopback port as
#      this user with a throwaway configuration, CA and certificate (nginx is
#      installed from the distribution's packages when missing). The nginx
#      access log shows which protocol each client spoke.
#   e. 200,000 pings through a pipe: kovad against kovad_floor (one fixed
#      line written per request); the rate ratio.
#   f. one 8 MiB reply line through the bridge against bridge_floor. The
#      bridge's socket path is fixed per user, so this runs in a mount
#      namespace with a /tmp of its own where one can be had (tests running
#      meanwhile use the real path).
#   g. (only when asked for) where the time of d goes: the same GET by
#      libcurl_fetch, a bare libcurl program driven as kovad drives libcurl
#      (a multi handle, curl_multi_poll), dropping the body, with curl's
#      100 KiB receive buffer, keeping the body in a std::string as kovad
#      does, and keeping it in huge pages; beside curl and kovad.
# The kova-tool of a and b is a script that cats a file written beforehand
# (bench/payload_text.py), so making the text is not timed.
#
# Usage: bench/payload_bench.sh [build-dir] [section...]
#   build-dir  default build; needs kovad, VexlorMCPHelper, kovad_floor,
#              kovad_cli_floor, client_bench_server, bridge_floor, bridge_host
#              (this script builds nothing)
#   section    any of a b c d e f g (default: a to f; g needs libcurl_fetch)
#   EARLIER_KOVAD=path  c and d also time that kovad (an earlier build) in
#              the same rounds, for before and after figures
#   RUNS=N     timed runs of each command in a to d (default 7; at least 5);
#              e and f are quick and run three times as many. One untimed
#              warm-up round comes first, its output checked.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--bridge-section" ]; then
  # Re-entered inside the private mount namespace (see section f below).
  shift
  build=$1 work=$2 runs=$3 private=$4
  if [ "$private" = private ]; then mount -t tmpfs -o size=16m tmpfs /tmp; fi
  socket="/tmp/vexlor-mcp-$(id -u).sock"
  "$build/test-bin/bridge_host" "$socket" $((8 * 1024 * 1024)) &
  host_pid=$!
  trap 'kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; rm -f "$socket"' EXIT
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
  [ -S "$socket" ] || { echo "bridge_host did not start" >&2; exit 1; }
  bench/interleave.py --title "f. bridge, one 8 MiB reply" --runs "$runs" \
    --size $((8 * 1024 * 1024)) --unit reply --goal-time 1.1 \
    --expect bridge '"rrrrrrrr' --summary "$work/summary" \
    --cmd floor "$work/one" "$build/test-bin/bridge_floor $socket" \
    --cmd bridge "$work/one" "$build/bin/VexlorMCPHelper"
  exit 0
fi

build=$(cd "${1:-build}" && pwd)
shift || true
sections="${*:-a b c d e f}"
case " $sections " in *" g "*) need_fetch=("$build/test-bin/libcurl_fetch") ;; *) need_fetch=() ;; esac
runs="${RUNS:-7}"
[ "$runs" -ge 5 ] || { echo "RUNS must be at least 5" >&2; exit 2; }
quick_runs=$((runs * 3))
kovad="$build/bin/kovad"
bin="$build/test-bin"
for f in "$kovad" "$build/bin/VexlorMCPHelper" "$bin/kovad_floor" "$bin/kovad_cli_floor" \
  "$bin/client_bench_server" "$bin/bridge_floor" "$bin/bridge_host" "${need_fetch[@]}"; do
  [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
done
want() { case " $sections " in *" $1 "*) return 0 ;; esac; return 1; }

# The work folder sits beside the build, not in /tmp: section f hides /tmp.
work=$(mktemp -d "$build/payload-bench.XXXXXX")
server_pid="" nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then exec 4>&-; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
summary="$work/summary"
: > "$summary"
interleave() { bench/interleave.py --runs "$runs" --summary "$summary" "$@"; echo; }

echo "payload_bench: $kovad, $runs runs per command, load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
echo

# --- a, b: cli.exec of 64 MiB -----------------------------------------------
text_size=$((64 * 1024 * 1024))
echo '{"id":"1","method":"cli.exec"}' > "$work/exec"
for kind in mixed ascii; do
  case "$kind" in
    mixed) section=a ;;
    ascii) section=b ;;
  esac
  want "$section" || continue
  bench/payload_text.py "$kind" "$text_size" "$work/$kind.txt"
  printf '#!/bin/sh\nexec cat "%s"\n' "$work/$kind.txt" > "$work/tool-$kind"
  chmod +x "$work/tool-$kind"
  tool="env VEXLOR_KOVA_TOOL_PATH=$work/tool-$kind"
  interleave --title "$section. cli.exec, 64 MiB of $kind text" \
    --size "$text_size" --unit text --goal-time 1.5 --goal-rss 2.2 --same-output \
    --expect kovad '{"id":"1","result":{"exitCode":0,"stdout":"' \
    --cmd floor "$work/exec" "$tool $bin/kovad_cli_floor" \
    --cmd kovad "$work/exec" "$tool $kovad"
  rm -f "$work/$kind.txt"
done

# --- c, d: one GET of 100 MiB -------------------------------------------------
host="https://api.appstoreconnect.apple.com"
body_size=$((100 * 1024 * 1024))

# nginx for d: a CA and a certificate for the API host, the body as a file.
start_nginx() {
  local dir="$work/nginx" nginx sudo=""
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  if [ ! -x "$nginx" ]; then
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing nginx" >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx-light >&2 ||
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx >&2
  fi
  mkdir -p "$dir/www" "$dir/tmp"
  head -c "$body_size" /dev/zero | tr '\0' b > "$dir/www/big"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=payload-bench-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj /CN=api.appstoreconnect.apple.com -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:api.appstoreconnect.apple.com\nextendedKeyUsage=serverAuth\n' > "$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
  nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Workers of a master started as root would drop to "nobody", who cannot
  # read the work folder; as anyone else nginx ignores the line.
  cat > "$dir/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user $(id -un) $(id -gn);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  log_format proto '\$server_protocol \$status \$body_bytes_sent "\$http_user_agent"';
  access_log $dir/access.log proto;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    server_name api.appstoreconnect.apple.com;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    root $dir/www;
  }
}
EOF
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>> "$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (: < "/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

if want c || want d || want g; then
  upstream=()
  if want d || want g; then
    start_nginx
    upstream=(--upstream "$nginx_port")
  fi
  # The server runs until its input (a pipe this script holds) closes.
  mkfifo "$work/ctl"
  "$bin/client_bench_server" "${upstream[@]}" < "$work/ctl" > "$work/addr" 2> "$work/server.log" &
  server_pid=$!
  exec 4> "$work/ctl"
  for _ in $(seq 100); do [ -s "$work/addr" ] && break; sleep 0.1; done
  read -r proxy ca nginx_proxy < "$work/addr"

  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.p8" 2> /dev/null
  export ASC_KEY_ID=BENCH ASC_ISSUER_ID=bench ASC_PRIVATE_KEY_PATH="$work/key.p8"
  unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY ASC_PRIVATE_KEY ASC_PRIVATE_KEY_B64
  echo '{"id":"o","method":"session.open"}
{"id":"1","method":"session.request","params":{"method":"GET","path":"/big"}}' > "$work/get"

  get_bench() {  # get_bench title proxy ca
    interleave --title "$1" --size "$body_size" --unit body --goal-time 2 --goal-rss 2.2 \
      --expect kovad '{"id":"1","result":{"statusCode":200' \
      --cmd curl "$work/get" "curl -sS --fail --cacert $3 --proxy $2 -o /dev/null $host/big" \
      "${earlier[@]/@ENV@/env HTTPS_PROXY=$2 SSL_CERT_FILE=$3}" \
      --cmd kovad "$work/get" "env HTTPS_PROXY=$2 SSL_CERT_FILE=$3 $kovad"
  }
  # An earlier kovad run in the same rounds, for before and after figures.
  earlier=()
  if [ -n "${EARLIER_KOVAD:-}" ]; then
    earlier=(--cmd earlier "$work/get" "@ENV@ $(realpath "$EARLIER_KOVAD")")
  fi
  if want c; then
    get_bench "c. one GET of 100 MiB, HTTP/1.1, TLS test server" "$proxy" "$ca"
  fi
  if want d; then
    echo "curl -v through the proxy to nginx:"
    curl -v --cacert "$work/nginx/ca.pem" --proxy "$nginx_proxy" -o /dev/null "$host/big" 2>&1 |
      grep -E 'ALPN|^< HTTP|using HTTP' | sed 's/^/  /'
    get_bench "d. one GET of 100 MiB, HTTP/2, nginx" "$nginx_proxy" "$work/nginx/ca.pem"
    echo "nginx access log (requests by protocol, status, bytes, client):"
    sort "$work/nginx/access.log" | uniq -c | sed 's/^/  /'
    if grep -v '^HTTP/2.0 200' "$work/nginx/access.log" > /dev/null; then
      echo "  some requests did not use HTTP/2: the figures of d are not what they claim" >&2
    fi
    echo
  fi
  if want g; then
    url="$host/big"
    fetch="env HTTPS_PROXY=$nginx_proxy SSL_CERT_FILE=$work/nginx/ca.pem $bin/libcurl_fetch --multi"
    bench/interleave.py --runs "$runs" --size "$body_size" --unit body \
      --title "g. the GET of d taken apart (not in the summary)" --expect drop "HTTP/2" \
      --cmd curl "$work/get" "curl -sS --fail --cacert $work/nginx/ca.pem --proxy $nginx_proxy -o /dev/null $url" \
      --cmd drop "$work/get" "$fetch $url" \
      --cmd drop-100k "$work/get" "$fetch --buffer 102400 $url" \
      --cmd keep "$work/get" "$fetch --keep $url" \
      --cmd keep-huge "$work/get" "$fetch --keep-huge $url" \
      --cmd kovad "$work/get" "env HTTPS_PROXY=$nginx_proxy SSL_CERT_FILE=$work/nginx/ca.pem $kovad"
    echo
  fi
fi

# --- e: pings ------------------------------------------------------------------
if want e; then
  count=200000
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) print "{\"id\":\"1\",\"method\":\"ping\"}" }' > "$work/pings"
  interleave --title "e. $count pings through a pipe" --runs "$quick_runs" \
    --count "$count" --goal-rate 0.85 \
    --expect kovad '"protocolVersion":"1"' \
    --cmd floor "$work/pings" "$bin/kovad_floor" \
    --cmd kovad "$work/pings" "$kovad"
fi

# --- f: bridge, one 8 MiB reply --------------------------------------------------
if want f; then
  echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' > "$work/one"
  again=("$0" --bridge-section "$build" "$work" "$quick_runs")
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2> /dev/null; then
    unshare --mount --propagation private "${again[@]}" private
  elif unshare --map-root-user --mount true 2> /dev/null; then
    unshare --map-root-user --mount "${again[@]}" private
  else
    echo "(no private /tmp: using the real socket path; nothing else may use it meanwhile)"
    "${again[@]}" shared
  fi
  echo
fi

if [ -s "$summary" ]; then bench/interleave.py --report "$summary"; fi
