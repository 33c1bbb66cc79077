"""Host layers that change shapes or select part of a tensor, against numpy, one table per family."""

import numpy as np
import pytest

from conftest import expect, layer, run

RNG = np.random.default_rng(11)
X = RNG.uniform(-3, 3, (2, 3, 4)).astype(np.float32)
INT_MAX = 2**31 - 1
INT_MIN = -(2**31)

RESHAPE_ROWS = [
    ((2, 3, 4), [0, -1], False, (2, 12)),
    ((2, 3, 4), [4, -1], False, (4, 6)),
    ((2, 3, 4), [0, 0, 2, 2], False, (2, 3, 2, 2)),
    ((0, 3), [3, 0], True, (3, 0)),
    # A 0 beyond the input's rank stays 0 (after its error line).
    ((0, 3), [0, 3, 0], False, (0, 3, 0)),
]


@pytest.mark.parametrize("shape, new_shape, allowzero, want", RESHAPE_ROWS, ids=str)
def test_reshape(shape, new_shape, allowzero, want):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    expect(run(layer("Reshape", allowzero=allowzero, newShape=new_shape), [x]), x.reshape(want))


def test_reshape_edges():
    # Without newShape the layer takes srcShape.
    expect(run(layer("Reshape", allowzero=False, srcShape=[6, 4]), [X]), X.reshape(6, 4))
    # A view that is not contiguous is reshaped as its elements in row-major order.
    expect(run(layer("Reshape", allowzero=False, newShape=[-1]), [X.transpose(2, 0, 1)]), X.transpose(2, 0, 1).ravel())
    # allowzero keeps the 0, which cannot stand beside -1.
    assert run(layer("Reshape", allowzero=True, newShape=[0, -1]), [X], "Model_PredictError") is None


BRIDGE_ROWS = [
    ((1, 3, 4), [0], [2], [1, 0, 2], lambda x: np.expand_dims(np.squeeze(x, 0), 2).transpose(1, 0, 2)),
    ((1, 3, 4), [0], [], [0, 1], lambda x: np.squeeze(x, 0)),
    ((3, 4), [], [0, -1], [3, 1, 2, 0], lambda x: x[None, :, :, None].transpose(3, 1, 2, 0)),
    ((3, 1, 4), [1], [], [], lambda x: x[:, 0]),
]


@pytest.mark.parametrize("shape, squeeze, unsqueeze, perm, op", BRIDGE_ROWS, ids=range(len(BRIDGE_ROWS)))
def test_bridge(shape, squeeze, unsqueeze, perm, op):
    x = RNG.uniform(-1, 1, shape).astype(np.float32)
    handle = layer("Bridge", squeeze_axes=squeeze, unsqueeze_axes=unsqueeze, permute_axes=perm)
    expect(run(handle, [x]), op(x))


def test_bridge_permutation_of_another_rank():
    handle = layer("Bridge", squeeze_axes=[], unsqueeze_axes=[], permute_axes=[1, 0])
    assert run(handle, [X], "Model_PredictError") is not None


@pytest.mark.parametrize("shape, target", [((3, 1), [3, 4]), ((1, 1, 2), [2, 3, 2]), ((2, 3), [2, 3]),
                                          ((1,), [0])], ids=str)
@pytest.mark.parametrize("form", ["input", "constant", "int32"])
def test_expand(shape, target, form):
    x = RNG.uniform(-1, 1, shape).astype(np.float32)
    want = np.broadcast_to(x, target)
    if form == "constant":
        result = run(layer("Expand", constant=target), [x])
    else:
        result = run(layer("Expand", 2), [x, np.array(target, np.int64 if form == "input" else np.int32)])
    expect(result, want)


def test_expand_refusals():
    assert run(layer("Expand", 2), [X, np.array([3, 4], np.int64)], "Model_PredictError") is None
    assert run(layer("Expand", 2), [X, np.array([2, 5, 4], np.int64)], "Model_PredictError") is None


@pytest.mark.parametrize("perm", [[0, 1, 2], [2, 0, 1], [1, 2, 0], [-1, 0, 1]], ids=str)
def test_transpose(perm):
    expect(run(layer("Transpose", perm=perm), [X]), X.transpose(perm))


SPLIT_ROWS = [([1, 2], 1), ([2, 2], -1), ([0, 2], 0), ([3], 1)]


@pytest.mark.parametrize("sizes, axis", SPLIT_ROWS, ids=str)
def test_split(sizes, axis):
    x = np.arange(24, dtype=np.int32).reshape(2, 3, 4)
    pieces = np.split(x, np.cumsum(sizes)[:-1], axis=axis)
    for index, piece in enumerate(pieces):
        expect(run(layer("Split", split=sizes, axis=axis, split_index=index), [x]), piece)


