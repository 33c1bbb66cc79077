"""Asynchronous inference from Python on the echo models of an emulated card:
the future classes, which row the arguments reach, conversions, refusals,
arrays kept alive by their future, the interpreter lock while waiting, an
exit with futures pending or with a thread waiting on them, a future called
during finalization while a thread waits on it, two threads on one future,
a wait beside a get(), and Ctrl-C during a wait."""

import ast
import gc
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import nqruntime as nq
from conftest import HEAP_WALL_FUNCTIONS, child_results, run_child, start_child, status_of

HWC = (4, 4, 3)


def ramp(shape, dtype=np.float32, offset=0):
    count = int(np.prod(shape))
    if dtype is np.int8:
        return ((np.arange(count) * 5 + offset) % 200 - 100).astype(np.int8).reshape(shape)
    if dtype is np.uint8:
        return ((np.arange(count) * 5 + offset) % 256).astype(np.uint8).reshape(shape)
    return ((6.5 * np.arange(count) + offset) % 180 - 90).astype(dtype).reshape(shape)


def echoed(x):
    """What the echo model gives back for float input: the int8 the card holds."""
    return np.clip(np.floor(np.asarray(x, dtype=np.float32) + 0.5), -128, 127).astype(np.float32)


def async_model(path, accelerator, pipeline=True, launch=True):
    config = nq.ModelConfig()
    config.set_async_pipeline_enabled(pipeline)
    model = nq.Model(path, config)
    if launch:
        model.launch(accelerator)
    return model


@pytest.fixture(scope="module")
def echo(models, accelerator):
    return async_model(models("echo"), accelerator)


@pytest.fixture
def echo_u8(models, spare_accelerator):
    model = async_model(models("echo-u8"), spare_accelerator)
    yield model
    model.dispose()


def test_an_empty_future_is_never_valid():
    for cls in (nq.FutureFloat, nq.FutureInt8):
        future = cls()
        assert future.wait_for(100) is False
        assert status_of(future.get) == "Future_NotValid"
        with pytest.raises(TypeError):
            future.wait_for(1.5)


def test_rows_by_element_type_and_their_futures(echo, echo_u8):
    x = ramp(HWC)
    future = echo.infer_async([x])
    assert type(future) is nq.FutureFloat
    [y] = future.get()
    assert type(y) is nq.NDArrayFloat
    assert np.array_equal(np.asarray(y), echoed(x))
    assert status_of(future.get) == "Future_NotValid"
    assert future.wait_for(0) is False

    b = ramp(HWC, np.int8)
    future = echo.infer_async([b])
    assert type(future) is nq.FutureInt8
    [y] = future.get()
    assert type(y) is nq.NDArrayInt8
    assert np.array_equal(np.asarray(y), b)
    [y] = echo.infer_async_to_float([b]).get()
    assert np.array_equal(np.asarray(y), b.astype(np.float32))

    u = ramp(HWC, np.uint8)
    future = echo_u8.infer_async([u])
    assert type(future) is nq.FutureFloat
    [y] = future.get()
    assert np.array_equal(np.asarray(y), u.astype(np.float32) - 128)

    c = np.ascontiguousarray(x.transpose(2, 0, 1))
    [y] = echo.infer_async_chw([c]).get()
    assert np.asarray(y).shape == (3, 4, 4)
    assert np.array_equal(np.asarray(y), echoed(c))
    [y] = echo.infer_async([x[np.newaxis]]).get()
    assert np.asarray(y).shape == (1, 4, 4, 3)


def test_conversions_by_the_second_pass(echo):
    x = ramp(HWC, np.float64)
    # float64 arrays and nested lists go to the float32 row.
    for argument in ([x], [x.tolist()]):
        future = echo.infer_async(argument)
        assert type(future) is nq.FutureFloat
        [y] = future.get()
        assert np.array_equal(np.asarray(y), echoed(x.astype(np.float32)))
    # The single row of infer_async_to_float casts float32 to int8.
    [y] = echo.infer_async_to_float([np.full(HWC, 3.75, dtype=np.float32)]).get()
    assert np.array_equal(np.asarray(y), np.full(HWC, 3.0, dtype=np.float32))
    # An array of arrays is itself a sequence: its first axis lists the inputs.
    [y] = echo.infer_async(ramp((1,) + HWC)).get()
    assert np.array_equal(np.asarray(y), echoed(ramp(HWC)))


