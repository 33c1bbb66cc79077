"""Inference on pinned buffers: on a quendal-rb card of the simulated USB host
service, which maps them; the refusals of the other device kinds, and
arguments no overload takes."""

import os
import textwrap

import numpy as np
import pytest

import _nqruntime_testing as testing
import nqruntime as nq
from conftest import child_results, run_child, start_child, status_of

HWC = (1, 4, 4, 3)


def f32():
    return testing.pinned_float(np.zeros(HWC, np.float32))


def u8():
    return testing.pinned_uint8(np.zeros(HWC, np.uint8))


# Both overloads, as source text that a child on the USB service runs too.
REFUSED_CALLS = {
    "float32 returning": "m.infer_pinned_memory([f32()], [])",
    "float32 in place": "m.infer_pinned_memory([f32()], [f32()], 0)",
    "uint8 in place": "m.infer_pinned_memory(inputs=[u8()], outputs=[f32()], cache_size=0)",
    "uint8 returning": "m.infer_pinned_memory([u8()], [])",
    "no inputs": "m.infer_pinned_memory([], [])",
}


@pytest.fixture(scope="module")
def echo(models):
    model = nq.Model(models("echo"))
    model.launch(nq.Accelerator())
    return model


@pytest.mark.parametrize("source", REFUSED_CALLS.values(), ids=REFUSED_CALLS.keys())
def test_orvix_rb_does_not_map_pinned_memory(echo, source):
    assert status_of(eval, source, globals(), {"m": echo}) == "Model_IsNotSupportedHardware"