@pytest.mark.parametrize("axis", [0, 1, -1])
def test_concatenate(axis):
    shapes = [list(X.shape) for _ in range(3)]
    for i, s in enumerate(shapes):
        s[axis] = i + 1
    arrays = [RNG.uniform(-1, 1, s).astype(np.float32) for s in shapes]
    expect(run(layer("Concatenate", 3, axis=axis), arrays), np.concatenate(arrays, axis=axis))
    expect(run(layer("Concatenate", 1, axis=axis), arrays[:1]), arrays[0])


def test_concatenate_refuses_element_types_that_differ():
    assert run(layer("Concatenate", 2, axis=0), [X, X.astype(np.float64)], "Model_PredictError") is None


@pytest.mark.parametrize("repeats", [[1, 1, 1], [2, 1, 3], [1, 0, 2], [2, 1, 1, 1]], ids=str)
def test_tile(repeats):
    expect(run(layer("Tile", repeats=repeats), [X]), np.tile(X, repeats))


@pytest.mark.parametrize("axis", [0, 1, 2, 3, -1, -3])
def test_flatten(axis):
    a = axis + X.ndim if axis < 0 else axis
    want = X.reshape(int(np.prod(X.shape[:a])), -1) if a < X.ndim else X.reshape(-1, 1)
    expect(run(layer("Flatten", axis=axis), [X]), want)


def squeezed(x, axes):
    for a in axes:
        if x.shape[a] == 1:
            x = np.squeeze(x, a)
    return x


def unsqueezed(x, axes):
    for a in axes:
        x = np.expand_dims(x, a)
    return x


SQUEEZE_ROWS = [((1, 3, 1, 4), [0, 1]), ((1, 3, 1, 4), [2, 0]), ((1, 3, 1, 4), [-2]), ((3, 4), [0])]
UNSQUEEZE_ROWS = [((3, 4), [0, 3]), ((3, 4), [-1, 0]), ((3, 4), [2, 2]), ((), [0])]


@pytest.mark.parametrize("shape, axes", SQUEEZE_ROWS, ids=str)
def test_squeeze_in_list_order(shape, axes):
    x = RNG.uniform(-1, 1, shape).astype(np.float32)
    expect(run(layer("Squeeze", axes=axes), [x]), squeezed(x, axes))


@pytest.mark.parametrize("shape, axes", UNSQUEEZE_ROWS, ids=str)
def test_unsqueeze_in_list_order(shape, axes):
    x = np.asarray(RNG.uniform(-1, 1, shape)).astype(np.float32)
    expect(run(layer("Unsqueeze", axes=axes), [x]), unsqueezed(x, axes))


@pytest.mark.parametrize("axes", [[0], [1, 2], [-1], [0, 1, 2], []], ids=str)
def test_flip_and_reverse(axes):
    want = np.flip(X, axes) if axes else X
    expect(run(layer("Flip", axes=axes), [X]), want)
    expect(run(layer("Reverse", reverse_axes=axes), [X]), want)


D = np.arange(20, dtype=np.float32).reshape(5, 4)
GATHER_ROWS = [
    # data, indices, axis, srcShape, result shape (the rank fix-up), status
    (D, np.array([[1, 3, 0]]), 0, [3, 4], (3, 4), "OK"),
    (D, np.array([-1, -5, 2], np.int32), 0, [3, 4], (3, 4), "OK"),
    (D, np.array([3, 0], np.uint8), 1, [5, 2], (5, 2), "OK"),
    (D, np.array([1.9, -0.5], np.float32), -1, [5, 2], (5, 2), "OK"),
    (D, np.array([2]), 0, [4], (4,), "OK"),
    (D, np.array(2), 1, [5], (5,), "OK"),
    (np.arange(80, dtype=np.float32).reshape(10, 8), np.arange(6), 0, [1, 6, 8], (1, 6, 8), "OK"),
    (np.arange(80, dtype=np.float32).reshape(10, 8), np.arange(6), 0, [2, 6, 8], (6, 8, 1), "Model_PredictError"),
    (D, np.array([], np.int64), 0, [0, 4], (0, 4), "OK"),
    # srcShape's first 1 lies beyond where a dimension can go: refused, the dimension goes last.
    (D, np.array([1, 2]), 0, [2, 4, 3, 1], (2, 4, 1), "Model_PredictError"),
]


@pytest.mark.parametrize("data, indices, axis, src, shape, status", GATHER_ROWS, ids=range(len(GATHER_ROWS)))
def test_gather_with_the_rank_fix_up(data, indices, axis, src, shape, status):
    positions = np.trunc(indices).astype(np.int64)
    want = np.take(data, positions.ravel(), axis=axis).reshape(shape)
    expect(run(layer("Gather", 2, axis=axis, srcShape=src), [data, indices], status), want)
    # The indices in the constant.
    constant = layer("Gather", axis=axis, srcShape=src, constant=indices.astype(np.float64).ravel().tolist(),
                     constant_shape=list(indices.shape) or [1])
    if indices.size:
        expect(run(constant, [data], status), want)


