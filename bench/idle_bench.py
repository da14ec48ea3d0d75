#!/usr/bin/env python3
"""What an idle spell costs the next request, in one kovad session.

For bench/distance_bench.sh: kovad (its environment already pointing at a
delay_proxy and the test server's CA) opens a session, and then, for each
round, sends a POST right after the answer to another (back to back) and a
POST after IDLE seconds of silence. Prints one JSON line: the median time
of each kind in milliseconds, their ratio, and the tunnels the proxy opened
during the rounds (read from its --stats file: 0 means every request of the
rounds, idle or not, went out on the session's first connection).

Usage: idle_bench.py KOVAD STATS_FILE BODY_FILE [--rounds N] [--idle S]
"""
import argparse
import json
import statistics
import subprocess
import time


def tunnels(stats_file):
    with open(stats_file) as f:
        return int(f.read().split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kovad")
    parser.add_argument("stats")
    parser.add_argument("body")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=5.0)
    args = parser.parse_args()
    body = open(args.body).read()

    kovad = subprocess.Popen([args.kovad], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
    serial = 0

    def call(line):
        kovad.stdin.write(line + "\n")
        kovad.stdin.flush()
        return kovad.stdout.readline()

    def post():
        nonlocal serial
        serial += 1
        line = ('{"id":"w%d","method":"session.request","params":{"method":"POST",'
                '"path":"/small?w=%d","body":%s}}' % (serial, serial, body))
        start = time.perf_counter()
        answer = call(line)
        took = time.perf_counter() - start
        if '"statusCode":200' not in answer:
            raise SystemExit("unexpected answer: " + answer[:200])
        return took

    if '"result"' not in call('{"id":"o","method":"session.open"}'):
        raise SystemExit("session.open failed")
    post()  # the session's connection
    before = tunnels(args.stats)
    back_to_back, after_idle = [], []
    for _ in range(args.rounds):
        post()
        back_to_back.append(post())
        time.sleep(args.idle)
        after_idle.append(post())
    opened = tunnels(args.stats) - before
    kovad.stdin.close()
    kovad.wait()
    b = statistics.median(back_to_back) * 1000
    a = statistics.median(after_idle) * 1000
    print(json.dumps({"back_to_back_ms": round(b, 1), "after_idle_ms": round(a, 1),
                      "ratio": round(a / b, 2), "tunnels_opened": opened}))


if __name__ == "__main__":
    main()
