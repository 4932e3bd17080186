#!/usr/bin/python3
"""AssetTable::get beside the brotli tool, per embedded file.

    bench/assets/compare.py <build folder>

The tool is timed decompressing the same stream to /dev/null (best of
several runs), less its time for an empty stream: its figure is its
decompression without the start of the process. (Below about 64 KB that
difference is lost in the start's noise; those files are shown with the
start included.) The library's one-shot decompression in the benchmark
process is the floor beside both. Target: get >= 0.9x the tool's MB/s.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
bench = os.path.join(build, "bench", "assets", "bench_assets")
runs = 15

with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([bench, "--dump", tmp], check=True)
    with open(os.path.join(tmp, "index.txt")) as f:
        streams = dict(line.rstrip("\n").split("\t")[::-1] for line in f if line.strip())
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.2"], check=True,
                         capture_output=True, text=True).stdout
    figures = {b["name"]: b["bytes_per_second"] / 1e6 for b in json.loads(out)["benchmarks"]}
    ours = {k[len("get"):]: v for k, v in figures.items() if k.startswith("get")}
    floor = {k[len("oneshot"):]: v for k, v in figures.items() if k.startswith("oneshot")}
    empty = os.path.join(tmp, "empty.br")
    with open(empty, "wb") as f:
        subprocess.run(["brotli", "-c"], stdin=subprocess.DEVNULL, stdout=f, check=True)

    def best(path):
        t = None
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run(["brotli", "-d", "-c", path], check=True, stdout=subprocess.DEVNULL)
            d = time.perf_counter() - start
            t = d if t is None else min(t, d)
        return t

    start_up = best(empty)
    print("the tool's start on an empty stream: %.2f ms" % (start_up * 1000))
    print("%-48s %9s %10s %10s %10s %7s" % ("file", "bytes", "get MB/s", "one-shot", "tool MB/s", "ratio"))
    worst = None
    for key, path in sorted(streams.items()):
        size = len(subprocess.run(["brotli", "-d", "-c", path], check=True, capture_output=True).stdout)
        spent = best(path)
        alone = size >= 64 * 1024 and spent > start_up
        tool = size / ((spent - start_up) if alone else spent) / 1e6
        ratio = ours[key] / tool if tool else float("inf")
        if alone:
            worst = ratio if worst is None else min(worst, ratio)
        print("%-48s %9d %10.1f %10.1f %10.1f%s %6.2fx" % (key, size, ours[key], floor[key], tool,
                                                            " " if alone else "*", ratio))
    print("* the tool's start included")
    if worst is None:
        print("no file of 64 KB or more")
    else:
        print("worst ratio (files of 64 KB or more) %.2fx; target >= 0.9x: %s"
              % (worst, "met" if worst >= 0.9 else "MISSED"))
