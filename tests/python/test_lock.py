"""The interpreter lock is released while a request waits on the card, and
threads sharing one model get their own results."""

import threading
import time

import numpy as np

import nqruntime as nq
from conftest import child_results, run_child

WAITING = """
    import threading, time
    import numpy as np
    import nqruntime as nq
    model = nq.Model(MODEL)
    accelerator = nq.Accelerator(1)
    model.launch(accelerator)
    x = np.ones((1, 4, 4, 3), dtype=np.float32)
    done = threading.Event()
    spans = []
    def request():
        start = time.monotonic()
        model.infer([x])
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


def test_a_second_thread_runs_while_infer_waits(models):
    child = run_child(WAITING.replace("MODEL", repr(models("echo"))),
                      {"NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "200000"})
    assert child.returncode == 0, child.stderr
    [line] = child_results(child)
    span, steps = line.split()
    assert float(span) >= 0.2
    # Holding the lock through the wait would leave the loop a handful of steps at most.
    assert int(steps) > 10000


def test_threads_share_one_model(models):
    model = nq.Model(models("echo"))
    accelerator = nq.Accelerator(1)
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
