"""Inference on pinned buffers: on a quendal-rb card of the simulated USB host
service, which maps them; the refusals of the other device kinds, and
arguments no overload takes."""

import os

import numpy as np
import pytest

import _nqruntime_testing as testing
import nqruntime as nq
from conftest import child_results, run_child, status_of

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


def test_pinned_requests_on_a_card_of_the_usb_service(models, card_service):
    # The card runs no program, so a request hands back what the device holds
    # at the output: the pinned output, filled with nines beforehand, must read
    # what the ordinary request reads. A pinned input written through numpy
    # reaches the device: as the next request's output it reads back from there.
    path = models("resident", target=4, options=("--float-input",))
    child = run_child(f"""
import numpy as np
import nqruntime as nq
core = nq.CoreId()
core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
config = nq.ModelConfig()
config.set_single_core_mode([core])
m = nq.Model({path!r}, config)
accelerator = nq.Accelerator("quendal-rb")
m.launch(accelerator)
x = (np.arange(48, dtype=np.float32) * 0.5 + 1).reshape(1, 4, 4, 3)
ordinary = np.full((1, 4, 4, 3), 3.0, np.float32)
m.infer([x], [ordinary])
a = accelerator.allocate_pinned_memory([1, 4, 4, 3], np.dtype(np.float32))
b = accelerator.allocate_pinned_memory([1, 4, 4, 3], np.dtype(np.float32))
np.asarray(a)[...] = x
np.asarray(b)[...] = 9.0
m.infer_pinned_memory([a], [b])
print("RESULT", np.array_equal(np.asarray(b), ordinary))
np.asarray(a)[...] = -1.0
m.infer_pinned_memory([b], [a])
print("RESULT", np.array_equal(np.asarray(a), x))
""", {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": card_service})
    assert child.returncode == 0, child.stderr
    assert child_results(child) == ["True", "True"]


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