def test_refusals(models, spare_accelerator, echo):
    x = ramp(HWC)
    with pytest.raises(TypeError):
        echo.infer_async(arg0=[x])
    with pytest.raises(TypeError):
        echo.infer_async("abc")
    frozen = ramp(HWC)
    frozen.setflags(write=False)
    with pytest.raises(ValueError, match="array is not writeable"):
        echo.infer_async([frozen])
    assert status_of(echo.infer_async, []) == "Model_ShapeMismatched"
    assert status_of(echo.infer_async, [ramp((2,) + HWC)]) == "NotImplemented"
    plain = async_model(models("echo"), spare_accelerator, pipeline=False)
    idle = async_model(models("echo"), spare_accelerator, launch=False)
    for call in (lambda m: m.infer_async([x]), lambda m: m.infer_async_chw([ramp(HWC, np.uint8)]),
                 lambda m: m.infer_async_to_float([ramp(HWC, np.int8)])):
        assert status_of(call, plain) == "Model_AsyncPipelineNotAlive"
        assert status_of(call, idle) == "Model_NotLaunched"
    plain.dispose()


@pytest.mark.parametrize("name, dtype", [
    ("infer_async", np.float32), ("infer_async", np.int8), ("infer_async_chw", np.uint8),
    ("infer_async_to_float", np.int8), ("infer_async_chw_to_float", np.int8),
])
def test_without_the_pipeline_the_refusal_names_the_python_calls(models, spare_accelerator, name, dtype):
    plain = async_model(models("echo"), spare_accelerator, pipeline=False)
    with pytest.raises(nq.NqRuntimeError) as caught:
        getattr(plain, name)([ramp(HWC, dtype)])
    assert str(caught.value).split("\n")[:2] == [
        "Model_AsyncPipelineNotAlive occurred.",
        f"Model.{name} needs ModelConfig.set_async_pipeline_enabled(True) at the model's creation"]
    plain.dispose()


# A child's start: the model file MODEL launched with its pipeline.
LAUNCHED = """
    import numpy as np
    import nqruntime as nq
    config = nq.ModelConfig()
    config.set_async_pipeline_enabled(True)
    model = nq.Model(MODEL, config)
    accelerator = nq.Accelerator()
    model.launch(accelerator)
"""


SIX_REQUESTS = LAUNCHED + """
    import gc
    def argument(i):
        x = (np.arange(48, dtype=np.float64).reshape(4, 4, 3) * (i + 1) * 1.5) % 200 - 100
        return [x] if i % 2 == 0 else [x.tolist()]
    futures = [model.infer_async(argument(i)) for i in range(6)]
    # The converted arrays are referenced by nothing but their futures: churn the heap.
    gc.collect()
    churn = [np.full((4, 4, 3), 99.0 + k, dtype=np.float32) for k in range(2000)]
    del churn
    for i, future in enumerate(futures):
        [y] = future.get()
        [expected] = model.infer([np.asarray(argument(i)[0], dtype=np.float32)])
        print("RESULT", i, bool(np.array_equal(np.asarray(y), np.asarray(expected))))
"""


def test_converted_arguments_live_until_their_result(models):
    child = run_child(SIX_REQUESTS.replace("MODEL", repr(models("echo"))),
                      {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "50000"})
    assert child.returncode == 0, child.stderr + child.stdout[-2000:]
    assert child_results(child) == [f"{i} True" for i in range(6)]


