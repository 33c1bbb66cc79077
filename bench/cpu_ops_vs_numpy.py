#!/usr/bin/python3
"""Runs bench_cpu_ops and the same chain in numpy in one invocation and prints the ratios.

usage: cpu_ops_vs_numpy.py BUILD_DIR
Rows: "cpuops chain large: ratio R ..." and "cpuops chain small: ratio R ...", R = numpy's time over
ours, the median of rounds that alternate both sides; numpy runs single-threaded. Targets: large
>= 0.7 (softmax's expf), small >= 1.0 (the cost of each layer's step). Misses are marked. Run it on
an otherwise idle machine."""

import os

# numpy's BLAS reads these when it is loaded: the comparison is single-threaded on both sides.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402

sys.dont_write_bytecode = True  # the shared reader below leaves no __pycache__ in the checkout
import bench_json  # noqa: E402

ROUNDS = 5
CASES = [("large", (1, 64, 64, 256), 0.7), ("small", (1, 4, 4, 16), 1.0)]

CHAIN = """
s = x - c1
m = s * c2
r = np.maximum(m, 0)
a = r + x
c = np.clip(a, -4, 4)
e = np.exp(c - c.max(-1, keepdims=True))
p = e / e.sum(-1, keepdims=True)
k = p.argmax(-1)
"""


def environment(shape):
    """The benchmark's input and constants: x = ((i % 1000) - 500) / 100, c1[j] = j / C, c2[j] = 1 + j / (2C)."""
    n = int(np.prod(shape))
    channels = shape[-1]
    x = ((np.arange(n) % 1000 - 500).astype(np.float32) / np.float32(100)).reshape(shape)
    j = np.arange(channels)
    return {"np": np, "x": x, "c1": (j / channels).astype(np.float32),
            "c2": (1 + j / (2 * channels)).astype(np.float32)}


def numpy_time(env):
    timer = timeit.Timer(CHAIN, globals=env)
    number, _ = timer.autorange()
    return statistics.median(t / number for t in timer.repeat(repeat=3, number=number))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    args = parser.parse_args()
    exe = os.path.join(args.build_dir, "bench", "bench_cpu_ops")
    envs = {name: environment(shape) for name, shape, _ in CASES}
    ratios = {name: [] for name, _, _ in CASES}
    ours = {name: [] for name, _, _ in CASES}
    refs = {name: [] for name, _, _ in CASES}
    for _ in range(ROUNDS):
        times = bench_json.run_benchmark(exe, "BM_cpuops_chain_", 0.2, 1)
        for name, _, _ in CASES:
            ref = numpy_time(envs[name])
            ratios[name].append(ref / times[f"BM_cpuops_chain_{name}"])
            ours[name].append(times[f"BM_cpuops_chain_{name}"])
            refs[name].append(ref)
    for name, _, target in CASES:
        ratio = statistics.median(ratios[name])
        print(f"cpuops chain {name}: ratio {ratio:.2f} (target >= {target}) ours "
              f"{statistics.median(ours[name]) * 1e6:.1f} us, numpy {statistics.median(refs[name]) * 1e6:.1f} us"
              f"{'' if ratio >= target else '  BELOW TARGET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
