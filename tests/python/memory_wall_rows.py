"""The calls of the memory-wall table, run in a child interpreter that
preloads the heap wall (NQ_HEAP_WALL): `python -c 'import memory_wall_rows;
memory_wall_rows.main()' ROW TRACING SETTINGS`. For each k from 1 to the
call's counted allocations and a margin, the wall lets k - 1 allocations of
every thread through and refuses the rest until the call returns; the call
must give its right result or raise MemoryError, and once the wall is lifted
the same call on the same objects must be right and every object let go
within a bound. Without the wall (the sanitizers' trees) each call runs once.
The child prints "AT k" before each point, "PROBLEM ..." for each problem and
"RESULT allocations points failures problems" at the end."""

import ctypes
import faulthandler
import gc
import json
import os
import sys
import types

import numpy as np

import nqruntime as nq

HWC = (1, 4, 4, 3)
# Seconds a point (the call, the check after it and the release of its objects) may take.
POINT_BOUND = 30
FAILED = "failed for want of memory"


class Wall:
    """The heap wall of this process, or nothing where it is not preloaded."""

    def __init__(self, walled):
        self.walled = walled
        if walled:
            lib = ctypes.CDLL(None)
            self.raise_wall, self.lift, self.requests = (
                lib.nq_heap_wall_raise, lib.nq_heap_wall_lift, lib.nq_heap_wall_requests)
            self.raise_wall.argtypes, self.raise_wall.restype = [ctypes.c_size_t], None
            self.lift.argtypes, self.lift.restype = [], None
            self.requests.argtypes, self.requests.restype = [], ctypes.c_size_t
        else:
            self.raise_wall = self.lift = lambda *passed: None
            self.requests = lambda: 0


def ramp():
    return ((6.5 * np.arange(48) - 150) % 200 - 100).astype(np.float32).reshape(HWC)


def echoed(x):
    """What the echo model gives back for float input: the int8 the card holds."""
    return np.clip(np.floor(x + 0.5), -128, 127).astype(np.float32)


def on_core0():
    config = nq.ModelConfig()
    core = nq.CoreId()
    core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
    config.set_single_core_mode([core])
    return config


class World:
    """What a row's calls go to, opened once for all of its points."""

    def __init__(self, place, paths, directory):
        self.place, self.paths, self.directory = place, paths, directory
        self.accelerator = self.model = None
        if place in ("bare", "usb bare"):
            return
        self.accelerator = nq.Accelerator("quendal-rb") if place == "usb" else nq.Accelerator()
        if place == "opened":
            return
        preset = {"echo": "echo", "slow": "echo", "resident": "resident", "kv": "kvcache", "usb": "pinned"}[place]
        config = nq.ModelConfig() if preset in ("echo", "kvcache") else on_core0()
        config.set_async_pipeline_enabled(place == "slow")
        self.model = nq.Model(paths[preset], config)
        self.model.launch(self.accelerator)
        if place == "kv":
            infos = self.model.get_cache_infos()
            self.caches_a = [pattern(i.size, 1 + n) for n, i in enumerate(infos)]
            self.caches_b = [pattern(i.size, 9 + n) for n, i in enumerate(infos)]
            self.model.load_cache_memory(self.caches_b, 0)
            self.directory_b = os.path.join(directory, "caches_b")
            self.model.dump_cache_memory(self.directory_b, 0)

    def leftover(self):
        """What a point broke of the world's model, or an empty text: a
        request on it must still be right."""
        if self.place not in ("echo", "resident"):
            return ""
        x = ramp()
        try:
            [y] = self.model.infer([x])
        except Exception as error:  # noqa: BLE001 - any failure is the finding
            return f"the next request: {type(error).__name__} {error}"
        want = echoed(x) if self.place == "echo" else x + 1
        return "" if self.place == "resident" or np.array_equal(np.asarray(y), want) else "the next request is wrong"

    def close(self):
        if self.model is not None:
            self.model.dispose()
        self.model = self.accelerator = None


def pattern(size, seed):
    return ((np.arange(size) * 7 + seed) % 256 - 128).astype(np.int8)


def caches(w):
    dumped = w.model.dump_cache_memory(0)
    if all(np.array_equal(a, b) for a, b in zip(dumped, w.caches_a)):
        return "A"
    if all(np.array_equal(a, b) for a, b in zip(dumped, w.caches_b)):
        return "B"
    return " ".join(str(int(a.astype(np.int64).sum())) for a in dumped)


