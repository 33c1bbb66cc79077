#!/usr/bin/python3
"""Runs bench_cpu_ops and the same chain in numpy in one invocation and prints the ratios.

usage: cpu_ops_vs_numpy.py BUILD_DIR
Rows: "cpuops chain large: ratio R ..." and "cpuops chain small: ratio R ...", R = numpy's time over
ours, the median of rounds that alternate both sides; numpy runs single-threaded. Targets: large
>= 0.7 (softmax's expf), small >= 1.0 (the cost of each layer's step). Then one layer each, run
and made contiguous: "cpuops resize nearest nchw" and "... nhwc" against np.take per axis with
half-pixel index tables (>= 1.0); "cpuops resize linear nchw" and "... nhwc" against a width pass
over the input rows, then a height pass (>= 3.0); "cpuops nms" against the greedy loop vectorised
per selection (>= 3.0), both sides counting the same rows. Misses are marked. Run it on an
otherwise idle machine."""

import os

# numpy's BLAS reads these when it is loaded: the comparison is single-threaded on both sides.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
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


F32 = np.float32


def half_pixel(extent_in, extent_out):
    """Source coordinates in float32, as the layer forms them."""
    return (np.arange(extent_out, dtype=F32) + F32(0.5)) * (F32(extent_in) / F32(extent_out)) - F32(0.5)


def nearest_table(extent_in, extent_out):
    return np.clip(np.trunc(half_pixel(extent_in, extent_out)).astype(np.int64), 0, extent_in - 1)


def linear_table(extent_in, extent_out, axis, rank):
    f = half_pixel(extent_in, extent_out)
    low = np.floor(f).astype(np.int64)
    i0, i1 = np.clip(low, 0, extent_in - 1), np.clip(low + 1, 0, extent_in - 1)
    shape = [1] * rank
    shape[axis] = extent_out
    return i0, i1, (f - i0.astype(F32)).reshape(shape)


def resize_environment(shape, height_axis, factor=2):
    x = environment(shape)["x"]
    h, w = shape[height_axis], shape[height_axis + 1]
    env = {"np": np, "x": x, "H": height_axis, "W": height_axis + 1,
           "iy": nearest_table(h, h * factor), "ix": nearest_table(w, w * factor)}
    env["y0"], env["y1"], env["wy"] = linear_table(h, h * factor, height_axis, len(shape))
    env["x0"], env["x1"], env["wx"] = linear_table(w, w * factor, height_axis + 1, len(shape))
    return env


NEAREST = "y = np.take(np.take(x, iy, axis=H), ix, axis=W)"
LINEAR = """
a = np.take(x, x0, axis=W)
t = a + (np.take(x, x1, axis=W) - a) * wx
b = np.take(t, y0, axis=H)
y = b + (np.take(t, y1, axis=H) - b) * wy
"""


def nms_environment():
    """The benchmark's boxes and scores from the same integer formula."""
    i = np.arange(2000)
    k = i % 100
    x, y = (k % 10) * 50 + (7 * i) % 11, (k // 10) * 50 + (13 * i) % 11
    boxes = np.stack([x, y, x + 20 + i % 9, y + 20 + (3 * i) % 9], -1).astype(F32)[None]
    scores = np.stack([((37 * i + 101 * c) % 1000 + 1).astype(F32) / F32(1000) for c in range(4)])[None]
    return {"np": np, "boxes": boxes, "scores": scores, "greedy": greedy}


def greedy(boxes, scores, iou):
    """Rows of the greedy selection per class, one vectorised step per selected box."""
    x1, y1, x2, y2 = boxes[0].astype(np.float64).T
    area = np.abs(x2 - x1) * np.abs(y2 - y1)
    rows = 0
    for s in scores[0].astype(np.float64):
        order = np.argsort(-s, kind="stable")
        while order.size:
            i = order[0]
            if not s[i] > 0:
                break
            rows += 1
            rest = order[1:]
            w = np.maximum(np.minimum(x2[rest], x2[i]) - np.maximum(x1[rest], x1[i]), 0)
            h = np.maximum(np.minimum(y2[rest], y2[i]) - np.maximum(y1[rest], y1[i]), 0)
            inter = w * h
            order = rest[inter / (area[i] + area[rest] - inter) < iou]
    return rows


# (row name, benchmark, numpy statement, environment, target)
LAYERS = [
    ("resize nearest nchw", "BM_cpuops_resize_nearest_nchw", NEAREST, lambda: resize_environment((1, 64, 128, 128), 2),
     1.0),
    ("resize nearest nhwc", "BM_cpuops_resize_nearest_nhwc", NEAREST, lambda: resize_environment((1, 128, 128, 64), 1),
     1.0),
    ("resize linear nchw", "BM_cpuops_resize_linear_nchw", LINEAR, lambda: resize_environment((1, 64, 128, 128), 2),
     3.0),
    ("resize linear nhwc", "BM_cpuops_resize_linear_nhwc", LINEAR, lambda: resize_environment((1, 128, 128, 64), 1),
     3.0),
    ("nms", "BM_cpuops_nms", "greedy(boxes, scores, 0.5)", nms_environment, 3.0),
]


def numpy_time(env, statement=CHAIN):
    timer = timeit.Timer(statement, globals=env)
    number, _ = timer.autorange()
    return statistics.median(t / number for t in timer.repeat(repeat=3, number=number))


def benchmark_rows(exe):
    """The row count the suppression benchmark reports."""
    out = subprocess.run([exe, "--benchmark_filter=BM_cpuops_nms$", "--benchmark_format=json",
                          "--benchmark_min_time=0.01"], check=True, capture_output=True, text=True).stdout
    return int(json.loads(out)["benchmarks"][0]["rows"])


def report(name, ratios, ours, refs, target, unit=1e6, suffix=""):
    ratio = statistics.median(ratios)
    print(f"cpuops {name}: ratio {ratio:.2f} (target >= {target}) ours "
          f"{statistics.median(ours) * unit:.1f} us, numpy {statistics.median(refs) * unit:.1f} us"
          f"{'' if ratio >= target else '  BELOW TARGET'}{suffix}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    args = parser.parse_args()
    [exe] = bench_json.require(args.build_dir, "bench/bench_cpu_ops")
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
        report(f"chain {name}", ratios[name], ours[name], refs[name], target)
    layer_envs = {name: make() for name, _, _, make, _ in LAYERS}
    rows = benchmark_rows(exe)
    numpy_rows = greedy(layer_envs["nms"]["boxes"], layer_envs["nms"]["scores"], 0.5)
    layer_ratios = {name: [] for name, *_ in LAYERS}
    layer_ours = {name: [] for name, *_ in LAYERS}
    layer_refs = {name: [] for name, *_ in LAYERS}
    for _ in range(ROUNDS):
        times = bench_json.run_benchmark(exe, "BM_cpuops_(resize|nms)", 0.2, 1)
        for name, bench, statement, _, _ in LAYERS:
            ref = numpy_time(layer_envs[name], statement)
            layer_ratios[name].append(ref / times[bench])
            layer_ours[name].append(times[bench])
            layer_refs[name].append(ref)
    for name, _, _, _, target in LAYERS:
        suffix = ""
        if name == "nms":
            suffix = f", rows {rows}" if rows == numpy_rows else f"  ROWS DIFFER: ours {rows}, numpy {numpy_rows}"
        report(name, layer_ratios[name], layer_ours[name], layer_refs[name], target, suffix=suffix)
    return 0 if rows == numpy_rows else 1


if __name__ == "__main__":
    sys.exit(main())
