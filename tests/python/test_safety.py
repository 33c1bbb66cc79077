"""Inputs that must never crash the process. The rows run in order in a
child interpreter, each in a function of its own, its objects collected before
the next; a row passes when it caught the named exception (for
NqRuntimeError, the status named). A row that ends the child (a signal, an
abort, a hang) fails under its own name, and the rows after it run in a new
child."""

import json
import subprocess
import textwrap

import pytest

from conftest import run_child

# A row that runs longer than this ends its child with the threads' stacks on stderr.
ROW_SECONDS = 120

PRELUDE = """
import faulthandler, gc, json, sys, threading, traceback
import numpy as np
import nqruntime as nq
HWC = (1, 4, 4, 3)
def on_core0():
    config = nq.ModelConfig()
    core = nq.CoreId()
    core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
    config.set_single_core_mode([core])
    return config
def card(number=0):
    return nq.Accelerator("orvix-rb", number)
def launched(path):
    model = nq.Model(path)
    model.launch(card())
    return model
"""

ROW = """
def row_{index}():
{setup}
    try:
{body}
    except {error} as caught:
        if {status!r} and str(caught).split("\\n")[0] != {status!r} + " occurred.":
            return "raised " + str(caught)
        return "caught"
    return "nothing raised"
"""

RUNNER = """
for index in {indices!r}:
    faulthandler.dump_traceback_later({seconds}, exit=True)
    try:
        outcome = globals()[f"row_{{index}}"]()
    except BaseException:
        outcome = "failed\\n" + traceback.format_exc()
    faulthandler.cancel_dump_traceback_later()
    gc.collect()
    print("ROW", index, json.dumps(outcome), flush=True)
"""