WAITING = LAUNCHED + """
    import threading, time
    x = np.ones((4, 4, 3), dtype=np.float32)
    def counted(action):
        steps = [0]
        done = threading.Event()
        def count():
            while not done.is_set():
                steps[0] += 1
        counter = threading.Thread(target=count)
        counter.start()
        start = time.monotonic()
        result = action()
        span = time.monotonic() - start
        done.set()
        counter.join()
        return span, steps[0], result
    future = model.infer_async([x])
    span, steps, result = counted(future.get)
    print("RESULT get", round(span, 3), steps, len(result))
    future = model.infer_async([x])
    span, steps, result = counted(lambda: future.wait_for(500))
    print("RESULT wait_for", round(span, 3), steps, result)
    future.get()
    future = model.infer_async([x])
    def drop():
        global future
        del future
    span, steps, result = counted(drop)
    print("RESULT del", round(span, 3), steps, result)
    # Futures outliving their model still answer: a finished one with its
    # outputs, a pending one with the code of its closed pipeline or queue.
    finished = model.infer_async([x])
    assert finished.wait_for(2000)
    pending = model.infer_async([x])
    del model
    [y] = finished.get()
    print("RESULT outlived", float(np.asarray(y).sum()))
    try:
        pending.get()
        print("RESULT pending OK")
    except nq.NqRuntimeError as error:
        print("RESULT pending", str(error).split()[0])
"""


def test_waiting_leaves_the_lock_to_other_threads(models):
    child = run_child(WAITING.replace("MODEL", repr(models("echo"))),
                      {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "200000"})
    assert child.returncode == 0, child.stderr + child.stdout[-2000:]
    lines = {line.split()[0]: line.split()[1:] for line in child_results(child)}
    for name in ("get", "wait_for", "del"):
        span, steps = float(lines[name][0]), int(lines[name][1])
        assert span >= 0.15, name
        # Holding the lock through the wait would leave the counter a handful of steps at most.
        assert steps > 10000, name
    assert lines["get"][2] == "1"
    assert lines["wait_for"][2] == "True"
    assert lines["outlived"] == ["48.0"]
    assert lines["pending"][0] in ("OK", "Model_AsyncPipelineNotAlive", "Model_NotLaunched")
    assert "Future is being destroyed before its output is retrieved." in child.stdout


EXIT_PENDING = LAUNCHED + """
    x = np.ones((4, 4, 3), dtype=np.float32)
    # One runs, the others wait in the pipeline's queues: the interpreter
    # ends with all of them pending.
    futures = [model.infer_async([x]) for _ in range(4)]
    print("RESULT submitted", flush=True)
"""


def test_exit_with_pending_futures_waits_for_the_run_on_the_core_only(models):
    run_seconds = 0.5
    child = start_child(EXIT_PENDING.replace("MODEL", repr(models("echo"))),
                        {"NQRUNTIME_DEV_EMULATED_PCIE": "1",
                         "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": str(int(run_seconds * 1e6))})
    for line in child.stdout:
        if line.startswith("RESULT submitted"):
            break
    start = time.monotonic()
    _, errors = child.communicate(timeout=60)
    took = time.monotonic() - start
    assert child.returncode == 0, errors
    assert took < 2.5 * run_seconds, took


ENDING_WITH_A_THREAD = LAUNCHED + """
    import gc, sys, threading, time
    x = np.ones((4, 4, 3), dtype=np.float32)
    def drop():
        while True:
            model.infer_async([x])
    def get():
        while True:
            model.infer_async([x]).get()
    def wait_for():
        while True:
            future = model.infer_async([x])
            while not future.wait_for(10000):
                pass
            future.get()
    threading.Thread(target=WAIT, daemon=True).start()
    # A cycle that only the collection during finalization frees, slowly: the
    # thread's wait ends while the interpreter finalizes.
    class Lingering:
        def __del__(self):
            time.sleep(0.3)
    gc.disable()
    lingering = Lingering()
    lingering.cycle = lingering
    del lingering
    time.sleep(0.3)
    # One write: the thread's log lines go to the same pipe meanwhile.
    sys.stdout.write(f"RESULT ending {time.monotonic()}\\n")
    sys.stdout.flush()
    END
"""


