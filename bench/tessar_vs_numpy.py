#!/usr/bin/python3
"""Runs bench_tessar and the numpy counterparts in one invocation and prints the ratios.

usage: tessar_vs_numpy.py BUILD_DIR [--group core|ops|fresh]
A ratio above 1 means tessar is faster than its reference; ratios below their target are marked.
Run it on an otherwise idle machine: both sides are memory bound.
The ops group runs numpy single-threaded and alternates rounds of both sides; each row prints the
median of its per-round ratios. The fresh group does the same for a fresh float32 tensor of 256 MiB
and of 2 GiB filled with one value against numpy's zeros and fill of the same shape: the time of
faulting fresh memory in, which huge pages cut where the kernel offers them. A virtual machine that
hands free memory back to its host (free page reporting) backs it again on the first touch, huge
pages first: the first of a process's rounds may take several times as long as the rest."""

import os

# numpy's BLAS reads these when it is loaded: the comparison is single-threaded on both sides.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import timeit  # noqa: E402

sys.dont_write_bytecode = True  # the shared reader below leaves no __pycache__ in the checkout
import bench_json  # noqa: E402

import numpy as np  # noqa: E402

OPS_ROUNDS = 5


def bench_times(build_dir, pattern, min_time, repetitions):
    return bench_json.run_benchmark(os.path.join(build_dir, "bench", "bench_tessar"), pattern, min_time, repetitions)


def numpy_time(stmt, setup_globals, repeat=7):
    timer = timeit.Timer(stmt, globals=setup_globals)
    number, _ = timer.autorange()
    return statistics.median(t / number for t in timer.repeat(repeat=repeat, number=number))


def print_row(name, ratio, target, t_ours, t_ref):
    ok = ratio >= target
    print(f"{name}: ratio {ratio:.2f} (target >= {target}) tessar {t_ours * 1e6:.1f} us, "
          f"reference {t_ref * 1e6:.1f} us{'' if ok else '  BELOW TARGET'}")


def filled(shape):
    """The values of bench_tessar's inputs: (i % 1000) * 0.5 in row-major order."""
    n = int(np.prod(shape))
    return ((np.arange(n) % 1000).astype(np.float32) * np.float32(0.5)).reshape(shape)


def logits(shape):
    """The softmax input of bench_tessar: (i % 1000) * 0.01, no exponential underflows."""
    n = int(np.prod(shape))
    return ((np.arange(n) % 1000).astype(np.float32) * np.float32(0.01)).reshape(shape)


def core_group(build_dir):
    ours = bench_times(build_dir, "BM_core_", 0.5, 5)
    x = (np.arange(1024 * 1024) % 1000).astype(np.float32).reshape(1024, 1024) * np.float32(0.5)
    y = (np.arange(1000000) % 1000).astype(np.float32) * np.float32(0.5)
    np_transpose = numpy_time("np.ascontiguousarray(x.T)", {"np": np, "x": x})
    np_astype = numpy_time("y.astype(np.float64)", {"np": np, "y": y})
    print_row("clone 4 MiB float32 vs memcpy", ours["BM_core_memcpy_4MiB"] / ours["BM_core_clone_4MiB"], 0.8,
              ours["BM_core_clone_4MiB"], ours["BM_core_memcpy_4MiB"])
    print_row("contiguous of transposed [1024, 1024] float32 vs numpy",
              np_transpose / ours["BM_core_contiguous_transposed_1024"], 1.0,
              ours["BM_core_contiguous_transposed_1024"], np_transpose)
    print_row("to(float64) of 10^6 float32 vs numpy astype", np_astype / ours["BM_core_to_f64_1e6"], 1.0,
              ours["BM_core_to_f64_1e6"], np_astype)


def numpy_blas():
    """The BLAS library numpy has mapped, and whether it is the unblocked reference one."""
    np.ones((2, 2), np.float32) @ np.ones((2, 2), np.float32)
    with open("/proc/self/maps") as maps:
        paths = sorted({line.split()[-1] for line in maps if "blas" in line.split()[-1]})
    path = next((p for p in paths if "cblas" not in os.path.basename(p)), paths[0] if paths else "unknown")
    real = os.path.realpath(path) if path != "unknown" else path
    reference = "/blas/" in real and "openblas" not in real and "atlas" not in real and "blis" not in real
    return real, reference


