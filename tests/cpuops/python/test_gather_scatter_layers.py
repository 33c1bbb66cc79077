"""GatherND and ScatterND against numpy: GatherND batch by batch, ScatterND as a copy-and-assign loop."""

import numpy as np
import pytest

from conftest import expect, layer, run

RNG = np.random.default_rng(13)


def gather_nd(data, indices, b):
    k = indices.shape[-1]
    shape = data.shape[:b] + indices.shape[b:-1] + data.shape[b + k:]
    batches = int(np.prod(data.shape[:b]))
    flat = data.reshape((batches,) + data.shape[b:])
    tuples = indices.reshape(batches, -1, k).astype(np.int64)
    pieces = [flat[j][tuple(t)] for j in range(batches) for t in tuples[j]]
    if not pieces:
        return np.zeros(shape, data.dtype)
    return np.array(pieces, data.dtype).reshape(shape)


def scatter_nd(data, updates, indices):
    out = data.copy()
    for position in np.ndindex(indices.shape[:-1]):
        out[tuple(indices[position].astype(np.int64))] = updates[position]
    return out


GATHER_ND_ROWS = [
    # data shape, indices, batch dims
    ((5, 4), [[1], [-1]], 0),
    ((2, 3, 4), [[0, 1], [2, 3]], 1),
    ((2, 3, 4), [[[0, 1]], [[2, 3]]], 1),
    ((2, 3, 4), [[0, 1, 2], [1, -1, -4]], 0),
    ((2, 3, 4), [[[0], [2]], [[1], [1]]], 1),
    ((2, 2, 4, 2), [[[1], [0]], [[2], [-1]]], 2),
    ((5, 4), [[-5], [4]], 0),
]


@pytest.mark.parametrize("shape, indices, b", GATHER_ND_ROWS, ids=range(len(GATHER_ND_ROWS)))
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float32])
def test_gather_nd(shape, indices, b, dtype):
    data = RNG.uniform(-1, 1, shape).astype(np.float32)
    indices = np.array(indices, dtype)
    expect(run(layer("GatherND", 2, batch_dims=b), [data, indices]), gather_nd(data, indices, b))
    # The indices in the constant, which holds float32 values.
    constant = layer("GatherND", batch_dims=b, constant=indices.astype(np.float64).ravel().tolist(),
                     constant_shape=list(indices.shape))
    expect(run(constant, [data]), gather_nd(data, indices, b))


def test_gather_nd_keeps_the_data_type_and_empty_positions():
    data = np.arange(24, dtype=np.int64).reshape(2, 3, 4)
    indices = np.array([[1, 2]], np.uint8)
    expect(run(layer("GatherND", 2, batch_dims=0), [data, indices]), gather_nd(data, indices, 0))
    for indices, b in [(np.zeros((0, 2), np.int64), 0), (np.zeros((2, 0, 1), np.int64), 1)]:
        expect(run(layer("GatherND", 2, batch_dims=b), [data, indices]), gather_nd(data, indices, b))


GATHER_ND_REFUSALS = [
    ((5, 4), [[5]], 0),
    ((5, 4), [[-6]], 0),
    ((2, 3, 4), [[0, 1]], 1),  # batch dimensions differ
    ((2, 3), [[0, 1, 0], [1, 1, 1]], 0),  # tuples deeper than the data
    ((2, 3), [[0], [1]], 2),  # batchDims equal to the smaller rank
]


@pytest.mark.parametrize("shape, indices, b", GATHER_ND_REFUSALS, ids=range(len(GATHER_ND_REFUSALS)))
def test_gather_nd_refusals(shape, indices, b):
    data = np.zeros(shape, np.float32)
    assert run(layer("GatherND", 2, batch_dims=b), [data, np.array(indices, np.int64)], "Model_PredictError") is None


SCATTER_ROWS = [
    # data shape, indices, updates shape
    ((4,), [[3], [0]], (2,)),
    ((4,), [[1], [1]], (2,)),  # the later position wins
    ((3, 4), [[0, 1], [2, -1], [-3, 0]], (3,)),
    ((2, 3, 4), [[[0, 0, 0], [1, 2, 3]], [[1, -1, -1], [0, 1, 2]]], (2, 2)),
    ((4,), np.zeros((0, 1)), (0,)),
]


@pytest.mark.parametrize("shape, indices, updates_shape", SCATTER_ROWS, ids=range(len(SCATTER_ROWS)))
@pytest.mark.parametrize("data_type", [np.float32, np.int64])
def test_scatter_nd(shape, indices, updates_shape, data_type):
    data = RNG.integers(-9, 9, shape).astype(data_type)
    updates = RNG.integers(10, 99, updates_shape).astype(np.float32)
    indices = np.array(indices, np.int64)
    want = scatter_nd(data, updates, indices)
    expect(run(layer("ScatterND", 3, reduction="none"), [data, updates, indices]), want)
    # Updates and indices in the constants: float32 both, indices converted.
    if indices.size:
        handle = layer("ScatterND", reduction="", constant=updates.ravel().tolist(),
                       constant_shape=list(updates.shape), constant2=indices.ravel().tolist(),
                       constant2_shape=list(indices.shape), is_const_second=True, is_const_third=True)
        expect(run(handle, [data]), want)


def test_scatter_nd_update_of_more_than_one_element():
    data = np.arange(4, dtype=np.float32)
    handle = layer("ScatterND", 3, reduction="")
    # The first position's update holds three elements: the output is the data's unchanged copy.
    result = run(handle, [data, np.ones((2, 3), np.float32), np.array([[3], [0]], np.int64)], "Model_PredictError")
    expect(result, data)
