#!/usr/bin/env python3
"""Summarises one ctest run for scripts/steps.sh: one line per suite (a
test's first label, else its name up to the first "_") with its counts and
the sum of its tests' times, then, for each test that failed, its name and
its own output (the last 80 lines of it). Writes "passed failed skipped"
into COUNTS.

    ctest_summary.py JUNIT TESTS COUNTS
JUNIT is ctest's --output-junit file, TESTS what `ctest --show-only=json-v1`
printed for the same folder (for the labels).
"""
import json
import sys
import xml.etree.ElementTree as ET

junit, tests_file, counts_file = sys.argv[1:4]

labels = {}
try:
    with open(tests_file) as f:
        for t in json.load(f).get("tests", []):
            for p in t.get("properties", []):
                if p["name"] == "LABELS" and p["value"]:
                    labels[t["name"]] = p["value"][0]
except (ValueError, OSError):
    pass

try:
    cases = ET.parse(junit).getroot().iter("testcase")
except (ET.ParseError, OSError):
    cases = []

suites = {}  # name: [passed, failed, skipped, seconds]
order = []
failed = []
for case in cases:
    name = case.get("name")
    suite = labels.get(name) or name.split("_")[0]
    if suite not in suites:
        suites[suite] = [0, 0, 0, 0.0]
        order.append(suite)
    s = suites[suite]
    s[3] += float(case.get("time") or 0)
    if case.find("failure") is not None or case.get("status") == "fail":
        s[1] += 1
        out = case.findtext("system-out") or ""
        failed.append((name, suite, out))
    elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
        s[2] += 1
    else:
        s[0] += 1

for suite in order:
    p, f, k, secs = suites[suite]
    skipped = f", {k} skipped" if k else ""
    print(f"    {suite}: {p} passed, {f} failed{skipped} ({secs:.1f} s)")
for name, suite, out in failed:
    print(f"    FAILED {name} ({suite}):")
    lines = out.rstrip("\n").splitlines()
    if len(lines) > 80:
        print(f"        (its last 80 of {len(lines)} lines)")
    for line in lines[-80:]:
        print("        " + line)

with open(counts_file, "w") as f:
    totals = [sum(s[i] for s in suites.values()) for i in range(3)]
    f.write(" ".join(str(t) for t in totals) + "\n")