def ops_group(build_dir):
    blas, reference_blas = numpy_blas()
    x = filled((1000, 1000))
    a, b = filled((1000000,)), filled((1000000,))
    p, q = filled((512, 512)), filled((512, 512))
    col, row, c = filled((1000, 1)), filled((1, 1000)), filled((1,))
    env = {"np": np, "x": x, "z": logits((1000, 1000)), "a": a, "b": b, "p": p, "q": q, "col": col, "row": row,
           "c": c}
    softmax = "e = np.exp(z - z.max(-1, keepdims=True)); e / e.sum(-1, keepdims=True)"
    rows = [
        ("ops add", "BM_ops_add", "a + b", 1.0),
        ("ops add broadcast: expanded [1000, 1] view + [1]", "BM_ops_add_expanded",
         "np.broadcast_to(col, (1000, 1000)) + c", 1.0),
        ("ops add broadcast: [1000, 1] + [1, 1000]", "BM_ops_add_outer", "col + row", 1.0),
        ("ops sum(0)", "BM_ops_sum0", "x.sum(axis=0)", 1.0),
        ("ops sum(-1)", "BM_ops_sum_last", "x.sum(axis=-1)", 1.0),
        ("ops softmax", "BM_ops_softmax", softmax, 0.7),
        (f"ops matmul 512 (numpy BLAS {blas})", "BM_ops_matmul512", "p @ q", 2.0 if reference_blas else 0.5),
    ]
    pattern = "BM_ops_(add|add_expanded|add_outer|sum0|sum_last|softmax|matmul512|expf)$"
    ratios = {r[0]: [] for r in rows}
    ours_all = {r[0]: [] for r in rows}
    refs_all = {r[0]: [] for r in rows}
    expf = []
    for _ in range(OPS_ROUNDS):
        ours = bench_times(build_dir, pattern, 0.2, 1)
        expf.append(ours["BM_ops_expf"])
        for name, bench, stmt, _target in rows:
            ref = numpy_time(stmt, env, repeat=3)
            ratios[name].append(ref / ours[bench])
            ours_all[name].append(ours[bench])
            refs_all[name].append(ref)
    for name, _bench, _stmt, target in rows:
        print_row(name, statistics.median(ratios[name]), target, statistics.median(ours_all[name]),
                  statistics.median(refs_all[name]))
    print(f"ops expf floor (10^6 C library expf calls): {statistics.median(expf) * 1e6:.1f} us")


FRESH_ROUNDS = 3


def fresh_group(build_dir):
    rows = [("fresh 256 MiB float32 tensor filled vs numpy zeros + fill", "BM_fresh_fill_256MiB", (64, 1 << 20)),
            ("fresh 2 GiB float32 tensor filled vs numpy zeros + fill", "BM_fresh_fill_2GiB", (8192, 65535))]
    stmt = "a = np.zeros(shape, np.float32); a.fill(1.5); del a"
    ratios = {r[0]: [] for r in rows}
    ours_all = {r[0]: [] for r in rows}
    refs_all = {r[0]: [] for r in rows}
    for _ in range(FRESH_ROUNDS):
        # Both sides the median of three in one process: a block freed goes back to the system, and
        # the next one is faulted in afresh.
        ours = bench_times(build_dir, "BM_fresh_fill_", 0.5, 3)
        for name, bench, shape in rows:
            ref = numpy_time(stmt, {"np": np, "shape": shape}, repeat=3)
            ratios[name].append(ref / ours[bench])
            ours_all[name].append(ours[bench])
            refs_all[name].append(ref)
    # Within 1.2 times numpy's time.
    for name, _bench, _shape in rows:
        print_row(name, statistics.median(ratios[name]), round(1 / 1.2, 2), statistics.median(ours_all[name]),
                  statistics.median(refs_all[name]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--group", default="core", choices=["core", "ops", "fresh"])
    args = parser.parse_args()
    bench_json.require(args.build_dir, "bench/bench_tessar")
    if args.group == "core":
        core_group(args.build_dir)
    elif args.group == "ops":
        ops_group(args.build_dir)
    else:
        fresh_group(args.build_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
