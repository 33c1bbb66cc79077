"""Memory that runs out in the module's calls around a request: each call runs
behind a heap wall (a child interpreter preloads the heap wall of
NQ_HEAP_WALL: from the k-th request on, every malloc of every thread fails
until the wall is lifted), for each k from 0 until several calls in a row no
longer meet it. A call raises MemoryError or does its work, and the process
goes on; once the wall is lifted, the same call on the same objects is right,
and every release and destructor returns at once. The sanitizers' trees have
no wall: there each call runs a few times, unwalled."""

import os
import subprocess
import textwrap
import time

from conftest import start_child

# A child's start: the wall, and `sweep`, which runs call() behind a wall
# letting `passed` requests through, for each `passed` in turn until `clear`
# calls in a row no longer met it. prepare() sets the call's objects up
# before the wall goes up; after(result, error) checks, with the wall lifted,
# the call's result or the text of its MemoryError (None for the other). Any
# other exception, or a call that does not return within `bound` seconds,
# ends the child.
WALL = """
import ctypes, os, sys, time
import numpy as np
import nqruntime as nq
walled = WALLED
if walled:
    _wall = ctypes.CDLL(None)
    _wall.nq_heap_wall_raise.argtypes, _wall.nq_heap_wall_raise.restype = [ctypes.c_size_t], None
    _wall.nq_heap_wall_lift.argtypes, _wall.nq_heap_wall_lift.restype = [], None
    raise_wall, lift_wall, reached = _wall.nq_heap_wall_raise, _wall.nq_heap_wall_lift, _wall.nq_heap_wall_reached
else:
    raise_wall = lift_wall = lambda *passed: None
    reached = lambda: 0
# This thread's first C++ exception, which needs memory of its own, comes
# here, before any wall.
try:
    nq.FutureFloat().get()
except nq.NqRuntimeError:
    pass

# The threads a launch starts set themselves up once they first run, which a
# wall raised at once would meet (the process ends there): `request` runs on
# them, then they are given time to have run.
def settle(request):
    request()
    time.sleep(0.2)

def timed(action, bound=5.0):
    start = time.monotonic()
    result = action()
    took = time.monotonic() - start
    assert took < bound, f"took {took:.2f} s"
    return result

def sweep(name, prepare, call, after, start=0, step=1, clear=8, bound=5.0):
    passed, calm, met, refused = start, 0, 0, 0
    while calm < clear:
        prepare()
        result = error = None
        began = time.monotonic()
        raise_wall(passed)
        try:
            result = call()
        except MemoryError as memory_error:
            error = str(memory_error)
        lift_wall()
        took = time.monotonic() - began
        hit = bool(reached())
        assert took < bound, f"{name} behind a wall at {passed}: {took:.2f} s"
        after(result, error)
        result = None
        met += hit
        refused += error is not None
        calm = 0 if hit else calm + 1
        passed += step
    print("RESULT", name, met, refused, flush=True)
"""


def walled_child(code, env=None):
    """Starts `code` after WALL in a child that preloads the heap wall, if there is one."""
    wall = os.environ.get("NQ_HEAP_WALL", "")
    environment = dict(env or {})
    if wall:
        environment["LD_PRELOAD"] = wall
    return start_child(WALL.replace("WALLED", repr(bool(wall))) + textwrap.dedent(code), environment)


