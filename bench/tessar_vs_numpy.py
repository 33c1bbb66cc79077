#!/usr/bin/python3
"""Runs bench_tessar and the numpy counterparts in one invocation and prints the ratios.

usage: tessar_vs_numpy.py BUILD_DIR [--group core]
A ratio above 1 means tessar is faster than its reference; ratios below their target are marked.
Run it on an otherwise idle machine: both sides are memory bound."""

import argparse
import json
import os
import subprocess
import sys
import timeit

import numpy as np


def bench_times(build_dir, group):
    exe = os.path.join(build_dir, "bench", "bench_tessar")
    out = subprocess.run(
        [exe, f"--benchmark_filter=BM_{group}_", "--benchmark_format=json", "--benchmark_min_time=0.5",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            times[b["run_name"]] = b["real_time"] * unit
    return times


def numpy_time(stmt, setup_globals):
    timer = timeit.Timer(stmt, globals=setup_globals)
    number, _ = timer.autorange()
    return sorted(t / number for t in timer.repeat(repeat=7, number=number))[3]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--group", default="core", choices=["core"])
    args = parser.parse_args()

    ours = bench_times(args.build_dir, args.group)
    x = (np.arange(1024 * 1024) % 1000).astype(np.float32).reshape(1024, 1024) * np.float32(0.5)
    y = (np.arange(1000000) % 1000).astype(np.float32) * np.float32(0.5)
    np_transpose = numpy_time("np.ascontiguousarray(x.T)", {"np": np, "x": x})
    np_astype = numpy_time("y.astype(np.float64)", {"np": np, "y": y})

    rows = [
        ("clone 4 MiB float32 vs memcpy", ours["BM_core_memcpy_4MiB"] / ours["BM_core_clone_4MiB"], 0.8,
         ours["BM_core_clone_4MiB"], ours["BM_core_memcpy_4MiB"]),
        ("contiguous of transposed [1024, 1024] float32 vs numpy",
         np_transpose / ours["BM_core_contiguous_transposed_1024"], 1.0,
         ours["BM_core_contiguous_transposed_1024"], np_transpose),
        ("to(float64) of 10^6 float32 vs numpy astype", np_astype / ours["BM_core_to_f64_1e6"], 1.0,
         ours["BM_core_to_f64_1e6"], np_astype),
    ]
    for name, ratio, target, t_ours, t_ref in rows:
        ok = ratio >= target
        print(f"{name}: ratio {ratio:.2f} (target >= {target}) tessar {t_ours * 1e6:.1f} us, "
              f"reference {t_ref * 1e6:.1f} us{'' if ok else '  BELOW TARGET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