def ended(children, timeout=60):
    """Waits for children started at once; for each, its return code, its
    output and error text, and the time it exited. A child still running
    after `timeout` seconds is killed and its return code is "hung"."""
    ends = [None] * len(children)

    def wait(index):
        child = children[index]
        try:
            out, err = child.communicate(timeout=timeout)
            returncode = child.returncode
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            returncode = "hung"
        ends[index] = (returncode, out + err, time.monotonic())

    waiters = [threading.Thread(target=wait, args=(i,)) for i in range(len(children))]
    for waiter in waiters:
        waiter.start()
    for waiter in waiters:
        waiter.join()
    return ends


def test_ending_while_a_thread_waits_on_futures_keeps_the_exit_status(models):
    # The interpreter ends while a daemon thread drops pending futures, or
    # waits in get() or wait_for(), on runs of 50 ms: the lock is asked back
    # after finalization began. The program ends with its own status, without
    # waiting for that thread.
    rows = [(wait, end, code) for wait in ("drop", "get", "wait_for")
            for end, code in (("pass", 0), ("sys.exit(3)", 3))]
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "50000"}
    children = [start_child(ENDING_WITH_A_THREAD.replace("MODEL", repr(models("echo")))
                            .replace("WAIT", wait).replace("END", end), env) for wait, end, _ in rows]
    for (wait, end, code), (returncode, output, exited) in zip(rows, ended(children)):
        assert returncode == code, (wait, end, output[-2000:])
        for text in ("terminate", "Sanitizer", "runtime error"):
            assert text not in output, (wait, end, output[-2000:])
        [ending] = [line.split()[-1] for line in output.splitlines() if line.startswith("RESULT ending")]
        assert exited - float(ending) < 5, (wait, end)


ENDING_WHILE_DELETED = LAUNCHED + """
    import sys, threading, time
    future = model.infer_async([np.ones((4, 4, 3), dtype=np.float32)])
    threading.Thread(target=future.get, daemon=True).start()
    # The thread's get() holds the future's turn through the run.
    time.sleep(0.3)
    class Closing:
        # Freed when the interpreter clears this module during finalization,
        # when the names below may be None already: it keeps its own.
        def __init__(self, future, model):
            self.future, self.model = future, model
        def __del__(self, nq=nq, sys=sys, time=time):
            start = time.monotonic()
            try:
                outcome = CALL
            except nq.NqRuntimeError as error:
                outcome = str(error).split()[0]
            sys.stdout.write(f"RESULT deleted {outcome} {time.monotonic() - start}\\n")
            sys.stdout.flush()
    closing = Closing(future, model)
    sys.stdout.write(f"RESULT ending {time.monotonic()}\\n")
    sys.stdout.flush()
    END
"""


def test_a_future_used_during_finalization_beside_a_waiting_thread_ends_the_program(models):
    # A daemon thread waits in get() on a run of 3 s when the interpreter
    # finalizes; an object freed then calls the same future. The thread is
    # held for good once it asks for the interpreter lock back, which must
    # not hold up that call: wait_for answers within its time-out, get()
    # takes the result, and the program ends with its own status.
    run_seconds = 3
    rows = [("self.future.wait_for(100)", "False", 2.0), ("len(self.future.get())", "1", run_seconds + 2)]
    rows = [(call, answer, took, end, code) for call, answer, took in rows
            for end, code in (("pass", 0), ("sys.exit(3)", 3))]
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": str(run_seconds * 1000000)}
    children = [start_child(ENDING_WHILE_DELETED.replace("MODEL", repr(models("echo")))
                            .replace("CALL", call).replace("END", end), env) for call, _, _, end, _ in rows]
    for (call, answer, took, end, code), (returncode, output, exited) in zip(rows, ended(children, timeout=40)):
        assert returncode == code, (call, end, output[-2000:])
        for text in ("terminate", "Sanitizer", "runtime error"):
            assert text not in output, (call, end, output[-2000:])
        results = [line.split()[1:] for line in output.splitlines() if line.startswith("RESULT ")]
        [ending] = [float(values[0]) for name, *values in results if name == "ending"]
        [(outcome, span)] = [values for name, *values in results if name == "deleted"]
        assert outcome == answer, (call, end, output[-2000:])
        assert float(span) < took, (call, end)
        assert exited - ending < run_seconds + 5, (call, end)