X = "np.zeros(HWC, np.float32)"
ROWS = [
    # (name, setup, body, exception, status)
    ("wrong dtype", "m = launched(ECHO)", f"m.infer([np.zeros(HWC, np.float64)])", "TypeError", ""),
    ("wrong shape", "m = launched(ECHO)", "m.infer([np.zeros((1, 5, 4, 3), np.float32)])", "nq.NqRuntimeError",
     "Model_ShapeMismatched"),
    ("wrong out shape", "m = launched(ECHO)", f"m.infer([{X}], [np.zeros((1, 2), np.float32)])",
     "nq.NqRuntimeError", "Model_ShapeMismatched"),
    ("0-d array", "m = launched(ECHO)", "m.infer([np.zeros((), np.float32)])", "nq.NqRuntimeError",
     "Model_ShapeMismatched"),
    ("None in", "m = launched(ECHO)", "m.infer([None])", "TypeError", ""),
    ("None out", "m = launched(ECHO)", f"m.infer([{X}], [None])", "TypeError", ""),
    ("None cache size", "m = launched(ECHO)", f"m.infer([{X}], None)", "TypeError", ""),
    ("None param", "m = launched(ECHO)", f"m.infer([{X}], [{X}], [None])", "TypeError", ""),
    ("strided", "m = launched(ECHO)", "m.infer([np.zeros((1, 4, 8, 3), np.float32)[:, :, ::2]])", "ValueError", ""),
    ("transposed", "m = launched(ECHO)", "m.infer([np.zeros((1, 3, 4, 4), np.float32).transpose(0, 2, 3, 1)])",
     "ValueError", ""),
    ("strided out", "m = launched(ECHO)", f"m.infer([{X}], [np.zeros((1, 4, 4, 6), np.float32)[..., ::2]])",
     "ValueError", ""),
    ("broadcast", "m = launched(ECHO)", "m.infer([np.broadcast_to(np.zeros(3, np.float32), HWC)])", "ValueError",
     ""),
    ("misaligned", "m = launched(ECHO)",
     "m.infer([np.frombuffer(bytearray(4 * 48 + 1), np.float32, 48, 1).reshape(HWC)])", "ValueError", ""),
    ("never launched", "m = nq.Model(ECHO)", f"m.infer([{X}])", "nq.NqRuntimeError", "Model_NotLaunched"),
    ("disposed", "m = launched(ECHO)\nm.dispose()", f"m.infer([{X}])", "nq.NqRuntimeError", "Model_NotLaunched"),
    ("disposed while inferring", "m = launched(ECHO)\nacc = card(1)", """
    def keep_inferring(stop):
        while not stop.is_set():
            try:
                m.infer([np.ones(HWC, np.float32)])
            except nq.NqRuntimeError:
                pass
    for _ in range(50):
        stop = threading.Event()
        thread = threading.Thread(target=keep_inferring, args=(stop,))
        thread.start()
        m.dispose()
        m.launch(acc)
        stop.set()
        thread.join()
    m.dispose()
    m.infer([np.ones(HWC, np.float32)])""", "nq.NqRuntimeError", "Model_NotLaunched"),
    ("disposed while inferring on device data", "acc = card(1)\nm = nq.Model(RESIDENT, on_core0())\n"
     "m.launch(acc)", """
    def keep_inferring(data, stop):
        while not stop.is_set():
            try:
                m.infer_npu_data([data], [])
            except nq.NqRuntimeError:
                pass
    for _ in range(20):
        data = m.acquire_input_npu_data(list(HWC), 0, True)
        stop = threading.Event()
        thread = threading.Thread(target=keep_inferring, args=(data, stop))
        thread.start()
        m.dispose()
        m.launch(acc)
        stop.set()
        thread.join()
    m.dispose()
    m.infer_npu_data([data], [])""", "nq.NqRuntimeError", ""),
    ("launched from two threads", "m = nq.Model(ECHO)\nacc = card(1)", """
    def launch(errors):
        try:
            m.launch(acc)
        except nq.NqRuntimeError as caught:
            errors.append(str(caught).split("\\n")[0])
    for _ in range(20):
        errors = []
        threads = [threading.Thread(target=launch, args=(errors,)) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == ["Model_AlreadyLaunched occurred."], errors
        m.infer([np.ones(HWC, np.float32)])
        m.dispose()
    m.infer([np.ones(HWC, np.float32)])""", "nq.NqRuntimeError", "Model_NotLaunched"),
    ("accelerator deleted after launch", "m = nq.Model(ECHO)\nacc = card(0)\nm.launch(acc)\ndel acc\ngc.collect()",
     f"""
    [y] = m.infer([np.full(HWC, 3, np.float32)])
    assert (np.asarray(y) == 3).all()
    del m
    gc.collect()
    card(0)
    nq.Model(ECHO).infer([{X}])""", "nq.NqRuntimeError", "Model_NotLaunched"),
    ("handle outliving its model's name", "import weakref\nm = nq.Model(ECHO)\nh = m.get_model_variant_handle(0)\n"
     "alive = weakref.ref(m)\ndel m\ngc.collect()", """
    assert alive() is not None
    del h
    gc.collect()
    assert alive() is None
    nq.Model("missing.zft")""", "nq.NqRuntimeError", "Model_FailedToLoadZFT"),
    ("size raised by hand", "b = nq.Buffer()", "b.size = 1 << 20", "AttributeError", ""),
    ("set_buffer on Buffer()", "b = nq.Buffer()", "b.set_buffer(np.zeros(16, np.int8))", "ValueError", ""),
    ("set_buffer short", "m = launched(ECHO)\n[b] = m.acquire_input_buffer([])",
     "b.set_buffer(np.zeros(b.size // 2, np.int8))", "ValueError", ""),
    ("set_buffer released", "m = launched(ECHO)\nbs = m.acquire_input_buffer([])\nm.release_buffer(bs)\nm.dispose()",
     "bs[0].set_buffer(np.zeros(1 << 16, np.int8))", "ValueError", ""),
    ("set_buffer after dispose and del", "acc = card()\nm = nq.Model(ECHO)\nm.launch(acc)\n"
     "[b] = m.acquire_input_buffer([])\nm.dispose()\ndel m, acc\ngc.collect()",
     "b.set_buffer(np.ones(b.size, np.int8))", "nq.NqRuntimeError", "Model_NotLaunched"),
    ("set_buffer after a new launch", "acc = card()\nm = nq.Model(ECHO)\nm.launch(acc)\n"
     "[b] = m.acquire_output_buffer([])\nm.dispose()\nm.launch(acc)", "b.set_buffer(np.ones(b.size, np.int8))",
     "nq.NqRuntimeError", "Model_NotLaunched"),
    ("release_buffer after a new launch", "acc = card()\nm = nq.Model(ECHO)\nm.launch(acc)\n"
     "bs = m.acquire_input_buffer([])\nm.dispose()\nm.launch(acc)", "m.release_buffer(bs)", "nq.NqRuntimeError",
     "Model_NotLaunched"),
    ("core_ids after a setter", """
c = nq.ModelConfig()
i = nq.CoreId()
i.cluster, i.core = nq.Cluster.Cluster0, nq.Core.Core2
c.set_single_core_mode([i])
held = c.core_ids
c.set_multi_core_mode([nq.Cluster.Cluster1])
c.set_single_core_mode([i, i, i])""", """
    held[0].core = nq.Core.Core3
    assert held[0].core == nq.Core.Core3 and c.core_ids[0].core == nq.Core.Core2
    held[5]""", "IndexError", ""),
    ("index past the end", "m = launched(ECHO)\n[y] = m.infer([np.zeros(HWC, np.float32)])", "y[48]", "IndexError",
     ""),
    ("scale index past the end", "s = nq.Scale()\ns.scale_list = [1.0]", "s[1 << 20]", "IndexError", ""),
    ("start_tracing_events(None)", "", "nq.start_tracing_events(None)", "TypeError", ""),
    ("Buffer() to infer_buffer", "m = launched(ECHO)\nouts = m.acquire_output_buffer([])",
     "m.infer_buffer([nq.Buffer()], outs, [], 0)", "nq.NqRuntimeError", "Model_BufferSizeMismatched"),
    ("released Buffer to infer_buffer", "m = launched(ECHO)\nins = m.acquire_input_buffer([])\n"
     "outs = m.acquire_output_buffer([])\nm.release_buffer(outs)", "m.infer_buffer(ins, outs, [], 0)",
     "nq.NqRuntimeError", "Model_BufferSizeMismatched"),
    ("released Buffer to reposition_inputs", "m = launched(ECHO)\nins = m.acquire_input_buffer([])\n"
     "m.release_buffer(ins)", f"m.reposition_inputs([{X}], ins)", "nq.NqRuntimeError", "Model_BufferSizeMismatched"),
    ("released Buffer to reposition_outputs", "m = launched(ECHO)\nouts = m.acquire_output_buffer([])\n"
     "m.release_buffer(outs)", f"m.reposition_outputs(outs, [{X}])", "nq.NqRuntimeError",
     "Model_BufferSizeMismatched"),
    ("Buffers kept after del m and acc", "import weakref\nacc = card()\nm = nq.Model(ECHO)\n"
     "m.launch(acc)\n[b] = m.acquire_input_buffer([])\n[o] = m.acquire_output_buffer([])\n"
     "alive = weakref.ref(m)\ndel m, acc\ngc.collect()", """
    assert alive() is not None
    b.set_buffer(np.full(b.size, 7, np.int8))
    alive().infer_buffer([b], [o], [], 0)
    nq.Model("missing.zft")""", "nq.NqRuntimeError", "Model_FailedToLoadZFT"),
]