def request_result(w, model, x=None):
    x = ramp() if x is None else x
    [y] = model.infer([x])
    return "right" if np.array_equal(np.asarray(y), echoed(x)) else "wrong"


def listed(p, w):
    return "right" if p.names and p.numbers else "empty"


# ---- rows: (place, prepare, call, result, retry, expected) ----
# prepare(p, w) runs before the wall, call(p, w) behind it; a call returns
# False when it failed without an exception (an empty result), else None.
# result(p, w) reads what the call made once the wall is lifted; retry(p, w)
# stands for the call where a failed call spends its object.

def scan(device):
    def call(p, w):
        p.names = nq.get_available_devices()
        p.numbers = nq.get_available_device_numbers(device)
        return bool(p.names and p.numbers)
    return call


def accelerator_opened(name):
    def call(p, w):
        p.accelerator = nq.Accelerator(name) if name else nq.Accelerator()
    return call


def data(w, upload, values=None):
    d = w.model.acquire_input_npu_data(list(HWC), 0, upload, np.float32)
    if values is not None:
        np.asarray(d)[...] = values
    return d


def filled(w, on_device):
    d = data(w, False, ramp())
    if on_device:
        d.launch(w.accelerator)
    return d


def device_output(p, w):
    """The output of a request on data in device memory, left there; what a
    host copy of it reads, for the check."""
    p.input = data(w, True)
    p.input.copy_from(filled(w, False))
    [p.output] = w.model.infer_npu_data([p.input], [])
    reference = w.model.acquire_output_npu_data(p.output.shape(), 0, False, np.float32)
    reference.copy_from(p.output)
    p.want = np.asarray(reference).copy()


def host_values(d):
    if d.dev_no() >= 0:
        d.cpu()
    return np.asarray(d).copy()


def copy_row(to_device, from_device):
    def prepare(p, w):
        p.source = filled(w, from_device)
        p.target = data(w, to_device)
    return ("resident", prepare, lambda p, w: p.target.copy_from(p.source),
            lambda p, w: f"{p.target.dev_no()} {host_values(p.target).tobytes().hex()}", None, None)


def buffers_pair(p, w):
    p.ins, p.outs = w.model.acquire_input_buffer([]), w.model.acquire_output_buffer([])


def through_buffers(p, w):
    w.model.infer_buffer(p.ins, p.outs, [], 0)
    y = np.zeros(HWC, np.float32)
    w.model.reposition_outputs(p.outs, [y])
    return "right" if np.array_equal(y, echoed(ramp())) else "wrong"


def release_buffers(p, w):
    for name in ("ins", "outs", "buffers"):
        taken = getattr(p, name, None)
        if taken:
            w.model.release_buffer(taken)
            setattr(p, name, None)


def submit(p, w):
    p.x = ramp()
    p.future = w.model.infer_async([p.x])


def outputs_result(p, w):
    try:
        [y] = p.future.get()
    except MemoryError:
        return FAILED
    return "right" if np.array_equal(np.asarray(y), echoed(p.x)) else "wrong"


def get_again(p, w):
    """A second get() on the future whose first one failed: its result or,
    where it refuses as spent or its request met the wall, a new request's."""
    try:
        p.outputs = p.future.get()
        return
    except MemoryError:
        # The request itself met the wall: its result is that failure.
        pass
    except nq.NqRuntimeError as error:
        if "Future_NotValid" not in str(error):
            raise
    submit(p, w)
    p.outputs = p.future.get()


def drop(p, *names):
    for name in names:
        delattr(p, name)


def pinned(w):
    return w.accelerator.allocate_pinned_memory(list(HWC), np.dtype(np.float32))


def pinned_pair(p, w):
    p.a, p.b = pinned(w), pinned(w)


def pinned_request(p, w):
    w.model.infer_pinned_memory([p.a], [p.b])
    return "right" if np.array_equal(np.asarray(p.b), np.asarray(p.a) + 1) else "wrong"


def write_pinned(p, w):
    np.asarray(p.a)[...] = ramp()


def written_and_run(p, w):
    if not np.array_equal(np.asarray(p.a), ramp()):
        return "the write was lost"
    return pinned_request(p, w)