# A child's start: the model launched with its pipeline and one request in `future`.
ONE_REQUEST = LAUNCHED + """
    import os, signal, threading, time
    future = model.infer_async([np.ones((4, 4, 3), dtype=np.float32)])
"""

SHARED = ONE_REQUEST + """
    start = time.monotonic()
    ends = [None, None]
    def call(index, name):
        try:
            outcome = "outputs %d" % len(future.get()) if name == "get" else str(future.wait_for(5000))
        except nq.NqRuntimeError as error:
            outcome = str(error).split()[0]
        ends[index] = (outcome, time.monotonic() - start)
    threads = [threading.Thread(target=call, args=(i, name)) for i, name in enumerate(CALLS)]
    threads[0].start()
    time.sleep(0.15)
    threads[1].start()
    for thread in threads:
        thread.join()
    for outcome, end in ends:
        print("RESULT", outcome, end)
"""


def results_of(children):
    """Waits for children started at once; each one's RESULT lines."""
    results = []
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err + out[-2000:]
        results.append([line[len("RESULT "):] for line in out.splitlines() if line.startswith("RESULT ")])
    return results


def test_two_threads_on_one_future_take_turns(models):
    # The calls start 0.15 s apart on a run of 0.5 s: the second waits for
    # the first and finds the future spent.
    rows = [(("get", "wait_for"), ["outputs 1", "False"]),
            (("get", "get"), ["outputs 1", "Future_NotValid"])]
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "500000"}
    children = [start_child(SHARED.replace("MODEL", repr(models("echo"))).replace("CALLS", repr(calls)), env)
                for calls, _ in rows]
    for (calls, answers), lines in zip(rows, results_of(children)):
        results = [line.rsplit(" ", 1) for line in lines]
        assert [outcome for outcome, _ in results] == answers, calls
        assert all(float(end) >= 0.4 for _, end in results), (calls, results)


BESIDE_A_GET = ONE_REQUEST + """
    start = time.monotonic()
    def get():
        outputs = future.get()
        print("RESULT get", len(outputs), time.monotonic() - start, flush=True)
    getting = threading.Thread(target=get)
    getting.start()
    # The thread's get() holds the future's turn through the run.
    time.sleep(0.3)
    for timeout in TIMEOUTS:
        asked = time.monotonic()
        answer = future.wait_for(timeout)
        print("RESULT wait_for", timeout, answer, time.monotonic() - asked, time.monotonic() - start, flush=True)
    getting.join()
"""


def test_wait_for_beside_a_get_answers_within_its_time_out(models):
    # A run of 2 s: each wait ends within its own time-out, long before the
    # get() beside it, and answers False, the result not being there yet.
    timeouts = [0, -1, 300]
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "2000000"}
    [lines] = results_of([start_child(BESIDE_A_GET.replace("MODEL", repr(models("echo")))
                                      .replace("TIMEOUTS", repr(timeouts)), env)])
    [get_end] = [float(line.split()[-1]) for line in lines if line.startswith("get 1 ")]
    waits = [line.split()[1:] for line in lines if line.startswith("wait_for ")]
    assert [int(timeout) for timeout, *_ in waits] == timeouts, lines
    for timeout, answer, took, end in waits:
        assert answer == "False", lines
        assert float(took) >= int(timeout) / 1000 - 0.005, lines
        # Slack for a loaded machine, far below the 1.7 s the get() still runs.
        assert float(took) < max(int(timeout), 0) / 1000 + 0.5, lines
        assert float(end) < get_end, lines


