#!/usr/bin/env python3
"""Runs a baseline and one or more candidates in turn (A B A B ...) and
prints, for each, the median wall time, peak resident memory and page
faults of its runs, and each candidate's ratios against the baseline of the
same run. Interleaving spreads the noise of a shared machine over all
commands alike.

  interleave.py --title TEXT [options] --cmd NAME INPUT COMMAND [--cmd ...]
  interleave.py --report SUMMARY    (prints the table of a summary file)

The first --cmd is the baseline. COMMAND is split like a shell line (no
shell runs it; prefix `env VAR=value` to set variables); INPUT is a file
for its standard input. Standard output goes to a pipe, read to its end as
a host would; standard error goes to a file that is shown when a run fails
(non-zero status), which stops everything.

Each command runs under GNU time (/usr/bin/time, as with -v): peak RSS is
the command's own; page faults (minor + major) and CPU time (user + sys, to
10 ms) are those of the command and of the children it waited for (kovad's
kova-tool, say). Wall time is taken here, from the start of the command to
the end of its output. CPU time varies less than wall time on a loaded
machine, but leaves out what other processes (a server, a proxy) spend.

Options:
  --runs N         timed rounds (default 5)
  --warmup N       untimed rounds before them (default 1)
  --size BYTES     the payload; peak RSS is also shown as a multiple of it
  --unit WORD      what the payload is called in the output ("text", "body")
  --count N        requests per run: rates are shown, and the rate ratio
  --expect NAME S  NAME's output must hold S within its first 64 KiB
  --same-output    every command must write the same bytes (checked once)
  --goal-time X    candidate time / baseline time aimed for (at most)
  --goal-rate X    candidate rate / baseline rate aimed for (at least)
  --goal-rss X     candidate peak RSS / size aimed for (at most)
  --goal-cpu X     candidate CPU time / baseline CPU time aimed for (at most)
  --summary FILE   appends this section's figures to FILE (JSON lines)
  --raw FILE       appends every timed run's wall and CPU seconds, per
                   command in round order, to FILE (one JSON line), for
                   figures taken from several commands of the same round
"""
import argparse
import hashlib
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

HEAD = 64 * 1024
TIME = "/usr/bin/time"


def run_once(argv, input_path, check):
    """One run; returns (seconds, peak RSS bytes, faults, CPU seconds, bytes out,
    head, digest).

    A checked run's output is read here, to be counted, hashed and kept in
    part; otherwise `cat` drains it to the null device, as fast as a host
    would read it (this script could not keep up with many small lines).
    """
    head = bytearray()
    digest = hashlib.sha256() if check else None
    total = 0
    with open(input_path, "rb") as stdin, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile() as usage:
        # GNU time starts the command from a small process of its own: a
        # child forked from this one would count its RSS as the command's.
        timed = [TIME, "-o", usage.name, "-f", "%M %R %F %U %S", *argv]
        read_end, write_end = os.pipe()
        sink = None
        if not check:
            sink = subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
        start = time.perf_counter()
        proc = subprocess.Popen(timed, stdin=stdin, stdout=write_end, stderr=err)
        os.close(write_end)
        if check:
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            with open(read_end, "rb", buffering=0) as out:
                while n := out.readinto(buf):
                    total += n
                    digest.update(view[:n])
                    if len(head) < HEAD:
                        head += view[:min(n, HEAD - len(head))]
        else:
            os.close(read_end)
        proc.wait()
        if sink:
            sink.wait()
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            err.seek(0)
            sys.stderr.write(err.read().decode(errors="replace")[-4000:])
            sys.exit(f"failed with status {proc.returncode}: {shlex.join(argv)}")
        fields = open(usage.name).read().split()[-5:]
        rss_kib, minor, major = (int(x) for x in fields[:3])
        cpu = float(fields[3]) + float(fields[4])
    return seconds, rss_kib * 1024, minor + major, cpu, total, bytes(head), \
        digest.hexdigest() if check else None


