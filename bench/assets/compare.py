#!/usr/bin/python3
"""AssetTable::get beside the brotli tool, per embedded file.

    bench/assets/compare.py <build folder>

The tool is timed decompressing the same stream to /dev/null, many times in
a row; its figure includes starting the process, which is what a caller of
the tool pays. Target: get >= 0.9x the tool's MB/s.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
bench = os.path.join(build, "bench", "assets", "bench_assets")
runs = 20

with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([bench, "--dump", tmp], check=True)
    with open(os.path.join(tmp, "index.txt")) as f:
        streams = dict(line.rstrip("\n").split("\t")[::-1] for line in f if line.strip())
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.2"], check=True,
                         capture_output=True, text=True).stdout
    ours = {b["name"][len("get"):]: b["bytes_per_second"] / 1e6 for b in json.loads(out)["benchmarks"]}
    print("%-56s %10s %10s %7s" % ("file", "get MB/s", "tool MB/s", "ratio"))
    worst = None
    for key, path in sorted(streams.items()):
        size = len(subprocess.run(["brotli", "-d", "-c", path], check=True, capture_output=True).stdout)
        start = time.perf_counter()
        for _ in range(runs):
            subprocess.run(["brotli", "-d", "-c", path], check=True, stdout=subprocess.DEVNULL)
        tool = size * runs / (time.perf_counter() - start) / 1e6
        ratio = ours[key] / tool if tool else float("inf")
        worst = ratio if worst is None else min(worst, ratio)
        print("%-56s %10.1f %10.1f %6.2fx" % (key, ours[key], tool, ratio))
    print("worst ratio %.2fx; target >= 0.9x: %s" % (worst, "met" if worst >= 0.9 else "missed"))
