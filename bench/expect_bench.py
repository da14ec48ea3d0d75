#!/usr/bin/env python3
"""What a refused expectation costs a write over HTTP/1.1, at a distance.

The benches' TLS server (client_bench_server, HTTP/1.1 only) sits behind a
delay_proxy (DELAY_MS each way per chunk, CONNECT_DELAY_MS per CONNECT). In
one session that already holds its connection, each round times a POST of
a 1 KiB body carrying "Expect: 100-continue" in three cases:
  accepted  the server answers 100 Continue and then the request;
  417/close the server answers 417 and closes the connection;
  417/read  the server answers 417, keeps the connection and reads the
            body it refused, as HTTP allows.
kovad sends the request once more after a 417, on a fresh connection;
curl (the same requests in one process, --next) sends it again on the
connection that carried the 417 (given 5 s before it is stopped). Prints the median time of each case and
client, its ratio to the accepted case, the tunnels the proxy opened per
request, and what each client got (a status, or curl's exit code).

Usage: expect_bench.py KOVAD BIN_DIR [--rounds N] [--delay-ms MS]
                       [--connect-delay-ms MS]
  BIN_DIR holds client_bench_server and delay_proxy (a build's test-bin).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

HOST = "https://api.appstoreconnect.apple.com"
CASES = [("accepted", None), ("417/close", "close"), ("417/read", "read")]


def tunnels(stats_file):
    with open(stats_file) as f:
        return int(f.read().split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kovad")
    parser.add_argument("bin")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--delay-ms", type=int, default=10)
    parser.add_argument("--connect-delay-ms", type=int, default=20)
    args = parser.parse_args()
    work = tempfile.mkdtemp()
    body = '{"data":"' + "a" * (1024 - 11) + '"}'

    server = subprocess.Popen([os.path.join(args.bin, "client_bench_server"), "--h2"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    # "PROXY_URL CA_FILE", then "TLS_PORT H2_PORT H2_CA".
    ca_file = server.stdout.readline().split()[1]
    tls_port = server.stdout.readline().split()[0]
    stats = os.path.join(work, "stats")
    proxy = subprocess.Popen(
        [os.path.join(args.bin, "delay_proxy"), "--target", tls_port,
         "--delay-ms", str(args.delay_ms), "--connect-delay-ms", str(args.connect_delay_ms),
         "--stats", stats, "--lifetime-s", "600"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    proxy_url = "http://127.0.0.1:" + proxy.stdout.readline().strip()
    key = os.path.join(work, "key.p8")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", key], check=True,
                   stderr=subprocess.DEVNULL)
    try:
        run(args, server, proxy, proxy_url, ca_file, stats, key, body, work)
    finally:
        shutil.rmtree(work)


def run(args, server, proxy, proxy_url, ca_file, stats, key, body, work):
    env = {k: v for k, v in os.environ.items()
           if k.upper() not in ("HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "ASC_PRIVATE_KEY",
                                "ASC_PRIVATE_KEY_B64")}
    env.update(HTTPS_PROXY=proxy_url, SSL_CERT_FILE=ca_file, ASC_KEY_ID="BENCH",
               ASC_ISSUER_ID="bench", ASC_PRIVATE_KEY_PATH=key)

    def refuse(after):
        if after:
            server.stdin.write("refuse-expectations 1 %s\n" % after)
            server.stdin.flush()

    kovad = subprocess.Popen([args.kovad], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1, env=env)

    def call(line):
        kovad.stdin.write(line + "\n")
        kovad.stdin.flush()
        return kovad.stdout.readline()

    if '"result"' not in call('{"id":"o","method":"session.open"}'):
        raise SystemExit("session.open failed")
    post = ('{"id":"w","method":"session.request","params":{"method":"POST","path":"/small",'
            '"headers":{"Expect":"100-continue"},"body":%s}}' % body)
    # A plain POST first and right before each timed one: the connection is
    # never idle long enough to need a proof of life (curl runs between).
    warm = post.replace('"headers":{"Expect":"100-continue"},', "")
    call(warm)
    times = {(c, n): [] for c in ("kovad", "curl") for n, _ in CASES}
    opened = {k: [] for k in times}
    got = {k: set() for k in times}
    curl_config = os.path.join(work, "curl.cfg")
    with open(curl_config, "w") as f:
        # A warm-up request without a body, then the timed one.
        f.write('url = "%s/small"\nproxy = "%s"\ncacert = "%s"\nsilent\noutput = /dev/null\n'
                'write-out = "%%{http_code} %%{time_total}\\n"\nnext\n' % (HOST, proxy_url, ca_file))
        f.write('url = "%s/small"\nproxy = "%s"\ncacert = "%s"\nsilent\noutput = /dev/null\n'
                'max-time = 5\nheader = "Expect: 100-continue"\nheader = "Content-Type: application/json"\n'
                'data = @%s\nwrite-out = "%%{http_code} %%{time_total}\\n"\n'
                % (HOST, proxy_url, ca_file, os.path.join(work, "body.json")))
    with open(os.path.join(work, "body.json"), "w") as f:
        f.write(body)
    for _ in range(args.rounds):
        for name, after in CASES:
            call(warm)
            refuse(after)
            before = tunnels(stats)
            start = time.perf_counter()
            answer = call(post)
            times[("kovad", name)].append(time.perf_counter() - start)
            opened[("kovad", name)].append(tunnels(stats) - before)
            got[("kovad", name)].add(answer.split('"statusCode":')[1].split(",")[0]
                                     if '"statusCode":' in answer else "error")
            refuse(after)
            before = tunnels(stats)
            out = subprocess.run(["curl", "-K", curl_config], capture_output=True, text=True,
                                 env={"PATH": os.environ["PATH"]})
            lines = out.stdout.split()
            opened[("curl", name)].append(tunnels(stats) - before - 1)
            if len(lines) >= 4:
                times[("curl", name)].append(float(lines[3]))
                got[("curl", name)].add(lines[2])
            else:
                got[("curl", name)].add("exit %d" % out.returncode)
    kovad.stdin.close()
    kovad.wait()
    server.stdin.close()
    server.wait()
    proxy.terminate()
    proxy.wait()

    print("expect_bench: %d ms each way per chunk, %d ms per CONNECT, %d rounds; "
          "one POST of 1 KiB with Expect: 100-continue on a held connection"
          % (args.delay_ms, args.connect_delay_ms, args.rounds))
    print("%-6s %-10s %9s %9s %8s  %s" % ("", "", "median ms", "/accepted", "tunnels", "got"))
    for client in ("kovad", "curl"):
        base = times[(client, "accepted")]
        for name, _ in CASES:
            t = times[(client, name)]
            median = statistics.median(t) * 1000 if t else float("nan")
            ratio = (statistics.median(t) / statistics.median(base)) if t and base else float("nan")
            print("%-6s %-10s %9.1f %8.2fx %8.1f  %s" % (
                client, name, median, ratio, statistics.mean(opened[(client, name)]),
                ",".join(sorted(got[(client, name)]))))


if __name__ == "__main__":
    main()
