"""Trace recording from Python where memory runs out: requests recorded
while the process's heap refuses every request from some point on end right
or raise MemoryError, never the process; an event that found no memory is
dropped and said once when recording stops; every trace is a JSON array."""

import ast
import textwrap

from conftest import HEAP_WALL_FUNCTIONS, child_results, heap_wall_env, run_child

# In a child that preloads the heap wall (NQ_HEAP_WALL): each call in turn
# runs while recording into a fresh trace (so that its first events make the
# recorder's buffers grow) behind a wall that lets `passed` requests of every
# thread through, for each `passed` from 0 on, until eight calls in a row no
# longer meet it. The call raises MemoryError or gives the right result; the
# trace, completed once the wall is lifted, is a JSON array. Then every call
# is right once more.
WALLED_CALLS = """
import json, os, sys, tempfile, threading, time
import numpy as np
import nqruntime as nq
""" + textwrap.dedent(HEAP_WALL_FUNCTIONS) + """
config = nq.ModelConfig()
config.set_async_pipeline_enabled(True)
echo = nq.Model(ECHO, config)
echo.launch(nq.Accelerator(0))
kv = nq.Model(KVCACHE)
kv.launch(nq.Accelerator(1))
x = (np.arange(48, dtype=np.float32).reshape(4, 4, 3) * 2.5) % 200 - 100
[expected] = echo.infer([x])
expected = np.asarray(expected)
caches = [((np.arange(i.size) * 7 + n) % 256 - 128).astype(np.int8) for n, i in enumerate(kv.get_cache_infos())]
kv.load_cache_memory(caches, 0)
work = tempfile.mkdtemp(dir=DIRECTORY)
dumped = os.path.join(work, "caches")
os.mkdir(dumped)
# This thread is not the runtime's: its first C++ exception and its first
# recorded event, which need thread-local memory of their own, come here,
# before any wall.
try:
    nq.FutureFloat().get()
except nq.NqRuntimeError:
    pass
assert nq.start_tracing_events(os.path.join(work, "first.json"))
echo.infer([x])
nq.stop_tracing_events()

# Each call gives what to check once the wall is lifted: numpy itself does
# not take memory that runs out.
def infer():
    [y] = echo.infer([x])
    return lambda: np.array_equal(np.asarray(y), expected)
def infer_async():
    future = echo.infer_async([x])
    return lambda: np.array_equal(np.asarray(future.get()[0]), expected)
def dump():
    kv.dump_cache_memory(dumped, 0)
    return lambda: all(np.array_equal(np.fromfile(os.path.join(dumped, f"cache_{i.layer_hash}.bin"), np.int8), c)
                       for i, c in zip(kv.get_cache_infos(), caches))
# A start that finds no memory answers False.
def trace_restart():
    nq.stop_tracing_events()
    return nq.start_tracing_events(os.path.join(work, "restart.json")) or "refused"
calls = {"infer": infer, "infer_async": infer_async, "dump": dump, "trace_restart": trace_restart}

traces = 0
def trace_file():
    global traces
    traces += 1
    return os.path.join(work, f"t{traces}.json")
def valid(path):
    try:
        with open(path) as f:
            return isinstance(json.load(f), list)
    except (OSError, ValueError):
        return False

# A thread sets up its thread-local memory when it first runs, and the C
# library ends the process when that finds none: a wall goes up once every
# thread the launches started has run and sleeps (the runtime's threads park
# between bodies, set up, and later starts take them).
def sleeping():
    states = []
    for task in os.listdir("/proc/self/task"):
        if int(task) != threading.get_native_id():
            try:
                with open(f"/proc/self/task/{task}/stat") as stat:
                    states.append(stat.read().rsplit(")", 1)[1].split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return all(state == "S" for state in states)
def settled():
    deadline = time.monotonic() + 5
    while not sleeping() and time.monotonic() < deadline:
        time.sleep(0.001)

outcomes = {}
broken = []
def behind_wall(name, passed):
    settled()
    path = trace_file()
    assert nq.start_tracing_events(path)
    got = None
    raise_wall(passed)
    try:
        got = calls[name]()
    except MemoryError:
        got = "refused"
    lift_wall()
    met = reached()
    if callable(got):
        try:
            got = got()
        except MemoryError:
            got = "failed"
    got = {True: "right", False: "wrong"}.get(got, got)
    outcomes[(name, got)] = outcomes.get((name, got), 0) + 1
    nq.stop_tracing_events()
    for made in (path, os.path.join(work, "restart.json")):
        if os.path.exists(made) and not valid(made):
            broken.append((name, passed, os.path.basename(made)))
        if os.path.exists(made):
            os.remove(made)
    return met

for name in calls:
    passed, clear = 0, 0
    while clear < 8:
        clear = 0 if behind_wall(name, passed) else clear + 1
        passed += 1
print("RESULT", sorted(outcomes.items()), flush=True)
print("RESULT", broken, flush=True)
assert nq.start_tracing_events(trace_file())
again = [bool(infer()()), bool(infer_async()()), bool(dump()())]
nq.stop_tracing_events()
print("RESULT", again, valid(os.path.join(work, f"t{traces}.json")), flush=True)
echo.dispose()
kv.dispose()
"""


def test_requests_recorded_while_memory_runs_out_raise_memory_error_or_are_right(models, tmp_path):
    # The sanitizers' heaps come first: no wall goes up there, and each call
    # must still be right.
    env, walled = heap_wall_env()
    code = (WALLED_CALLS.replace("ECHO", repr(models("echo"))).replace("KVCACHE", repr(models("kvcache")))
            .replace("WALLED", repr(walled)).replace("DIRECTORY", repr(str(tmp_path))))
    child = run_child(code, env=env, timeout=500)
    assert child.returncode == 0, child.stderr[-3000:]
    outcomes, broken, again = child_results(child)
    counts = dict(ast.literal_eval(outcomes))
    assert {got for _, got in counts} <= {"refused", "failed", "right"}, outcomes
    assert {name for name, _ in counts} == {"infer", "infer_async", "dump", "trace_restart"}, outcomes
    if walled:
        assert any(got == "refused" for _, got in counts), outcomes
    assert broken == "[]"
    assert again == "[True, True, True] True"
    # An event that found no memory is said once, by the stop of its trace.
    said = [line.split("'")[1] for line in child.stdout.splitlines()
            if "trace events found no memory and were dropped" in line]
    assert len(said) == len(set(said)), said
    if walled:
        assert said, child.stdout[-3000:]