# Arrays the repositioning rows would have the runtime read or write past
# their end, per row and per position of the fault.
SHORT_ARRAYS = {
    "short": "np.zeros(47, {t})",
    "strided": "np.zeros((1, 4, 4, 6), {t})[..., ::2]",
    "misaligned": "np.frombuffer(bytearray(np.dtype({t}).itemsize * 48 + 1), {t}, 48, 1)",
}
REPOSITION_CALLS = {
    "reposition_inputs float32": ("ins", "m.reposition_inputs([{a}], ins)", "np.float32"),
    "reposition_inputs uint8": ("ins", "m.reposition_inputs([{a}], ins)", "np.uint8"),
    "reposition_outputs": ("outs", "m.reposition_outputs(outs, [{a}])", "np.float32"),
}
for call, (kind, body, dtype) in REPOSITION_CALLS.items():
    model = "ECHO_U8" if dtype == "np.uint8" else "ECHO"
    acquire = "acquire_input_buffer" if kind == "ins" else "acquire_output_buffer"
    for fault, array in SHORT_ARRAYS.items():
        if fault == "misaligned" and dtype == "np.uint8":
            continue
        ROWS.append((f"{call} {fault}", f"m = launched({model})\n{kind} = m.{acquire}([])",
                     body.format(a=array.format(t=dtype)), "ValueError", ""))


def indented(code, spaces):
    return textwrap.indent(textwrap.dedent(code).strip("\n"), " " * spaces)


def outcomes_of(indices, paths):
    """Runs the rows in one child; returns {index: outcome} for those that
    reported, and for the row that ended the child, how it ended."""
    code = PRELUDE + "".join(f"{name} = {path!r}\n" for name, path in paths.items())
    for index in indices:
        _, setup, body, error, status = ROWS[index]
        code += ROW.format(index=index, setup=indented(setup, 4), body=indented(body, 8), error=error,
                           status=status)
    code += RUNNER.format(indices=indices, seconds=ROW_SECONDS)
    try:
        child = run_child(code, timeout=ROW_SECONDS * len(indices) + 60)
        stdout, stderr, ending = child.stdout, child.stderr, f"exit {child.returncode}"
    except subprocess.TimeoutExpired as expired:
        text = [(t.decode(errors="replace") if isinstance(t, bytes) else t or "")
                for t in (expired.stdout, expired.stderr)]
        stdout, stderr, ending = text[0], text[1], "time-out"
    outcomes = {}
    for line in stdout.splitlines():
        if line.startswith("ROW "):
            _, index, outcome = line.split(" ", 2)
            outcomes[int(index)] = json.loads(outcome)
    ended = [index for index in indices if index not in outcomes]
    if ended:
        outcomes[ended[0]] = f"the child ended: {ending}\n{stdout[-3000:]}\n{stderr[-3000:]}"
    return outcomes


@pytest.fixture(scope="module")
def outcome_of(models):
    paths = {"ECHO": models("echo"), "ECHO_U8": models("echo-u8"), "RESIDENT": models("resident")}
    outcomes = {}

    def outcome(index):
        if index not in outcomes:
            outcomes.update(outcomes_of([i for i in range(index, len(ROWS)) if i not in outcomes], paths))
        return outcomes[index]

    return outcome


@pytest.mark.parametrize("index", range(len(ROWS)), ids=[row[0] for row in ROWS])
def test_row(outcome_of, index):
    outcome = outcome_of(index)
    if outcome != "caught":
        pytest.fail(outcome, pytrace=False)