def ms(s):
    return f"{s * 1000:,.1f}" if s < 1 else f"{s * 1000:,.0f}"


def measure(args):
    names = [c[0] for c in args.cmd]
    argv = {c[0]: shlex.split(c[2]) for c in args.cmd}
    inputs = {c[0]: c[1] for c in args.cmd}
    runs = {n: [] for n in names}
    written = {}
    digests = {}
    # Warm-up rounds are checked (the first) and not counted.
    for round_ in range(args.warmup + args.runs):
        for n in names:
            check = round_ == 0
            r = run_once(argv[n], inputs[n], check)
            if check:
                written[n] = r[4]
                for name, text in args.expect:
                    if name == n and text.encode() not in r[5]:
                        sys.exit(f"{n}: output lacks {text!r}; it starts with {r[5][:300]!r}")
                digests[n] = r[6]
                if args.same_output and digests[n] != digests[names[0]]:
                    sys.exit(f"{n} wrote other bytes than {names[0]}")
            if round_ >= args.warmup:
                runs[n].append(r[:4])
    return names, runs, written


def summarise(args, names, runs, written):
    base = names[0]
    size = args.size
    unit = args.unit
    med = {n: {k: statistics.median(r[i] for r in runs[n])
               for i, k in enumerate(("time", "rss", "faults", "cpu"))} for n in names}
    width = max(len(n) for n in names) + 2
    print(f"== {args.title} ({args.runs} runs each, interleaved)")
    cols = f"{'':<{width}}{'time ms: median':>16}{'min':>8}{'max':>8}{'cpu ms':>8}"
    if args.count:
        cols += f"{'req/s':>11}"
    cols += f"{'peak RSS MiB':>14}"
    if size:
        cols += f"{'x ' + unit:>9}"
    cols += f"{'faults':>10}{'bytes out':>13}"
    print(cols)
    for n in names:
        times = [r[0] for r in runs[n]]
        m = med[n]
        row = f"{n:<{width}}{ms(m['time']):>16}{ms(min(times)):>8}{ms(max(times)):>8}"
        row += f"{m['cpu'] * 1000:>8,.0f}"
        if args.count:
            row += f"{args.count / m['time']:>11,.0f}"
        row += f"{m['rss'] / 2**20:>14.1f}"
        if size:
            row += f"{m['rss'] / size:>9.2f}"
        row += f"{m['faults']:>10,.0f}{written[n]:>13,}"
        print(row)
    records = []
    for n in names[1:]:
        paired = statistics.median(c[0] / b[0] for b, c in zip(runs[base], runs[n]))
        ratio = med[n]["time"] / med[base]["time"]
        parts = []
        if args.count:
            goal = f"; goal >= {args.goal_rate}x" if args.goal_rate else ""
            parts.append(f"rate {1 / ratio:.2f}x (per round {1 / paired:.2f}x{goal})")
        else:
            goal = f"; goal <= {args.goal_time}x" if args.goal_time else ""
            parts.append(f"time {ratio:.2f}x (per round {paired:.2f}x{goal})")
        goal = f" (goal <= {args.goal_cpu}x)" if args.goal_cpu else ""
        parts.append(f"cpu {med[n]['cpu'] / max(med[base]['cpu'], 0.01):.2f}x{goal}")
        if size:
            goal = f" (goal <= {args.goal_rss}x)" if args.goal_rss else ""
            parts.append(f"RSS {med[n]['rss'] / size:.2f}x the {unit}{goal}")
        parts.append(f"RSS {med[n]['rss'] / med[base]['rss']:.2f}x {base}'s")
        parts.append(f"faults {med[n]['faults'] / max(med[base]['faults'], 1):.2f}x")
        print(f"{n} / {base}: " + ", ".join(parts))
        records.append({
            "title": args.title, "baseline": base, "candidate": n,
            "time": med[n]["time"], "baseTime": med[base]["time"], "ratio": ratio,
            "paired": paired, "rate": bool(args.count), "goalTime": args.goal_time,
            "goalRate": args.goal_rate, "rss": med[n]["rss"], "baseRSS": med[base]["rss"],
            "size": size, "unit": unit, "goalRSS": args.goal_rss,
            "faults": med[n]["faults"], "baseFaults": med[base]["faults"],
            "cpu": med[n]["cpu"], "baseCPU": med[base]["cpu"], "goalCPU": args.goal_cpu,
        })
    if args.summary:
        with open(args.summary, "a") as f:
            for r in records:
                f.write(json.dumps(r) + "\n")
    if args.raw:
        with open(args.raw, "a") as f:
            f.write(json.dumps({
                "title": args.title,
                "time": {n: [r[0] for r in runs[n]] for n in names},
                "cpu": {n: [r[3] for r in runs[n]] for n in names},
            }) + "\n")