def test_usb_kinds_do_not_map_pinned_memory(models, usb_service):
    # The resident model takes its buffers in place, so only the device kind refuses them.
    kinds = {"quendal-ra-usb": models("resident", target=2), "quendal-rb-usb": models("resident", target=7)}
    child = run_child(f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import nqruntime as nq
from test_pinned_infer import REFUSED_CALLS, f32, u8
for kind, path in {kinds!r}.items():
    m = nq.Model(path)
    m.launch(nq.Accelerator(kind))
    for name, source in REFUSED_CALLS.items():
        try:
            eval(source)
            print("RESULT", kind, name, "no error")
        except nq.NqRuntimeError as error:
            print("RESULT", kind, name, str(error).split("\\n")[0])
""", {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": usb_service})
    assert child.returncode == 0, child.stderr
    assert child_results(child) == [f"{kind} {name} Model_IsNotSupportedHardware occurred."
                                    for kind in kinds for name in REFUSED_CALLS]


# A child's opening on the card of the USB service: the resident model with
# float input, launched on Core0; `pinned(values)` allocates a float buffer of
# its input's shape holding `values`.
LAUNCH_ON_CARD = """
import numpy as np
import nqruntime as nq
core = nq.CoreId()
core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
config = nq.ModelConfig()
config.set_single_core_mode([core])
m = nq.Model({path!r}, config)
accelerator = nq.Accelerator("quendal-rb")
m.launch(accelerator)
def pinned(values):
    buffer = accelerator.allocate_pinned_memory([1, 4, 4, 3], np.dtype(np.float32))
    np.asarray(buffer)[...] = values
    return buffer
"""


def on_card(models, prefix, source):
    """Starts a child that runs `source` after LAUNCH_ON_CARD on the card of the service on `prefix`."""
    path = models("resident", target=4, options=("--float-input",))
    return start_child(LAUNCH_ON_CARD.format(path=path) + textwrap.dedent(source),
                       {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": prefix})


def results_of(child):
    """The RESULT lines of a child started by on_card, once it has ended well."""
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    return [line[len("RESULT "):] for line in out.splitlines() if line.startswith("RESULT ")]


def test_pinned_requests_on_a_card_of_the_usb_service(models, card_service):
    # The card runs no program, so a request hands back what the device holds
    # at the output: the pinned output, filled with nines beforehand, must read
    # what the ordinary request reads. A pinned input written through numpy
    # reaches the device: as the next request's output it reads back from there.
    child = on_card(models, card_service, """
    x = (np.arange(48, dtype=np.float32) * 0.5 + 1).reshape(1, 4, 4, 3)
    ordinary = np.full((1, 4, 4, 3), 3.0, np.float32)
    m.infer([x], [ordinary])
    a, b = pinned(x), pinned(9.0)
    m.infer_pinned_memory([a], [b])
    print("RESULT", np.array_equal(np.asarray(b), ordinary))
    np.asarray(a)[...] = -1.0
    m.infer_pinned_memory([b], [a])
    print("RESULT", np.array_equal(np.asarray(a), x))
    """)
    assert results_of(child) == ["True", "True"]


# What the card test does once, round after round on values of its own and new
# pinned buffers, each request but the last twice in a row on other values (the
# second run finds the core's IMEM loaded, unless another client ran in
# between). On a card that runs no program an ordinary output reads the zeros
# of untouched memory and the last request hands back the pinned input; under
# the resident program each output is its input + 1.
ROUNDS = 80
ROUND_SOURCE = """
import os, time
# Both processes launched before either starts (a lone one gives up).
open(os.path.join({barrier!r}, "{child}"), "w").close()
deadline = time.monotonic() + 60
while len(os.listdir({barrier!r})) < 2:
    assert time.monotonic() < deadline, "the other process did not start"
    time.sleep(0.001)
added = {added}
wrong = []
for r in range({rounds}):
    inputs = [(np.arange(48, dtype=np.float32) * 0.5 + 1 + r + 1000 * {child} + k / 4).reshape(1, 4, 4, 3)
              for k in range(2)]
    expected = [x + added if added else np.zeros_like(x) for x in inputs]
    outputs = [np.full((1, 4, 4, 3), 3.0, np.float32) for _ in inputs]
    for x, output in zip(inputs, outputs):
        m.infer([x], [output])
    a, b = pinned(inputs[0]), pinned(9.0)
    for x in inputs:
        np.asarray(a)[...] = x
        m.infer_pinned_memory([a], [b])
        outputs.append(np.asarray(b).copy())
    np.asarray(a)[...] = -1.0
    m.infer_pinned_memory([b], [a])
    if not (all(np.array_equal(output, want) for output, want in zip(outputs, expected * 2))
            and np.array_equal(np.asarray(a), inputs[1] + 2 * added)):
        wrong.append((r, [output.ravel()[0].item() for output in outputs], np.asarray(a).ravel()[0].item()))
print("RESULT", len(wrong), "wrong, first:", wrong[:2])
"""


@pytest.mark.parametrize("program", [False, True], ids=["no program", "resident program"])
def test_two_processes_on_one_card(models, request, tmp_path, program):
    # Each process gets memory of its own from the service and reloads the
    # core's IMEM after the other's runs: neither sees the other's values.
    prefix = request.getfixturevalue("resident_card_service" if program else "card_service")
    children = [on_card(models, prefix, ROUND_SOURCE.format(added=int(program), rounds=ROUNDS, child=k,
                                                            barrier=str(tmp_path)))
                for k in range(2)]
    assert [results_of(child) for child in children] == [["0 wrong, first: []"]] * 2


def test_a_new_client_reads_nothing_an_earlier_one_left(models, card_service):
    # The card runs no program, so an output reads what the device holds. The
    # first client leaves sevens in its pinned buffers and gives all its memory
    # back; the second one gets the same memory and must read zeros there, as
    # memory a kernel driver hands out.
    first = on_card(models, card_service, """
    a, b = pinned(7.0), pinned(7.0)
    m.infer_pinned_memory([b], [a])
    np.asarray(a)[...] = 7.0
    m.infer_pinned_memory([a], [b])
    print("RESULT", np.asarray(b).min())
    del a, b
    m.dispose()
    """)
    assert results_of(first) == ["7.0"]
    second = on_card(models, card_service, """
    x = (np.arange(48, dtype=np.float32) + 1).reshape(1, 4, 4, 3)
    ordinary = np.full((1, 4, 4, 3), 3.0, np.float32)
    m.infer([x], [ordinary])
    a, b = pinned(x), pinned(9.0)
    m.infer_pinned_memory([a], [b])
    print("RESULT", np.count_nonzero(ordinary), np.count_nonzero(np.asarray(b)))
    """)
    assert results_of(second) == ["0 0"]


def test_not_launched(models):
    assert status_of(nq.Model(models("echo")).infer_pinned_memory, [f32()], []) == "Model_NotLaunched"


@pytest.mark.parametrize("call", [
    lambda m: m.infer_pinned_memory([f32()], [], -1),
    lambda m: m.infer_pinned_memory([f32()], [], 1 << 32),
    lambda m: m.infer_pinned_memory([f32()], [], 1.0),
    lambda m: m.infer_pinned_memory([u8()], [u8()]),
    lambda m: m.infer_pinned_memory([f32(), u8()], []),
    lambda m: m.infer_pinned_memory([f32()], [f32(), u8()]),
    lambda m: m.infer_pinned_memory([np.zeros(HWC, np.float32)], []),
    lambda m: m.infer_pinned_memory([None], []),
], ids=["negative cache size", "cache size 2**32", "float cache size", "uint8 outputs", "mixed inputs",
        "mixed outputs", "numpy inputs", "None"])
def test_arguments_no_overload_takes(echo, call):
    with pytest.raises(TypeError):
        call(echo)
