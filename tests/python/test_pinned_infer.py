"""Inference on pinned buffers. No device here maps pinned memory, so the
rows are the refusals: the device kinds, and arguments no overload takes."""

import numpy as np
import pytest

import _nqruntime_testing as testing
import nqruntime as nq
from conftest import status_of

HWC = (1, 4, 4, 3)


@pytest.fixture(scope="module")
def echo(models):
    model = nq.Model(models("echo"))
    model.launch(nq.Accelerator())
    return model


def f32():
    return testing.pinned_float(np.zeros(HWC, np.float32))


def u8():
    return testing.pinned_uint8(np.zeros(HWC, np.uint8))


@pytest.mark.parametrize("call", [
    lambda m: m.infer_pinned_memory([f32()], []),
    lambda m: m.infer_pinned_memory([f32()], [f32()], 0),
    lambda m: m.infer_pinned_memory(inputs=[u8()], outputs=[f32()], cache_size=0),
    lambda m: m.infer_pinned_memory([u8()], []),
    lambda m: m.infer_pinned_memory([], []),
], ids=["float32 returning", "float32 in place", "uint8 in place", "uint8 returning", "no inputs"])
def test_orvix_rb_does_not_map_pinned_memory(echo, call):
    assert status_of(call, echo) == "Model_IsNotSupportedHardware"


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

