#!/usr/bin/python3
"""Runs bench_convert and the numpy counterparts in one invocation and prints the ratios.

usage: convert_ratio.py BUILD_DIR [--filter REGEX] [--repetitions N]

Per case: "<case>: memcpy ratio R (target >= T), numpy ratio N (target >= 5)". The memcpy ratio
is the partner memcpy's time over the kernel's (both move the same bytes); the numpy ratio is
numpy's time over the kernel's, for the dram cases. Targets hold at the avx2 and avx512 levels
for aligned destinations: quantise, dequantise and transpose at least 0.8 x memcpy at dram and
0.5 x at l2, at least 5 x numpy at dram. Other rows (plus1, Float16, flipSign, baseline) are
reported only. Misses are marked. Run it on an otherwise idle machine: the cases are memory bound."""

import argparse
import os
import re
import sys
import timeit

import numpy as np

sys.dont_write_bytecode = True  # the shared reader below leaves no __pycache__ in the checkout
import bench_json  # noqa: E402

DRAM_BYTES = 64 << 20
CHANNELS = 3
SCALES = np.array([0.5, 1.25, 2.0], dtype=np.float32)


def bench_times(build_dir, pattern, repetitions):
    return bench_json.run_benchmark(os.path.join(build_dir, "bench", "bench_convert"), pattern, 0.1, repetitions,
                                    extra=("--benchmark_enable_random_interleaving=true",), strip_suffix="/real_time")


def numpy_time(stmt, env):
    timer = timeit.Timer(stmt, globals=env)
    number, _ = timer.autorange()
    return sorted(t / number for t in timer.repeat(repeat=5, number=number))[2]