def verdict(ok):
    return "meets" if ok else "MISSES"


def report(path):
    print("== Summary: medians, each against its baseline of the same run")
    print(f"{'':<36}{'candidate':>12}{'baseline':>12}{'ratio':>9}  goal")
    for line in open(path):
        r = json.loads(line)
        print(r["title"])
        if r["rate"]:
            ratio = r["baseTime"] / r["time"]
            goal = r["goalRate"]
            text = f"{ratio:.2f}x"
            mark = f">= {goal}x {verdict(ratio >= goal)}" if goal else ""
            label = f"  rate: {r['candidate']} / {r['baseline']}"
        else:
            ratio = r["ratio"]
            goal = r["goalTime"]
            text = f"{ratio:.2f}x"
            mark = f"<= {goal}x {verdict(ratio <= goal)}" if goal else ""
            label = f"  time: {r['candidate']} / {r['baseline']}"
        print(f"{label:<36}{ms(r['time']) + ' ms':>12}{ms(r['baseTime']) + ' ms':>12}"
              f"{text:>9}  {mark}")
        cpu = r["cpu"] / max(r["baseCPU"], 0.01)
        goal = r.get("goalCPU")
        mark = f"<= {goal}x {verdict(cpu <= goal)}" if goal else ""
        print(f"{'  cpu time (user + sys)':<36}{ms(r['cpu']) + ' ms':>12}"
              f"{ms(r['baseCPU']) + ' ms':>12}{f'{cpu:.2f}x':>9}  {mark}")
        if r["size"]:
            rss = r["rss"] / r["size"]
            goal = r["goalRSS"]
            mark = f"<= {goal}x {verdict(rss <= goal)}" if goal else ""
            print(f"{'  peak RSS, x the ' + r['unit']:<36}{rss:>11.2f}x"
                  f"{r['baseRSS'] / r['size']:>11.2f}x{'':>9}  {mark}")
            print(f"{'  page faults (minor + major)':<36}{r['faults']:>12,.0f}"
                  f"{r['baseFaults']:>12,.0f}{r['faults'] / max(r['baseFaults'], 1):>8.2f}x")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        report(sys.argv[2])
        return
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("--title", required=True)
    p.add_argument("--cmd", nargs=3, action="append", required=True,
                   metavar=("NAME", "INPUT", "COMMAND"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--size", type=int, default=0)
    p.add_argument("--unit", default="payload")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--expect", nargs=2, action="append", default=[], metavar=("NAME", "TEXT"))
    p.add_argument("--same-output", action="store_true")
    p.add_argument("--goal-time", type=float)
    p.add_argument("--goal-rate", type=float)
    p.add_argument("--goal-rss", type=float)
    p.add_argument("--goal-cpu", type=float)
    p.add_argument("--summary")
    p.add_argument("--raw")
    args = p.parse_args()
    if len(args.cmd) < 2:
        p.error("a baseline and at least one candidate")
    args.warmup = max(args.warmup, 1)
    summarise(args, *measure(args))


if __name__ == "__main__":
    main()