INTERRUPTED = ONE_REQUEST + """
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.3, interrupt).start()
    try:
        WAIT
        print("RESULT not interrupted")
    except KeyboardInterrupt:
        print("RESULT interrupted after", time.monotonic() - sent[0], flush=True)
    print("RESULT then", len(future.get()))
"""


def test_ctrl_c_interrupts_a_wait_at_once(models):
    # A run of 1 s, interrupted at 0.3 s; the future can be waited on again.
    waits = ["future.get()", "future.wait_for(10000)"]
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "1000000"}
    children = [start_child(INTERRUPTED.replace("MODEL", repr(models("echo"))).replace("WAIT", wait), env)
                for wait in waits]
    for wait, (interrupted, then) in zip(waits, results_of(children)):
        assert interrupted.startswith("interrupted after "), (wait, interrupted)
        assert float(interrupted.split()[-1]) < 0.3, wait
        assert then == "then 1", wait


# infer_async while the process's heap refuses every request from some point
# on, in a child that preloads the heap wall (NQ_HEAP_WALL): the wall goes up
# just before the call, letting `passed` requests of every thread through,
# and stays up until the call returns; each `passed` from 0 on in turn, until
# the calls no longer meet it. A call that finds no memory raises
# MemoryError, one that returns gives its result or, when the pipeline found
# no memory, MemoryError from get(); the process goes on. Then a request is
# right and dispose finds every buffer given back.
HEAP_WALL = LAUNCHED + HEAP_WALL_FUNCTIONS + """
    x = (np.arange(48, dtype=np.float32).reshape(4, 4, 3) * 2.5) % 200 - 100
    [expected] = model.infer([x])
    expected = np.asarray(expected)
    # This thread is not the runtime's: its first C++ exception, which needs
    # memory of its own, comes here, before any wall.
    try:
        nq.FutureFloat().get()
    except nq.NqRuntimeError:
        pass
    outcomes = {}

    # One call behind a wall that lets `passed` requests through; whether it met the wall.
    def call_behind_wall(passed):
        future, refused = None, False
        raise_wall(passed)
        try:
            future = model.infer_async([x])
        except MemoryError:
            refused = True
        lift_wall()
        met = reached()
        got = "refused" if refused else "right"
        if future is not None:
            try:
                [y] = future.get()
                got = "right" if np.array_equal(np.asarray(y), expected) else "wrong"
            except MemoryError:
                got = "failed"
        outcomes[got] = outcomes.get(got, 0) + 1
        return met

    # The other threads' requests shift where the wall meets the call, and a
    # call's own vary by a few (a queue grows by blocks): each sweep ends after
    # eight calls in a row passed, and the sweep goes round several times.
    for sweep in range(6):
        passed, clear = 0, 0
        while clear < 8:
            clear = 0 if call_behind_wall(passed) else clear + 1
            passed += 1
    print("RESULT", sorted(outcomes.items()), flush=True)
    [y] = model.infer_async([x]).get()
    print("RESULT", "right" if np.array_equal(np.asarray(y), expected) else "wrong", flush=True)
    model.dispose()
"""


def test_infer_async_whose_memory_runs_out_raises_memory_error_and_leaves_nothing(models):
    wall = os.environ.get("NQ_HEAP_WALL", "")
    # The sanitizers' heaps come first: no wall goes up there, and the
    # child's one call must still be right.
    env = {"LD_PRELOAD": wall} if wall else {}
    code = HEAP_WALL.replace("MODEL", repr(models("echo"))).replace("WALLED", repr(bool(wall)))
    child = run_child(code, env=env, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    outcomes, last = child_results(child)
    counts = dict(ast.literal_eval(outcomes))
    assert set(counts) <= {"refused", "failed", "right"}, outcomes
    if wall:
        assert counts.get("refused", 0) > 0, outcomes
    assert last == "right"
    assert "unreleased buffer" not in child.stdout