def numpy_cases():
    """numpy statements for the dram cases, by family name (transposes by their full family name)."""
    rng = np.random.default_rng(1)
    n4 = DRAM_BYTES // 4  # float source of the quantisers, 64 MiB
    x = rng.uniform(-150, 150, n4).astype(np.float32)
    x_hwc = x[: n4 - n4 % CHANNELS].reshape(-1, CHANNELS)
    x_chw = x[: n4 - n4 % CHANNELS].reshape(CHANNELS, -1)
    s_col = SCALES.reshape(CHANNELS, 1)
    n_deq = DRAM_BYTES // 4  # float destination of the dequantisers, 64 MiB
    q = rng.integers(-128, 128, n_deq, dtype=np.int8)
    q_hwc = q[: n_deq - n_deq % CHANNELS].reshape(-1, CHANNELS)
    q_chw = q[: n_deq - n_deq % CHANNELS].reshape(CHANNELS, -1)
    hi = rng.integers(-128, 128, n_deq, dtype=np.int8)
    hi_hwc = hi[: n_deq - n_deq % CHANNELS].reshape(-1, CHANNELS)
    hi_chw = hi[: n_deq - n_deq % CHANNELS].reshape(CHANNELS, -1)
    h16 = x.astype(np.float16)
    u = rng.integers(0, 256, DRAM_BYTES, dtype=np.uint8)
    env = dict(np=np, x=x, x_hwc=x_hwc, x_chw=x_chw, s=np.float32(0.75), sv=SCALES, s_col=s_col, q=q, q_hwc=q_hwc,
               q_chw=q_chw, hi=hi, hi_hwc=hi_hwc, hi_chw=hi_chw, h16=h16, u=u, z=np.float32(0))
    quant_int8 = "np.clip(np.floor({x} * {s} + 0.5), -128, 127).astype(np.int8)"
    quant_bint16 = ("w = np.clip(np.floor({x} * {s} + 0.5), -32768, 32639).astype(np.int16); "
                    "h = (w + 128) >> 8; l = w - (h << 8); h.astype(np.int8); l.astype(np.int8)")
    dequant_int8 = "({q}.astype(np.float32) - z) * {s}"
    dequant_bint16 = "(hi{shape}.astype(np.float32) * 256 + q{shape}) * {s}"
    cases = {
        "quantizeFloat16": "x.astype(np.float16)",
        "quantizeInt8PerTensor": quant_int8.format(x="x", s="s"),
        "quantizeInt8PerChannel": quant_int8.format(x="x_hwc", s="sv"),
        "quantizeInt8ChannelMajor": quant_int8.format(x="x_chw", s="s_col"),
        "quantizeBInt16PerTensor": quant_bint16.format(x="x", s="s"),
        "quantizeBInt16PerChannel": quant_bint16.format(x="x_hwc", s="sv"),
        "quantizeBInt16ChannelMajor": quant_bint16.format(x="x_chw", s="s_col"),
        "dequantizeFloat16": "h16.astype(np.float32)",
        "dequantizeInt8PerTensor": dequant_int8.format(q="q", s="s"),
        "dequantizeInt8PerChannel": dequant_int8.format(q="q_hwc", s="sv"),
        "dequantizeInt8ChannelMajor": dequant_int8.format(q="q_chw", s="s_col"),
        "dequantizeBInt16PerTensor": dequant_bint16.format(shape="", s="s"),
        "dequantizeBInt16PerChannel": dequant_bint16.format(shape="_hwc", s="sv"),
        "dequantizeBInt16ChannelMajor": dequant_bint16.format(shape="_chw", s="s_col"),
        "flipSign": "np.bitwise_xor(u, 0x80)",
    }
    for bits, dtype in ((8, np.uint8), (32, np.uint32)):
        a = rng.integers(0, 255, DRAM_BYTES // np.dtype(dtype).itemsize).astype(dtype)
        for chans in (3, 64, 16):
            if (bits == 8) != (chans != 16):
                continue
            n = a.size - a.size % chans
            env[f"a{bits}c{chans}"] = a[:n]
            cases[f"transposeCHWToHWC{bits}c{chans}"] = f"np.ascontiguousarray(a{bits}c{chans}.reshape({chans}, -1).T)"
            cases[f"transposeHWCToCHW{bits}c{chans}"] = f"np.ascontiguousarray(a{bits}c{chans}.reshape(-1, {chans}).T)"
    return cases, env


def targeted(family, level, size, alignment):
    if level not in ("avx2", "avx512") or alignment != "aligned":
        return False
    if family.startswith("transpose"):
        return True
    return (family.startswith("quantize") or family.startswith("dequantize")) and "Float16" not in family


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--filter", default=".", help="regular expression on the case names")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    bench_json.require(args.build_dir, "bench/bench_convert")

    times = bench_times(args.build_dir, args.filter, args.repetitions)
    statements, env = numpy_cases()
    numpy_times = {}
    misses = 0
    for case in sorted(times):
        if case.startswith("memcpy/") or not re.search(args.filter, case):
            continue
        family, level, size, alignment = case.split("/")
        ours = times[case]
        copy = times.get("memcpy/" + case)
        ratio = copy / ours if copy else float("nan")
        is_target = targeted(family, level, size, alignment)
        memcpy_target = (0.8 if size == "dram" else 0.5) if is_target else None
        text = f"{case}: memcpy ratio {ratio:.2f}"
        text += f" (target >= {memcpy_target})" if memcpy_target else " (reported)"
        missed = memcpy_target is not None and ratio < memcpy_target
        if size == "dram" and family in statements:
            if family not in numpy_times:
                numpy_times[family] = numpy_time(statements[family], env)
            numpy_ratio = numpy_times[family] / ours
            text += f", numpy ratio {numpy_ratio:.1f}" + (" (target >= 5)" if is_target else " (reported)")
            missed = missed or (is_target and numpy_ratio < 5)
        else:
            text += ", numpy ratio n/a"
        if missed:
            text += "  MISSES TARGET"
            misses += 1
        print(text)
    print(f"{misses} case(s) miss their target")
    return 0


if __name__ == "__main__":
    sys.exit(main())