def rows_of(children, timeout=90):
    """Each child's RESULT lines as (name, met, refused), once all have ended
    well within `timeout` seconds (a wait for ever ends them)."""
    rows = []
    deadline = time.monotonic() + timeout
    for child in children:
        try:
            out, err = child.communicate(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            raise AssertionError("a call or a destructor waits for ever:\n" + out[-2000:] + err[-2000:]) from None
        assert child.returncode == 0, err[-3000:] + out[-2000:]
        assert "unreleased buffer" not in out, out[-2000:]
        for line in [line[len("RESULT "):] for line in out.splitlines() if line.startswith("RESULT ")]:
            name, met, refused = line.rsplit(" ", 2)
            rows.append((name, int(met), int(refused)))
    return rows


def assert_walled(rows, names, unrefused=(), unmet=()):
    """Every row ran; behind a real wall, each met it and raised MemoryError,
    but for those in `unrefused` (calls that raise nothing) and `unmet`
    (calls that need no heap)."""
    assert sorted(name for name, _, _ in rows) == sorted(names), rows
    if os.environ.get("NQ_HEAP_WALL"):
        for name, met, refused in rows:
            if name not in unmet:
                assert met > 0 and (refused > 0 or name in unrefused), rows


# The echo model with its pipeline on an emulated card whose runs take 300 ms,
# so that each get() and wait_for() waits past its first slice. A request is
# submitted before each call. A MemoryError that names a status (BadAlloc) is
# the request's own (its pipeline, or Future::get, found no memory): its
# future is spent. Any other leaves the future as it was, or holding its
# result: once the wall is lifted, get() returns that result.
FUTURE = """
config = nq.ModelConfig()
config.set_async_pipeline_enabled(True)
model = nq.Model(MODEL, config)
model.launch(nq.Accelerator())
x = (np.arange(48, dtype=np.float32).reshape(4, 4, 3) * 2.5) % 200 - 100
[expected] = model.infer([x])
expected = np.asarray(expected).copy()
settle(lambda: model.infer_async([x]).get())
held = {}

def submit():
    held["future"] = model.infer_async([x])

def right(outputs):
    [y] = outputs
    assert np.array_equal(np.asarray(y), expected)

def the_requests_own(error):
    statuses = ("BadAlloc occurred.", "Driver_FailedToAllocateHostMemory occurred.")
    return error is not None and error.splitlines()[0] in statuses

# The future's result, once the wall is lifted: the right outputs, or the
# request's own MemoryError when its pipeline found no memory meanwhile.
def result_after(future):
    try:
        right(timed(future.get, 12))
    except MemoryError as taken:
        assert the_requests_own(str(taken)), str(taken)

def get_after(result, error):
    future = held.pop("future")
    if result is not None:
        right(result)
    elif the_requests_own(error):
        try:
            future.get()
            raise AssertionError("a spent future gave a result")
        except nq.NqRuntimeError as refused:
            assert str(refused).startswith("Future_NotValid"), str(refused)
    else:
        result_after(future)
    del future

def wait_after(result, error):
    result_after(held.pop("future"))

def drop():
    del held["future"]

def drop_after(result, error):
    right(timed(model.infer_async([x]).get, 12))

CALLS = {
    "get": (lambda: held["future"].get(), get_after),
    "wait_for": (lambda: held["future"].wait_for(2000), wait_after),
    "drop": (drop, drop_after),
}
call, after = CALLS[ROW]
sweep(ROW, submit, call, after, start=START, step=2, bound=12)
timed(model.dispose)
"""


def test_a_future_left_by_memory_that_ran_out_gives_its_result_and_goes(models):
    # Each row in two children, on the even and the odd k.
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "300000"}
    rows = ["get", "wait_for", "drop"]
    children = [walled_child(FUTURE.replace("MODEL", repr(models("echo"))).replace("ROW", repr(row))
                             .replace("START", str(start)), env)
                for row in rows for start in (0, 1)]
    assert_walled(rows_of(children, timeout=120), [row for row in rows for _ in (0, 1)], unrefused={"drop"})


# On the card of the simulated USB host service, whose runs add 1 to each
# element: the resident model with float input, and pinned buffers of its
# input's shape. Before each call `a` gets values of its own, which the card
# hands back + 1: a write that was reported done reached the buffer, and a
# request reports success on that buffer's values only.
PINNED = """
core = nq.CoreId()
core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
config = nq.ModelConfig()
config.set_single_core_mode([core])
model = nq.Model(MODEL, config)
accelerator = nq.Accelerator("quendal-rb")
model.launch(accelerator)
SHAPE = [1, 4, 4, 3]
a = accelerator.allocate_pinned_memory(SHAPE, np.dtype(np.float32))
b = accelerator.allocate_pinned_memory(SHAPE, np.dtype(np.float32))
settle(lambda: model.infer_pinned_memory([a], [b]))
state = {"value": 0.0}

def next_values():
    state["value"] += 1.0
    np.asarray(b)[...] = -1.0

def ahead():
    state["value"] += 1.0
    np.asarray(a)[...] = state["value"]
    np.asarray(b)[...] = -1.0

def holds(buffer, value):
    return bool(np.all(np.asarray(buffer) == value))

def request_reads(buffer):
    model.infer_pinned_memory([buffer], [b])
    assert holds(b, state["value"] + 1), np.asarray(b).reshape(-1)[:4]

def write():
    np.asarray(a)[...] = state["value"]

def write_after(result, error):
    if error is not None:
        write()
    assert holds(a, state["value"]), "the write did not reach the pinned buffer"
    request_reads(a)

def request():
    model.infer_pinned_memory([a], [b])

def request_after(result, error):
    if error is not None:
        request()
    assert holds(b, state["value"] + 1), np.asarray(b).reshape(-1)[:4]

def returning():
    return model.infer_pinned_memory([a], [])

def returning_after(result, error):
    outputs = returning() if error is not None else result
    assert [holds(output, state["value"] + 1) for output in outputs] == [True]
    timed(outputs.clear)

def allocate():
    buffer = accelerator.allocate_pinned_memory(SHAPE, np.dtype(np.float32))
    np.asarray(buffer)[...] = state["value"]
    return buffer

def allocate_after(result, error):
    buffer = allocate() if error is not None else result
    request_reads(buffer)
    timed(lambda: buffer.__class__)
    del buffer

sweep("write", next_values, write, write_after)
sweep("request", ahead, request, request_after)
sweep("infer_pinned_memory returning", ahead, returning, returning_after)
sweep("allocate_pinned_memory", next_values, allocate, allocate_after)
timed(model.dispose)
del a, b
timed(lambda: globals().pop("accelerator"))
"""


