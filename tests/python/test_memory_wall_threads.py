"""Threads of one process calling synchronous requests and futures on one
model while memory runs out and comes back at random moments: another thread
raises the heap wall (NQ_HEAP_WALL, preloaded) and lifts it again. Each
result is right or MemoryError, no thread is lost or stuck, and dispose
returns within a bound; runs take 150 ms, so that futures wait past their
first slice of 100 ms. A few processes at once, each with a seed of its own.
The sanitizers' heaps come first: there the same threads run a short while
with memory that does not run out."""

import os

import pytest

from conftest import start_child

WALL = os.environ.get("NQ_HEAP_WALL", "")

HARNESS = """
import ctypes, os, random, threading, time
import numpy as np
import nqruntime as nq

if WALLED:
    lib = ctypes.CDLL(None)
    raise_wall, lift_wall = lib.nq_heap_wall_raise, lib.nq_heap_wall_lift
    raise_wall.argtypes, raise_wall.restype = [ctypes.c_size_t], None
    lift_wall.argtypes, lift_wall.restype = [], None
else:
    raise_wall = lift_wall = lambda *passed: None

config = nq.ModelConfig()
config.set_async_pipeline_enabled(True)
model = nq.Model(MODEL, config)
model.launch(nq.Accelerator())
x = ((6.5 * np.arange(48) - 150) % 200 - 100).astype(np.float32).reshape(1, 4, 4, 3)
want = np.clip(np.floor(x + 0.5), -128, 127).astype(np.float32)
stop = threading.Event()
# Per thread: right, MemoryError, wrong, any other exception; and the first of the last two.
tallies, firsts = {}, {}


def sync(rng):
    [y] = model.infer([x])
    return np.array_equal(np.asarray(y), want)


def future_get(rng):
    future = model.infer_async([x[0]])
    [y] = future.get()
    return np.array_equal(np.asarray(y), want[0])


def future_wait_or_drop(rng):
    future = model.infer_async([x[0]])
    if rng.random() < 0.5:
        del future
        return True
    if not future.wait_for(5000):
        return False
    [y] = future.get()
    return np.array_equal(np.asarray(y), want[0])


def run(name, request, seed):
    rng = random.Random(seed)
    tally = tallies[name]
    # A thread's first C++ exception needs memory of its own: it comes before any wall.
    try:
        nq.FutureFloat().get()
    except nq.NqRuntimeError:
        pass
    while not stop.is_set():
        try:
            try:
                tally[0 if request(rng) else 2] += 1
                if tally[2] and name not in firsts:
                    firsts[name] = "wrong"
            except MemoryError:
                tally[1] += 1
                # Memory stays out until the wall comes down: no point in asking at once again.
                time.sleep(0.002)
            except Exception as error:  # noqa: BLE001 - every other kind is the finding
                tally[3] += 1
                firsts.setdefault(name, f"{type(error).__name__}: {str(error).splitlines()[:1]}")
        except MemoryError:
            # The thread's own bookkeeping found no memory.
            tally[1] += 1


kinds = [("sync", sync)] * 3 + [("get", future_get), ("wait or drop", future_wait_or_drop)]
threads = []
for i, (kind, request) in enumerate(kinds):
    name = f"{kind} {i}"
    tallies[name] = [0, 0, 0, 0]
    threads.append(threading.Thread(target=run, args=(name, request, SEED * 10 + i), name=name))
for thread in threads:
    thread.start()
rng = random.Random(SEED)
end = time.monotonic() + SECONDS
walls = 0
while time.monotonic() < end:
    time.sleep(rng.uniform(0.01, 0.2))
    if WALLED:
        raise_wall(rng.randrange(0, 400))
        walls += 1
        time.sleep(rng.uniform(0.01, 0.2))
        lift_wall()
stop.set()
lift_wall()
deadline = time.monotonic() + 30
for thread in threads:
    thread.join(max(0.0, deadline - time.monotonic()))
stuck = [thread.name for thread in threads if thread.is_alive()]
if stuck:
    print("RESULT stuck", stuck, flush=True)
    os._exit(3)
disposed = threading.Event()
started = time.monotonic()
disposer = threading.Thread(target=lambda: (model.dispose(), disposed.set()))
disposer.start()
disposer.join(20)
print("RESULT disposed", disposed.is_set(), round(time.monotonic() - started, 3), flush=True)
print("RESULT walls", walls, flush=True)
for name, tally in sorted(tallies.items()):
    print("RESULT tally", name, "|", *tally, "|", firsts.get(name, ""), flush=True)
if not disposed.is_set():
    os._exit(4)
"""


@pytest.mark.parametrize("processes", [3])
def test_threads_meet_memory_that_runs_out_and_comes_back(models, processes):
    env = {"NQRUNTIME_DEV_EMULATED_PCIE": "1", "NQRUNTIME_DEV_EMULATED_PCIE_RUN_US": "150000"}
    if WALL:
        env["LD_PRELOAD"] = WALL
    seconds = 12 if WALL else 3
    children = [start_child(HARNESS.replace("MODEL", repr(models("echo"))).replace("WALLED", repr(bool(WALL)))
                            .replace("SEED", str(seed + 1)).replace("SECONDS", str(seconds)), env)
                for seed in range(processes)]
    memory_errors, walls = 0, 0
    for seed, child in enumerate(children):
        try:
            out, err = child.communicate(timeout=180)
        except Exception:
            child.kill()
            out, err = child.communicate()
            pytest.fail(f"process {seed}: did not end within 180 s\n{out[-2000:]}\n{err[-2000:]}")
        results = [line[len("RESULT "):] for line in out.splitlines() if line.startswith("RESULT ")]
        assert child.returncode == 0, f"process {seed}: exit status {child.returncode}\n" + \
            "\n".join(results) + "\n" + err[-3000:]
        disposed = results[0].split()
        assert disposed[1] == "True" and float(disposed[2]) < 10, (seed, results[0])
        walls += int(results[1].split()[1])
        for line in results[2:]:
            name, counts, first = (part.strip() for part in line[len("tally "):].split("|"))
            right, memory, wrong, other = map(int, counts.split())
            assert wrong == 0 and other == 0, (seed, name, counts, first)
            assert right > 0, (seed, name, counts)
            memory_errors += memory
        assert "unreleased buffer" not in out
    if WALL:
        assert walls > 0 and memory_errors > 0, (walls, memory_errors)
