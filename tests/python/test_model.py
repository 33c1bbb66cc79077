"""Model lifecycle, description and host buffers on an emulated card."""

import gc
import weakref

import numpy as np
import pytest

import nqruntime as nq
from conftest import status_of


@pytest.fixture
def minimal(models):
    return nq.Model(models("minimal"))


@pytest.fixture
def launched(minimal):
    accelerator = nq.Accelerator()
    minimal.launch(accelerator)
    yield minimal
    minimal.dispose()


def raises_status(status, call, *args):
    assert status_of(call, *args) == status


def test_creation_failures_leave_no_model(tmp_path):
    raises_status("Model_FailedToLoadZFT", nq.Model, str(tmp_path / "missing.zft"))
    garbage = tmp_path / "garbage.zft"
    garbage.write_bytes(b"not a model")
    with pytest.raises(nq.NqRuntimeError):
        nq.Model(str(garbage))
    for bad in ((None,), (1,), ("x", 5)):
        with pytest.raises(TypeError):
            nq.Model(*bad)


@pytest.mark.parametrize("call", [
    lambda path: nq.Model(path), lambda path: nq.Model(path, nq.ModelConfig()), nq.get_model_summary,
    nq.start_tracing_events,
], ids=["Model", "Model with a configuration", "get_model_summary", "start_tracing_events"])
def test_a_path_holding_a_nul_is_refused(models, tmp_path, call):
    # Cut short at the NUL, each path would name a file the call can use.
    path = models("minimal") if call is not nq.start_tracing_events else str(tmp_path / "trace.json")
    with pytest.raises(ValueError, match="embedded null byte"):
        call(path + "\0.zft")
    assert not (tmp_path / "trace.json").exists()


def test_lifecycle(models):
    model = nq.Model(models("minimal"), nq.ModelConfig())
    assert model.dispose() is None
    raises_status("Model_NotLaunched", model.release_buffer, [])
    assert model.acquire_input_buffer([]) == []
    accelerator = nq.Accelerator()
    model.launch(accelerator)
    raises_status("Model_AlreadyLaunched", model.launch, accelerator)
    model.dispose()
    model.launch(accelerator)
    model.dispose()


def test_description(minimal, models):
    assert minimal.get_num_model_variants() == 1
    assert minimal.get_model_path() == models("minimal")
    assert minimal.get_device_names() == ["orvix-rb"]
    assert minimal.get_identifier() > 0
    assert minimal.get_core_mode() == nq.CoreMode.Single
    assert minimal.get_cache_infos() == []
    assert minimal.get_model_input_data_type() == nq.DataType.Float32
    assert minimal.get_model_output_data_type() == nq.DataType.Float32
    shapes = minimal.get_model_input_shape()
    assert shapes == minimal.get_model_output_shape()
    assert len(shapes) == 1 and isinstance(shapes[0], tuple) and shapes[0][-3:] == (4, 4, 3)
    [info] = minimal.get_input_buffer_info()
    assert info.shape() == (4, 4, 64) and info.original_shape() == (4, 4, 3)
    info.height = 99
    assert minimal.get_input_buffer_info()[0].height == 4
    [scale] = minimal.get_input_scale()
    assert len(minimal.get_output_scale()) == 1 and isinstance(scale, nq.Scale)


def test_targets_and_variant_handles(minimal):
    [target] = minimal.target_cores
    assert (target.cluster, target.core) == (nq.Cluster.Cluster0, nq.Core.Core0)
    assert minimal.is_target(target) is True
    other = nq.CoreId()
    other.cluster, other.core = nq.Cluster.Cluster1, nq.Core.Core0
    assert minimal.is_target(other) is False
    with pytest.raises(AttributeError):
        minimal.target_cores = []
    assert type(minimal.get_model_variant_handle(0)) is nq.ModelVariantHandle
    for index in (-1, 1):
        raises_status("Model_InvalidVariantIdx", minimal.get_model_variant_handle, index)
    with pytest.raises(TypeError):
        minimal.get_model_variant_handle(2**31)


def test_buffers_acquired_filled_and_given_back(launched):
    [buffer] = launched.acquire_input_buffer([])
    [output] = launched.acquire_output_buffer([])
    assert buffer.size == 4 * 4 * 64 and output.size == 4 * 4 * 64
    with pytest.raises(ValueError, match="fewer than"):
        buffer.set_buffer(np.zeros(buffer.size - 1, dtype=np.int8))
    buffer.set_buffer(np.arange(buffer.size + 8) % 100)
    buffer.set_buffer(np.full(buffer.size, 1.9, dtype=np.float32))
    # Strided sources are made contiguous before the copy.
    buffer.set_buffer(np.zeros(2 * buffer.size, dtype=np.int8)[::2])
    kept = [buffer, output]
    assert launched.release_buffer(kept) is None
    assert len(kept) == 2
    # What went back to the pool is no longer reachable from Python.
    for given_back in kept:
        assert given_back.size == 0
        with pytest.raises(ValueError, match="no memory"):
            given_back.set_buffer(np.zeros(4, dtype=np.int8))
    assert launched.acquire_input_buffer([[1, 1, 1]]) != []
    assert launched.acquire_input_buffer([[1, 1]]) == []
    with pytest.raises(TypeError):
        launched.acquire_input_buffer([1, 2, 3])
    with pytest.raises(TypeError, match=r"^release_buffer: argument 0\[0\] is None, not a Buffer$"):
        launched.release_buffer([None])


def test_acquired_buffers_keep_their_model_alive(models):
    model = nq.Model(models("minimal"))
    model.launch(nq.Accelerator())
    [buffer] = model.acquire_input_buffer([])
    alive = weakref.ref(model)
    del model
    gc.collect()
    assert alive() is not None
    buffer.set_buffer(np.ones(buffer.size, dtype=np.int8))
    alive().release_buffer([buffer])
    # A buffer given back holds nothing.
    gc.collect()
    assert alive() is None
