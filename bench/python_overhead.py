"""What the Python layer adds to one synchronous request: the median of
m.infer([x], [y]) from Python against the same request timed in C++ by the
test-only module, in one process, on the minimal model of an emulated card
whose runs take no time. Then the manual data path: m.infer_buffer on echo
and m.infer_npu_data on device-resident data of the resident model, each
against the same request from C++ (target: at most 1.2 times its median).
Python and C++ take turns in blocks of requests, so that the machine's drift
over the run weighs on both alike.

    /usr/bin/python3 bench/python_overhead.py BUILD_DIR
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared reader below leaves no __pycache__ in the checkout
import bench_json  # noqa: E402

ROUNDS = 20
BLOCK = 250
TARGET_US = 10.0
TARGET_RATIO = 0.20
MANUAL_TARGET = 1.2


def main(build):
    bench_json.require(build, "python/nqruntime*.so", "tests/python/_nqruntime_testing*.so", "tools/zftgen")
    os.environ["NQRUNTIME_DEV_EMULATED_PCIE"] = "1"
    os.environ["NQRUNTIME_DEV_EMULATED_PCIE_RUN_US"] = "0"
    sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "tests", "python")]
    import numpy as np

    import _nqruntime_testing as testing
    import nqruntime

    # Launch reads the file again: it stays until the run ends.
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "minimal.zft")
        subprocess.run([os.path.join(build, "tools", "zftgen"), "minimal", "--format", "0x70000", "--out", path],
                       check=True)
        model = nqruntime.Model(path)
        accelerator = nqruntime.Accelerator()
        model.launch(accelerator)
        x = np.ones((1, 4, 4, 3), dtype=np.float32)
        y = np.zeros((1, 4, 4, 3), dtype=np.float32)
        python_seconds, cpp_seconds = alternating_medians(
            lambda: model.infer([x], [y]), lambda count: testing.median_infer_seconds(model, x, y, count))
        python_us, cpp_us = python_seconds * 1e6, cpp_seconds * 1e6
        model.dispose()

        manual = manual_path_medians(build, directory, accelerator, nqruntime, testing)

    added = python_us - cpp_us
    print(f"median m.infer([x], [y]) from Python: {python_us:.2f} us")
    print(f"median of the same request from C++:  {cpp_us:.2f} us")
    print(f"added by Python: {added:.2f} us ({100 * added / cpp_us:.1f} %); "
          f"target at most {TARGET_US:.0f} us and {100 * TARGET_RATIO:.0f} %")
    within = True
    for name, python_row, cpp_row in manual:
        ratio = python_row / cpp_row
        within = within and ratio <= MANUAL_TARGET
        print(f"median {name}: Python {python_row * 1e6:.2f} us, C++ {cpp_row * 1e6:.2f} us, "
              f"ratio {ratio:.2f} (target at most {MANUAL_TARGET})")
    return 0 if added <= TARGET_US and added <= TARGET_RATIO * cpp_us and within else 1


def alternating_medians(python_call, cpp_block):
    """The median time of python_call() and that of a request timed by
    cpp_block(count), which returns the median of count requests; both are
    the medians of their blocks' medians."""
    for _ in range(200):
        python_call()
    python_blocks, cpp_blocks = [], []
    for _ in range(ROUNDS):
        seconds = []
        for _ in range(BLOCK):
            start = time.perf_counter()
            python_call()
            seconds.append(time.perf_counter() - start)
        python_blocks.append(statistics.median(seconds))
        cpp_blocks.append(cpp_block(BLOCK))
    return statistics.median(python_blocks), statistics.median(cpp_blocks)


def manual_path_medians(build, directory, accelerator, nqruntime, testing):
    paths = {}
    for preset in ("echo", "resident"):
        paths[preset] = os.path.join(directory, preset + ".zft")
        subprocess.run([os.path.join(build, "tools", "zftgen"), preset, "--format", "0x70000", "--out",
                        paths[preset]], check=True)
    rows = []

    echo = nqruntime.Model(paths["echo"])
    echo.launch(accelerator)
    ins, outs = echo.acquire_input_buffer([]), echo.acquire_output_buffer([])
    rows.append(("m.infer_buffer(ins, outs, [], 0) on echo",
                 *alternating_medians(lambda: echo.infer_buffer(ins, outs, [], 0),
                                      lambda count: testing.median_infer_buffer_seconds(echo, count))))
    echo.release_buffer(ins + outs)
    echo.dispose()

    config = nqruntime.ModelConfig()
    core = nqruntime.CoreId()
    core.cluster, core.core = nqruntime.Cluster.Cluster0, nqruntime.Core.Core0
    config.set_single_core_mode([core])
    resident = nqruntime.Model(paths["resident"], config)
    resident.launch(accelerator)
    data = resident.acquire_input_npu_data([1, 4, 4, 3], 0, True)
    rows.append(("m.infer_npu_data([data], []) on device data of resident",
                 *alternating_medians(lambda: resident.infer_npu_data([data], []),
                                      lambda count: testing.median_infer_npu_data_seconds(resident, [data], count))))
    resident.dispose()
    return rows


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: python_overhead.py BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
