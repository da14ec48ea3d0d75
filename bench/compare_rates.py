#!/usr/bin/env python3
"""Prints two commands of one hyperfine run as times and rates, and the
candidate's time as a ratio of the baseline's.

Usage: compare_rates.py RESULTS.json COUNT BASELINE CANDIDATE GOAL
(COUNT: requests per run; GOAL: the ratio aimed for, e.g. 1.5)
"""
import json
import sys

path, count, baseline, candidate, goal = sys.argv[1:6]
runs = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
n = int(count)
width = max(len(baseline), len(candidate)) + 1
for name in (baseline, candidate):
    t = runs[name]
    print(f"{name + ':':<{width}} {t * 1000:.1f} ms ({n / t:,.0f} req/s)")
print(f"{candidate} / {baseline} time: {runs[candidate] / runs[baseline]:.2f}x (goal <= {goal}x)")
