"""The interpreter lock is released while a request waits on the card,
threads sharing one model get their own results, and threads still inside a
request when the interpreter exits end without taking the process down."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import nqruntime as nq
from conftest import ZFTGEN, child_results, run_child, start_child

WAITING = """
    import threading, time
    import numpy as np
    import nqruntime as nq
    config = nq.ModelConfig()
    core = nq.CoreId()
    core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
    config.set_single_core_mode([core])
    model = nq.Model(MODEL, config)
    accelerator = nq.Accelerator("orvix-rb", 1)
    model.launch(accelerator)
    x = np.ones((1, 4, 4, 3), dtype=np.float32)
    SETUP
    done = threading.Event()
    spans = []
    def request():
        start = time.monotonic()
        REQUEST
        spans.append(time.monotonic() - start)
        done.set()
    worker = threading.Thread(target=request)
    steps = 0
    worker.start()
    while not done.is_set():
        steps += 1
    worker.join()
    print("RESULT", spans[0], steps)
"""


def kvcache_16mib(tmp_path):
    path = tmp_path / "kvcache16.zft"
    subprocess.run([ZFTGEN, "kvcache", "--format", "0x70000", "--cache-bytes", str(16 << 20), "--out", str(path)],
                   check=True)
    return str(path)


# (model, setup, request, least time the request waits)
@pytest.mark.parametrize("preset, setup, call, least", [
    ("echo", "", "model.infer([x])", 0.2),
    ("echo", "ins, outs = model.acquire_input_buffer([]), model.acquire_output_buffer([])",
     "model.infer_buffer(ins, outs, [], 0)", 0.2),
    ("resident", "data = model.acquire_input_npu_data([1, 4, 4, 3], 0, True)", "model.infer_npu_data([data], [])",
     0.2),
    # A dump runs nothing on the card: it waits on copying 16 MiB out.
    (kvcache_16mib, "", "model.dump_cache_memory(0)", 0.0),
], ids=["infer", "infer_buffer", "infer_npu_data on the device", "dump of a 16 MiB cache"])
def test_a_second_thread_runs_while_a_request_waits(models, tmp_path, preset, setup, call, least):
    path = models(preset) if isinstance(preset, str) else preset(tmp_path)
    code = WAITING.replace("MODEL", repr(path)).replace("SETUP", setup).replace("REQUEST", call)
    child = run_child(code, {"NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "200000"})
    assert child.returncode == 0, child.stderr
    [line] = child_results(child)
    span, steps = line.split()
    assert float(span) >= least
    # Holding the lock through the wait would leave the loop a handful of steps at most.
    assert int(steps) > 10000


def test_threads_share_one_model(models):
    model = nq.Model(models("echo"))
    accelerator = nq.Accelerator("orvix-rb", 1)
    model.launch(accelerator)
    failures = []
    counts = [0] * 4
    stop = time.monotonic() + 2.0

    def worker(n):
        rng = np.random.default_rng(n)
        while time.monotonic() < stop:
            x = rng.uniform(-200, 200, (1, 4, 4, 3)).astype(np.float32)
            expected = np.clip(np.floor(x + 0.5), -128, 127)
            if counts[n] % 2:
                [y] = model.infer([x])
                y = np.asarray(y)
            else:
                y = np.empty_like(x)
                model.infer([x], [y])
            if not np.array_equal(y, expected):
                failures.append(n)
            counts[n] += 1

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    garbage = []
    while any(thread.is_alive() for thread in threads):
        garbage.append(np.zeros(1024, dtype=np.float32))
        garbage.append([nq.BufferInfo() for _ in range(8)])
        if len(garbage) > 1000:
            garbage.clear()
    for thread in threads:
        thread.join()
    assert failures == []
    assert all(count > 0 for count in counts)
    model.dispose()


INTERRUPTED_JOIN = """
    import sys, threading
    import numpy as np
    import nqruntime as nq
    model = nq.Model(MODEL)
    model.launch(nq.Accelerator("orvix-rb"))
    x = np.ones((1, 4, 4, 3), dtype=np.float32)
    def keep_inferring():
        sys.stdin.readline()
        while True:
            model.infer([x])
    worker = threading.Thread(target=keep_inferring)
    worker.start()
    print("joining", flush=True)
    worker.join()
"""


def test_interpreter_exit_while_a_worker_infers(models):
    # Ctrl-C interrupts the join, and the interpreter finalizes while the
    # worker is inside a request; taking the lock back then ends the worker's
    # thread, which must not abort the process. Ten children at once.
    code = textwrap.dedent(INTERRUPTED_JOIN.replace("MODEL", repr(models("echo"))))
    children = [subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(10)]
    try:
        for child in children:
            # The runtime logs to stdout as well.
            for line in child.stdout:
                if line.strip() == "joining":
                    break
        # The workers start inferring once every child is in its join, so
        # that the later children do not start up beside busy ones.
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        # A few requests further.
        time.sleep(0.3)
        for child in children:
            child.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 20
        for child in children:
            _, err = child.communicate(timeout=max(deadline - time.monotonic(), 0.1))
            assert child.returncode == -signal.SIGINT, f"exit {child.returncode}\n{err[-2000:]}"
            assert "terminate called" not in err
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


DAEMONS_AT_EXIT = """
    import threading, time
    import numpy as np
    import nqruntime as nq
    config = nq.ModelConfig()
    config.set_async_pipeline_enabled(True)
    model = nq.Model(MODEL, config)
    model.launch(nq.Accelerator("orvix-rb"))
    x = np.ones((4, 4, 3), dtype=np.float32)
    def infer():
        while True:
            model.infer([x])
    def get():
        while True:
            model.infer_async([x]).get()
    for body in (infer, infer, get, get):
        threading.Thread(target=body, daemon=True).start()
    time.sleep(0.3)
"""


def test_program_ends_while_daemon_threads_are_inside_requests(models):
    # Runs of 0.2 s: the program ends while its daemon threads wait on the
    # card, inside infer and inside get. What they use stays valid, and none
    # of them reports a time-out the exit caused. Ten children at a time.
    code = DAEMONS_AT_EXIT.replace("MODEL", repr(models("echo")))
    for _ in range(2):
        children = [start_child(code, {"NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "200000"}) for _ in range(10)]
        for child in children:
            out, err = child.communicate(timeout=60)
            assert child.returncode == 0, err[-2000:]
            for text in ("Sanitizer", "runtime error", "Timeout"):
                assert text not in out + err, (out + err)[-3000:]