ROWS = {
    # Devices and accelerators.
    "device scan on the card": ("bare", None, scan("orvix-rb"), listed, None, "right"),
    "accelerator opened on the card": ("bare", None, accelerator_opened(None),
                                       lambda p, w: p.accelerator.get_device_name(), None, "orvix-rb"),
    "device scan on the USB service": ("usb bare", None, scan("quendal-rb-usb"),
                                       lambda p, w: " ".join(p.names) + f" {len(p.numbers)}", None, None),
    "accelerator opened on a USB device": ("usb bare", None, accelerator_opened("quendal-rb-usb"),
                                           lambda p, w: p.accelerator.get_device_name(), None, "quendal-rb-usb"),
    # Models.
    "model creation": ("bare", None, lambda p, w: setattr(p, "model", nq.Model(w.paths["echo"])),
                       lambda p, w: str(p.model.get_num_model_variants()), None, "1"),
    "launch": ("opened", lambda p, w: setattr(p, "model", nq.Model(w.paths["echo"])),
               lambda p, w: p.model.launch(w.accelerator), lambda p, w: request_result(w, p.model), None, "right"),
    "dispose": ("opened", lambda p, w: (setattr(p, "model", nq.Model(w.paths["echo"])), p.model.launch(w.accelerator)),
                lambda p, w: p.model.dispose(),
                lambda p, w: (p.model.launch(w.accelerator), request_result(w, p.model), p.model.dispose())[1],
                None, "right"),
    "model summary": ("bare", None, lambda p, w: bool(setattr(p, "text", nq.get_model_summary(w.paths["echo"]))
                                                     or p.text),
                      lambda p, w: p.text, None, None),
    # Requests.
    "infer": ("echo", None, lambda p, w: setattr(p, "y", w.model.infer([ramp()])),
              lambda p, w: "right" if np.array_equal(np.asarray(p.y[0]), echoed(ramp())) else "wrong", None, "right"),
    "infer into arrays": ("echo", lambda p, w: setattr(p, "y", np.full(HWC, np.nan, np.float32)),
                          lambda p, w: w.model.infer([ramp()], [p.y]),
                          lambda p, w: "right" if np.array_equal(p.y, echoed(ramp())) else "wrong", None, "right"),
    "infer_buffer": ("echo", lambda p, w: (buffers_pair(p, w), w.model.reposition_inputs([ramp()], p.ins)),
                     lambda p, w: w.model.infer_buffer(p.ins, p.outs, [], 0),
                     lambda p, w: through_buffers(p, w), None, "right"),
    # The card runs no program: an output in host memory reads what the
    # model's output area holds, the same at every point; one in device
    # memory reads what its fresh block held before.
    "infer_npu_data in host memory": ("resident", lambda p, w: setattr(p, "input", filled(w, False)),
                                      lambda p, w: setattr(p, "y", w.model.infer_npu_data([p.input], [])),
                                      lambda p, w: f"{p.y[0].dev_no()} {host_values(p.y[0]).tobytes().hex()}",
                                      None, None),
    "infer_npu_data in device memory": ("resident", lambda p, w: setattr(p, "input", filled(w, True)),
                                        lambda p, w: setattr(p, "y", w.model.infer_npu_data([p.input], [])),
                                        lambda p, w: f"{p.y[0].dev_no()} {p.y[0].shape()} {host_values(p.y[0]).shape}",
                                        None, None),
    # Buffers.
    "buffer acquire": ("echo", None, lambda p, w: bool(setattr(p, "buffers", w.model.acquire_input_buffer([]))
                                                       or p.buffers),
                       lambda p, w: " ".join(str(b.size) for b in p.buffers), None, None),
    "input repositioning": ("echo", buffers_pair, lambda p, w: w.model.reposition_inputs([ramp()], p.ins),
                            through_buffers, None, "right"),
    "output repositioning": ("echo", lambda p, w: (buffers_pair(p, w), w.model.reposition_inputs([ramp()], p.ins),
                                                   w.model.infer_buffer(p.ins, p.outs, [], 0),
                                                   setattr(p, "y", np.zeros(HWC, np.float32))),
                             lambda p, w: w.model.reposition_outputs(p.outs, [p.y]),
                             lambda p, w: "right" if np.array_equal(p.y, echoed(ramp())) else "wrong", None, "right"),
    "buffer release": ("echo", lambda p, w: setattr(p, "buffers", w.model.acquire_input_buffer([])),
                       lambda p, w: (w.model.release_buffer(p.buffers), setattr(p, "buffers", None))[0],
                       lambda p, w: "released", None, "released"),
    # Device-resident data.
    "NPUData acquired in host memory": ("resident", None, lambda p, w: setattr(p, "d", data(w, False)),
                                        lambda p, w: f"{p.d.dev_no()} {p.d.shape()}", None, "-1 [1, 4, 4, 3]"),
    "NPUData acquired in device memory": ("resident", None, lambda p, w: setattr(p, "d", data(w, True)),
                                          lambda p, w: f"{p.d.dev_no()} {p.d.shape()}", None, "0 [1, 4, 4, 3]"),
    "NPUData export and write": ("resident", lambda p, w: setattr(p, "d", data(w, False)),
                                 lambda p, w: np.asarray(p.d).__setitem__(Ellipsis, 7.0),
                                 lambda p, w: "right" if (np.asarray(p.d) == 7.0).all() else "the write was lost",
                                 None, "right"),
    "NPUData launch": ("resident", lambda p, w: setattr(p, "d", filled(w, False)),
                       lambda p, w: p.d.launch(w.accelerator),
                       lambda p, w: f"{p.d.dev_no()} {host_values(p.d).tobytes().hex()}", None, None),
    "NPUData cpu": ("resident", device_output, lambda p, w: p.output.cpu(),
                    lambda p, w: "right" if p.output.dev_no() == -1 and np.array_equal(np.asarray(p.output), p.want)
                    else "wrong", None, "right"),
    "copy_from host to host": copy_row(False, False),
    "copy_from device to host": copy_row(False, True),
    "copy_from host to device": copy_row(True, False),
    "copy_from device to device": copy_row(True, True),
    "NPUData release after a request": ("resident", device_output,
                                        lambda p, w: drop(p, "input", "output"),
                                        lambda p, w: "released", None, "released"),
    # KV caches.
    "KV dump to arrays": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                          lambda p, w: setattr(p, "dumped", w.model.dump_cache_memory(0)),
                          lambda p, w: "A" if all(np.array_equal(a, b) for a, b in zip(p.dumped, w.caches_a))
                          else "wrong", None, "A"),
    "KV dump to a directory": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                               lambda p, w: w.model.dump_cache_memory(os.path.join(w.directory, "caches"), 0),
                               lambda p, w: " ".join(sorted(open(os.path.join(w.directory, "caches", f), "rb").read()
                                                            .hex()[:64] for f in os.listdir(
                                                                os.path.join(w.directory, "caches")))),
                               None, None),
    "KV load from arrays": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                            lambda p, w: w.model.load_cache_memory(w.caches_b, 0), lambda p, w: caches(w), None, "B"),
    "KV load from a directory": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                                 lambda p, w: w.model.load_cache_memory(w.directory_b, 0),
                                 lambda p, w: caches(w), None, "B"),
    "KV reset": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                 lambda p, w: w.model.reset_fixed_tail_cache_memory(0), lambda p, w: caches(w), None, None),
    "KV tail move": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                     lambda p, w: setattr(p, "size", w.model.move_cache_tail(0, 40, 128)),
                     lambda p, w: f"{p.size} {caches(w)}", None, None),
    "KV tail filter": ("kv", lambda p, w: w.model.load_cache_memory(w.caches_a, 0),
                       lambda p, w: setattr(p, "size", w.model.filter_cache_tail(100, 4, [True, False, True, True])),
                       lambda p, w: f"{p.size} {caches(w)}", None, None),
    # Futures: waits past the first slice of 100 ms, and a drop.
    "future get": ("slow", submit,
                   lambda p, w: setattr(p, "outputs", p.future.get()),
                   lambda p, w: "right" if np.array_equal(np.asarray(p.outputs[0]), echoed(p.x)) else "wrong",
                   get_again, "right"),
    "future wait_for": ("slow", submit, lambda p, w: p.future.wait_for(5000) or False, outputs_result,
                        lambda p, w: (submit(p, w), p.future.wait_for(5000) or False)[1], "right"),
    "future drop": ("slow", submit, lambda p, w: drop(p, "future"), lambda p, w: "dropped", None, "dropped"),
    # Pinned buffers of the service's card.
    "pinned allocation": ("usb", lambda p, w: setattr(p, "b", pinned(w)),
                          lambda p, w: setattr(p, "a", pinned(w)),
                          lambda p, w: (write_pinned(p, w), pinned_request(p, w))[1], None, "right"),
    "pinned export and write": ("usb", pinned_pair, write_pinned, written_and_run, None, "right"),
    "infer_pinned_memory": ("usb", lambda p, w: (pinned_pair(p, w), write_pinned(p, w)),
                            lambda p, w: w.model.infer_pinned_memory([p.a], [p.b]),
                            lambda p, w: "right" if np.array_equal(np.asarray(p.b), ramp() + 1) else "wrong",
                            None, "right"),
}