def test_pinned_buffers_written_and_read_while_memory_runs_out(models, resident_card_service):
    path = models("resident", target=4, options=("--float-input",))
    child = walled_child(PINNED.replace("MODEL", repr(path)),
                         {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": resident_card_service})
    # Exporting the buffer takes no heap: the write meets no wall (it did while
    # each export allocated, and numpy then wrote into an array of one object).
    assert_walled(rows_of([child]), ["write", "request", "infer_pinned_memory returning", "allocate_pinned_memory"],
                  unmet={"write"})


# The module's objects on an emulated card. Each object made is whole.
OBJECTS = """
HWC = [1, 4, 4, 3]
model = nq.Model(MODEL)
accelerator = nq.Accelerator()
model.launch(accelerator)
x = (6.5 * np.arange(48) - 150).astype(np.float32).reshape(HWC)
expected = np.clip(np.floor(x + 0.5), -128, 127).astype(np.float32)
settle(lambda: model.infer([x]))
state = {"value": 0.0}

def nothing():
    pass

# After a MemoryError, or a result that says the call failed (`failed`), the
# same call once the wall is lifted.
def again(call, check, failed=lambda result: False):
    def after(result, error):
        check(call() if error is not None or failed(result) else result)
    return after

def kind(cls):
    def check(made):
        assert type(made) is cls, type(made)
    return check

"""

# Each class's constructor, and a variant handle: their objects are of their
# classes and work.
CONSTRUCTED = """
CONSTRUCTORS = [nq.ModelConfig, lambda: nq.ModelConfig(2), nq.FutureFloat, nq.FutureInt8, nq.Scale, nq.CoreId,
                nq.Buffer, nq.BufferInfo, nq.CacheInfo, nq.BatchParam]
for make in CONSTRUCTORS:
    cls = type(make())
    sweep(cls.__name__ + "()", nothing, make, again(make, kind(cls)))

handle_of = lambda: model.get_model_variant_handle(0)
sweep("get_model_variant_handle", nothing, handle_of, again(handle_of, lambda h: h.get_variant_idx() == 0 or 1 / 0))
del model
timed(lambda: globals().pop("accelerator"))
"""


def test_objects_constructed_while_memory_runs_out_are_whole(models):
    child = walled_child(OBJECTS.replace("MODEL", repr(models("echo"))) + CONSTRUCTED)
    names = ["ModelConfig()"] * 2 + ["FutureFloat()", "FutureInt8()", "Scale()", "CoreId()", "Buffer()", "BufferInfo()",
                                     "CacheInfo()", "BatchParam()", "get_model_variant_handle"]
    assert_walled(rows_of([child]), names)


# Buffers, device data and result arrays, and writes through the views of
# results and host data: buffers go back to their pool (dispose finds none
# left out), data has its shape, and a view reads and writes the object's
# memory.
MADE = """
def given_back(release):
    def check(buffers):
        assert len(buffers) == 1 and buffers[0].size > 0, buffers
        release(buffers)
    return check

# The pool's refusal is an empty list (the runtime's acquisitions report no status).
empty = lambda buffers: buffers == []
acquire = lambda: model.acquire_input_buffer([])
sweep("acquire_input_buffer", nothing, acquire, again(acquire, given_back(model.release_buffer), empty))
handle = model.get_model_variant_handle(0)
acquire_through = lambda: handle.acquire_output_buffer([])
sweep("ModelVariantHandle.acquire_output_buffer", nothing, acquire_through,
      again(acquire_through, given_back(handle.release_buffer), empty))
del handle

# Device data on a model that takes it: the resident model on the second card.
core = nq.CoreId()
core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
config = nq.ModelConfig()
config.set_single_core_mode([core])
resident = nq.Model(RESIDENT, config)
spare = nq.Accelerator(1)
resident.launch(spare)
settle(lambda: resident.infer_npu_data([resident.acquire_input_npu_data(HWC, 0, False)], []))

def host_data_right(data):
    assert data.shape() == HWC and data.dev_no() == -1
    np.asarray(data)[...] = x
    assert np.array_equal(np.asarray(data), x)

acquire_data = lambda: resident.acquire_input_npu_data(HWC, 0, False, np.float32)
sweep("acquire_input_npu_data", nothing, acquire_data, again(acquire_data, host_data_right))
data = acquire_data()
np.asarray(data)[...] = x
infer_data = lambda: resident.infer_npu_data([data], [])
expected_data = np.asarray(infer_data()[0]).copy()
sweep("infer_npu_data returning", nothing, infer_data,
      again(infer_data, lambda outputs: np.array_equal(np.asarray(outputs[0]), expected_data) or 1 / 0))

def results_right(outputs):
    [y] = outputs
    assert np.array_equal(np.asarray(y), expected)

infer = lambda: model.infer([x])
sweep("infer returning", nothing, infer, again(infer, results_right))

[result] = model.infer([x])

def next_value():
    state["value"] += 1.0

def written_after(view_of, target):
    def after(done, error):
        if error is not None:
            write_into(target)
        assert np.all(view_of() == state["value"]), "the write did not reach the memory"
    return after

def write_into(target):
    np.asarray(target)[...] = state["value"]

sweep("write into a result", next_value, lambda: write_into(result),
      written_after(lambda: np.array([result[i] for i in range(len(result))]), result))
sweep("write into host data", next_value, lambda: write_into(data), written_after(lambda: np.asarray(data), data))
del data, result
timed(model.dispose)
timed(resident.dispose)
timed(lambda: globals().pop("accelerator"))
timed(lambda: globals().pop("spare"))
"""


def test_objects_made_while_memory_runs_out_are_whole(models):
    code = OBJECTS.replace("MODEL", repr(models("echo"))) + MADE
    child = walled_child(code.replace("RESIDENT", repr(models("resident", options=("--float-input",)))))
    names = ["acquire_input_buffer", "ModelVariantHandle.acquire_output_buffer", "acquire_input_npu_data",
             "infer_npu_data returning", "infer returning", "write into a result", "write into host data"]
    # A view takes no heap: the writes meet no wall (they did while each view
    # allocated, and numpy then wrote into a copy, or into an array of one
    # object).
    assert_walled(rows_of([child]), names, unmet={"write into a result", "write into host data"})


# Model and Accelerator register their new object once the runtime has made
# its Model or Accelerator: the last requests of the call. Behind walls that
# meet only those, the call raises MemoryError and the runtime's object goes
# once; the next call makes one that works. (The walls that meet the
# runtime's own work are left to the runtime's tests.) The call's count of
# requests is found from above: the fewest it passes without meeting the wall.
CREATION = """
def requests_of(call, upper=3000):
    passed = upper
    while True:
        raise_wall(passed)
        made = None
        try:
            made = call()
        except MemoryError:
            pass
        lift_wall()
        del made
        if reached():
            return passed + 1
        passed -= 1

CALLS = {
    "Model": (lambda: nq.Model(MODEL), lambda model: model.get_model_path() == MODEL or 1 / 0),
    "Accelerator": (lambda: nq.Accelerator(), lambda accelerator: accelerator.get_device_name() or 1 / 0),
}
for name, (call, works) in CALLS.items():
    call()
    count = requests_of(call) if walled else 0
    after = lambda made, error: works(call() if error is not None else made)
    sweep(name, lambda: None, call, after, start=max(count - 3, 0), clear=4)
"""


def test_model_and_accelerator_whose_registration_runs_out_raise_memory_error(models):
    child = walled_child(CREATION.replace("MODEL", repr(models("echo"))))
    assert_walled(rows_of([child]), ["Model", "Accelerator"])