GATHER_CONSTANT_ROWS = [
    (D[:3], [[0, 3], [1, -1]], 1, [3, 2, 2]),
    (D, [-2, 0], 0, [2, 4]),
    (D, [1], 0, [4]),
    (D, [[2]], -1, [5, 1]),
]


@pytest.mark.parametrize("data, indices, axis, src", GATHER_CONSTANT_ROWS, ids=range(len(GATHER_CONSTANT_ROWS)))
def test_gather_constant(data, indices, axis, src):
    indices = np.array(indices)
    want = np.take(data, indices, axis=axis).reshape(src)
    handle = layer("GatherConstant", axis=axis, srcShape=src, constant=indices.ravel().tolist(),
                   constant_shape=list(indices.shape))
    expect(run(handle, [data]), want)
    # The data in the constant, the indices at run time.
    first = layer("GatherConstant", axis=axis, srcShape=src, constant=data.ravel().tolist(),
                  constant_shape=list(data.shape), is_const_first=True)
    expect(run(first, [indices.astype(np.int32)]), want)


@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint8, np.float32])
def test_gather_elements(axis, dtype):
    shape = list(X.shape)
    shape[axis] = 2
    index = RNG.integers(0, X.shape[axis], shape)
    expect(run(layer("GatherElements", 2, axis=axis), [X, index.astype(dtype)]),
           np.take_along_axis(X, index, axis=axis))
    # An index smaller than the data in the other dimensions selects from the data's leading part.
    small = index[:1]
    expect(run(layer("GatherElements", 2, axis=axis), [X, small.astype(dtype)]),
           np.take_along_axis(X if axis == 0 else X[:1], small, axis=axis))


@pytest.mark.parametrize("src", [[1, 8, 16, 64], [2, 3, 4, 5]], ids=str)
def test_header_view(src):
    x = np.arange(np.prod(src), dtype=np.float32)
    s0, s1, s2, s3 = src
    expect(run(layer("HeaderView", srcShape=src), [x]), x.reshape(s0, s2, s1, s3).transpose(0, 2, 1, 3))


SLICE_ROWS = [
    # axes, starts, ends, steps, the selection; where the layer keeps its own rule, that rule's result
    ([0], [-2], [INT_MAX], [], np.s_[3:5]),
    ([0], [0], [-1], [], np.s_[0:4]),
    ([0], [0], [-6], [], np.s_[0:5]),  # an end below -n selects to the end
    ([0], [-8], [3], [], np.s_[0:3]),  # a start below -n is clamped to 0
    ([0], [1], [100], [2], np.s_[1:100:2]),
    ([1, 0], [1, 4], [3, 0], [1, -1], np.s_[4:0:-1, 1:3]),
    ([0], [-1], [INT_MIN], [-1], np.s_[::-1]),
    ([0], [INT_MAX], [INT_MIN], [-2], np.s_[::-2]),
    ([-1], [-1], [-3], [-1], np.s_[:, -1:-3:-1]),
    ([0], [-8], [-9], [-1], np.s_[-8:-9:-1]),
    ([0], [3], [1], [], np.s_[3:1]),
]


@pytest.mark.parametrize("axes, starts, ends, steps, selection", SLICE_ROWS, ids=range(len(SLICE_ROWS)))
def test_slice(axes, starts, ends, steps, selection):
    x = np.arange(20, dtype=np.int64).reshape(5, 4)
    expect(run(layer("Slice", axes=axes, starts=starts, ends=ends, steps=steps), [x]), x[selection])


# Each index from start up to end, a negative one counting from the end: the walk may cross 0.
SHAPE_ROWS = [(0, 2, [2, 3]), (-2, 0, [3, 4]), (-2, 2, [3, 4, 2, 3]), (0, -1, []), (1, 1, [])]


@pytest.mark.parametrize("start, end, want", SHAPE_ROWS, ids=str)
def test_shape(start, end, want):
    expect(run(layer("Shape", start=start, end=end), [X]), np.array(want, np.int64))


@pytest.mark.parametrize("dims, dtype", [([2, 3], np.int64), ([4], np.float32), ([], np.int64), ([2, 0], np.int32)],
                         ids=str)
def test_constant_of_shape(dims, dtype):
    expect(run(layer("ConstantOfShape", value=1.5), [np.array(dims, dtype)]), np.full(dims, 1.5, np.float32))


def test_constant_of_shape_refuses_a_negative_extent():
    assert run(layer("ConstantOfShape", value=0), [np.array([2, -1], np.int64)], "Model_PredictError") is None
