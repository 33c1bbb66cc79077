"""Google Benchmark's JSON output as times: the benchmark scripts' one reader."""

import glob
import json
import os
import subprocess
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def median_times(text, repetitions, strip_suffix=""):
    """Seconds per run name: the median of several repetitions, or the run itself when there is one."""
    times = {}
    for b in json.loads(text)["benchmarks"]:
        if b.get("aggregate_name") == "median" or (repetitions == 1 and b.get("run_type") == "iteration"):
            times[b["run_name"].removesuffix(strip_suffix)] = b["real_time"] * UNITS[b["time_unit"]]
    return times


def run_benchmark(exe, pattern, min_time, repetitions, extra=(), strip_suffix=""):
    """Runs the benchmark binary on the benchmarks matching `pattern` and returns median_times."""
    out = subprocess.run(
        [exe, f"--benchmark_filter={pattern}", "--benchmark_format=json", f"--benchmark_min_time={min_time}",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true", *extra],
        check=True, capture_output=True, text=True).stdout
    return median_times(out, repetitions, strip_suffix)


BUILD_HINT = ("cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNQ_BENCH=ON "
              "&& cmake --build build-bench")


def require(build_dir, *patterns):
    """The path of each file (a glob pattern relative to build_dir) the script runs or imports; when one is
    missing, one line on standard error says which and the script ends with exit status 2."""
    found, missing = [], []
    for pattern in patterns:
        matches = sorted(glob.glob(os.path.join(build_dir, pattern)))
        if matches:
            found.append(matches[0])
        else:
            missing.append(pattern)
    if not os.path.isdir(build_dir):
        problem = f"{build_dir} is not a directory"
    elif missing:
        problem = f"{build_dir} has no {', '.join(missing)}"
    else:
        return found
    print(f"{os.path.basename(sys.argv[0])}: {problem}; build the benchmark tree first: {BUILD_HINT}",
          file=sys.stderr)
    sys.exit(2)