# Releases: they take no memory, so they never fail.
RELEASES = {"buffer release", "NPUData release after a request", "future drop"}
# Exports: the view takes no memory of the runtime's; numpy's own array may
# find none, or find it without asking (it keeps some at hand).
EXPORTS = {"NPUData export and write", "pinned export and write"}


def sweep(name, wall, world, report):
    """Every point of one row; returns (points, failures)."""
    place, prepare, call, result, retry, expected = ROWS[name]
    right, points, failures = None, 0, 0

    def point(k, passed):
        nonlocal right, points, failures
        print("AT", k, flush=True)
        faulthandler.dump_traceback_later(POINT_BOUND, exit=True)
        p = types.SimpleNamespace()
        if prepare is not None:
            prepare(p, world)
        error, ok = None, None
        wall.raise_wall(passed)
        try:
            ok = call(p, world) is not False
        except BaseException as caught:  # noqa: BLE001 - sorted below
            error = (type(caught).__name__, str(caught).split("\n")[0])
        finally:
            wall.lift()
        counted = wall.requests()
        got = None
        if error is None and ok:
            got = result(p, world)
        elif error is not None and error[0] != "MemoryError":
            report(k, f"{error[0]}: {error[1]}")
        elif k == 0:
            report(k, f"unwalled: {error}")
        if k > 0 and (error is not None and error[0] == "MemoryError" or ok is False or got == FAILED):
            failures += 1
            if name in RELEASES:
                report(k, "a release failed for want of memory")
            try:
                got = result(p, world) if (retry or call)(p, world) is not False else "empty again"
            except BaseException as caught:  # noqa: BLE001 - the finding
                got = f"the call again: {type(caught).__name__}: {str(caught).splitlines()[:1]}"
        if k == 0:
            right = got
            if expected is not None and got != expected:
                report(k, f"unwalled: {got!r:.300}")
        elif got is not None and got != right:
            report(k, f"after the lift: {got!r:.300} instead of {right!r:.300}")
        release_buffers(p, world)
        del p
        points += 1
        left = world.leftover()
        if left:
            report(k, left)
        faulthandler.cancel_dump_traceback_later()
        return counted

    count = point(0, (1 << 64) - 1)
    if wall.walled:
        for k in range(1, count + count // 4 + 17):
            point(k, k - 1)
            if k % 64 == 0:
                gc.collect()
    return count, points, failures


def main():
    name, tracing, settings = sys.argv[1], sys.argv[2] == "tracing", json.loads(sys.argv[3])
    wall = Wall(settings["walled"])
    problems = []

    def report(k, what):
        problems.append(what)
        print(f"PROBLEM {name}{', tracing' if tracing else ''}, k = {k}: {what}", flush=True)

    trace = os.path.join(settings["directory"], "trace.json")
    if tracing:
        assert nq.start_tracing_events(trace)
    # This thread's first C++ exception needs memory of its own: it comes here, before any wall.
    try:
        nq.FutureFloat().get()
    except nq.NqRuntimeError:
        pass
    world = World(ROWS[name][0], settings["paths"], settings["directory"])
    gc.disable()
    count, points, failures = sweep(name, wall, world, report)
    gc.enable()
    world.close()
    if tracing:
        nq.stop_tracing_events()
        with open(trace) as written:
            text = written.read()
        if not (text.startswith("[") and text.endswith("]\n")):
            report(-1, "the trace file is not a whole array")
    # A call that allocates and is no release must meet the wall somewhere;
    # with tracing, a call may allocate for its trace events alone.
    if wall.walled and failures == 0 and count > 0 and name not in RELEASES | EXPORTS and not tracing:
        report(-1, "no point ran out of memory")
    print("RESULT", count, points, failures, len(problems), flush=True)
