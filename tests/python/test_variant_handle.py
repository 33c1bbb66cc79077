"""ModelVariantHandle on the "variants" model of an emulated card: each
variant's own description and buffers, the manual road through a handle,
and the rules its buffers share with Model's."""

import gc
import weakref

import numpy as np
import pytest

import nqruntime as nq
from conftest import status_of

# Per variant: input shape with batch, buffer bytes per input and output.
VARIANTS = [(0, (1, 4, 4, 3), 1024), (1, (1, 4, 8, 3), 2048)]


@pytest.fixture(scope="module")
def model(models, accelerator):
    launched = nq.Model(models("variants"))
    launched.launch(accelerator)
    return launched


def ramp(shape):
    return (6.5 * np.arange(int(np.prod(shape))) - 150).astype(np.float32).reshape(shape)


@pytest.mark.parametrize("index, shape, size", VARIANTS)
def test_manual_road_through_a_handle(model, index, shape, size):
    handle = model.get_model_variant_handle(index)
    assert handle.get_variant_idx() == index
    [info] = handle.get_input_buffer_info()
    assert (info.original_shape(), info.size()) == (shape[1:], size)
    ins, outs = handle.acquire_input_buffer([]), handle.acquire_output_buffer([])
    assert [b.size for b in ins + outs] == [size, size]
    x = ramp(shape)
    [expected] = model.infer([x])
    handle.reposition_inputs(input=[x], input_buf=ins)
    model.infer_buffer(ins, outs, [list(shape)], 0)
    y = np.full(np.asarray(expected).shape, np.nan, np.float32)
    handle.reposition_outputs(outs, [y])
    assert np.array_equal(y, np.asarray(expected))
    assert handle.release_buffer(ins + outs) is None
    assert [b.size for b in ins + outs] == [0, 0]


def test_description_of_variant_0_is_the_models(model):
    handle = model.get_model_variant_handle(0)
    assert handle.get_model_input_shape() == model.get_model_input_shape()
    assert handle.get_model_output_shape() == model.get_model_output_shape()
    assert handle.get_model_input_data_type() == model.get_model_input_data_type()
    assert handle.get_model_output_data_type() == model.get_model_output_data_type()
    assert len(handle.get_input_scale()) == len(model.get_input_scale())
    assert len(handle.get_output_scale()) == len(model.get_output_scale())
    assert all(type(s) is tuple for s in handle.get_model_input_shape())


def test_npu_data_of_a_variant(model):
    handle = model.get_model_variant_handle(1)
    data = handle.acquire_input_npu_data(shape=[1, 4, 8, 3], idx=0, upload=False, dtype=nq.DataType.Float32)
    assert (data.shape(), data.dev_no()) == ([1, 4, 8, 3], -1)
    assert handle.acquire_output_npu_data([1, 4, 8, 3], 0, True, nq.DataType.Float32).dev_no() == 0
    assert status_of(handle.acquire_input_npu_data, [1, 4, 8, 3], 1, False, nq.DataType.Float32) \
        == "Model_ShapeMismatched"


@pytest.mark.parametrize("call, error", [
    (lambda h, i, o: h.reposition_inputs([np.zeros((1, 4, 4, 3), np.float32)], i), ValueError),
    (lambda h, i, o: h.reposition_outputs(o, [np.zeros((1, 4, 8, 6), np.float32)[..., ::2]]), ValueError),
    (lambda h, i, o: h.reposition_inputs([np.zeros((1, 4, 8, 3), np.float64)], i), TypeError),
    (lambda h, i, o: h.reposition_inputs([np.zeros((1, 4, 8, 3), np.uint8)], i), "Model_DtypeMismatched"),
    (lambda h, i, o: h.reposition_inputs([ramp((1, 4, 8, 3))] * 2, i), "Model_ShapeMismatched"),
    (lambda h, i, o: h.release_buffer([None]), TypeError),
], ids=["short for variant 1", "strided", "float64", "uint8", "two arrays", "None"])
def test_refusals(model, call, error):
    handle = model.get_model_variant_handle(1)
    ins, outs = handle.acquire_input_buffer([]), handle.acquire_output_buffer([])
    try:
        if isinstance(error, str):
            assert status_of(call, handle, ins, outs) == error
        else:
            with pytest.raises(error):
                call(handle, ins, outs)
    finally:
        model.release_buffer(ins + outs)


def test_no_constructor():
    with pytest.raises(TypeError, match="ModelVariantHandle: No constructor defined!$"):
        nq.ModelVariantHandle()


def test_model_not_launched(models):
    handle = nq.Model(models("variants")).get_model_variant_handle(1)
    assert handle.acquire_input_buffer([]) == []
    assert status_of(handle.release_buffer, []) == "Model_NotLaunched"


def test_buffers_and_handle_keep_the_model(models):
    accelerator = nq.Accelerator(1)
    launched = nq.Model(models("variants"))
    launched.launch(accelerator)
    alive = weakref.ref(launched)
    handle = launched.get_model_variant_handle(1)
    [buffer] = handle.acquire_input_buffer([])
    del launched, accelerator
    gc.collect()
    assert alive() is not None
    buffer.set_buffer(np.ones(buffer.size, np.int8))
    handle.reposition_inputs([ramp((1, 4, 8, 3))], [buffer])
    del handle
    gc.collect()
    assert alive() is not None
    handle = alive().get_model_variant_handle(0)
    handle.release_buffer([buffer])
    del buffer, handle
    gc.collect()
    assert alive() is None


def test_buffers_of_an_earlier_launch_are_refused(models, spare_accelerator):
    launched = nq.Model(models("variants"))
    launched.launch(spare_accelerator)
    handle = launched.get_model_variant_handle(1)
    ins = handle.acquire_input_buffer([])
    launched.dispose()
    launched.launch(spare_accelerator)
    assert status_of(handle.reposition_inputs, [ramp((1, 4, 8, 3))], ins) == "Model_NotLaunched"
    assert status_of(handle.release_buffer, ins) == "Model_NotLaunched"
    launched.dispose()
