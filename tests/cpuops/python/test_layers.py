"""Host layers of the element-wise and small families against numpy, one table per family."""

import math

import numpy as np
import pytest

import cpuops_oracle

from conftest import expect, layer, promoted, run

RNG = np.random.default_rng(7)
X = RNG.uniform(-3, 3, (2, 3, 4)).astype(np.float32)
POSITIVE = RNG.uniform(0.1, 4, (2, 3, 4)).astype(np.float32)
ALL_TYPES = [np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64, np.bool_]


def softplus(x):
    return np.log(np.exp(x.astype(np.float64)) + 1)


UNARY = [
    ("Relu", X, np.maximum(X, 0)),
    ("Sigmoid", X, 1 / (1 + np.exp(-X.astype(np.float64)))),
    ("Tanh", X, np.tanh(X)),
    ("Sqrt", POSITIVE, np.sqrt(POSITIVE)),
    ("Exp", X, np.exp(X)),
    ("Log", POSITIVE, np.log(POSITIVE)),
    ("Abs", X, np.abs(X)),
    ("Softplus", X, softplus(X)),
    ("Relu", X.astype(np.float64), np.maximum(X, 0).astype(np.float64)),
    ("Abs", X.astype(np.float64), np.abs(X).astype(np.float64)),
]


@pytest.mark.parametrize("layer_type, x, want", UNARY, ids=[f"{r[0]}-{r[1].dtype}" for r in UNARY])
def test_unary(layer_type, x, want):
    expect(run(layer(layer_type), [x]), want.astype(x.dtype), tolerance=1e-6)


def test_not_and_views():
    flags = RNG.integers(0, 2, (3, 4)).astype(np.bool_)
    expect(run(layer("Not"), [flags]), ~flags)
    # A view that is not contiguous reads as its elements.
    expect(run(layer("Abs"), [X.transpose(2, 0, 1)]), np.abs(X.transpose(2, 0, 1)))
    expect(run(layer("Input"), [X[:, 1]]), X[:, 1])


BINARY_TYPES = [(np.float32, np.float32), (np.float32, np.int64), (np.int32, np.int64), (np.uint8, np.int8),
                (np.float64, np.float32), (np.int64, np.uint8), (np.int32, np.float64)]
SHAPES = [((2, 3, 4), (2, 3, 4)), ((2, 3, 4), (4,)), ((2, 1, 4), (3, 1)), ((1,), (2, 3))]
OPERATORS = {"Adding": np.add, "Sub": np.subtract, "Multiply": np.multiply, "Div": np.true_divide}


@pytest.mark.parametrize("types", BINARY_TYPES, ids=lambda t: f"{np.dtype(t[0])}-{np.dtype(t[1])}")
@pytest.mark.parametrize("shapes", SHAPES, ids=str)
@pytest.mark.parametrize("layer_type", list(OPERATORS))
def test_binary(layer_type, shapes, types):
    a = RNG.integers(1, 9, shapes[0]).astype(types[0])
    b = RNG.integers(1, 9, shapes[1]).astype(types[1])
    dtype = promoted(a.dtype, b.dtype)
    if layer_type == "Div" and dtype not in (np.float32, np.float64):
        dtype = np.dtype(np.float32)
    want = OPERATORS[layer_type](a.astype(np.float64), b.astype(np.float64)).astype(dtype)
    expect(run(layer(layer_type, 2), [a, b]), want, tolerance=1e-6 if dtype.kind == "f" else 0.0)


def test_binary_shapes_that_do_not_broadcast():
    assert run(layer("Adding", 2), [X, np.ones((5,), np.float32)], "Model_PredictError") is None


CONSTANT_ROWS = [
    ("AddingConstant", False, lambda x, c: x + c),
    ("MultiplyConstant", False, lambda x, c: x * c),
    ("SubConstant", False, lambda x, c: x - c),
    ("SubConstant", True, lambda x, c: c - x),
    ("DivConstant", False, lambda x, c: x / c),
    ("DivConstant", True, lambda x, c: c / x),
]


@pytest.mark.parametrize("layer_type, first, op", CONSTANT_ROWS, ids=[f"{r[0]}-{r[1]}" for r in CONSTANT_ROWS])
def test_constant_operands(layer_type, first, op):
    c = np.array([[0.5, -2, 4, 1.5]], np.float32)
    handle = layer(layer_type, constant=c.ravel().tolist(), constant_shape=[1, 4], is_const_first=first)
    expect(run(handle, [POSITIVE]), op(POSITIVE, c), tolerance=1e-6)
    # An int64 input is promoted with the float32 constant.
    ints = RNG.integers(1, 5, (3, 4)).astype(np.int64)
    expect(run(handle, [ints]), op(ints.astype(np.float32), c), np.float32, tolerance=1e-6)


def test_pow_and_matmul():
    expect(run(layer("Pow", pow=[2, 3], pow_shape=[2, 1]), [POSITIVE[0, :2]]),
           POSITIVE[0, :2] ** np.array([[2], [3]], np.float32), tolerance=1e-5)
    a = RNG.uniform(-1, 1, (2, 3, 5)).astype(np.float32)
    b = RNG.uniform(-1, 1, (5, 4)).astype(np.float32)
    expect(run(layer("MatMul", 2), [a, b]), a @ b, tolerance=1e-5)


@pytest.mark.parametrize("n", [1024, 2048])
def test_square_matmul_within_a_requests_bounds(n):
    """A [n, n] by [n, n] product runs at its cost, not an element visit per multiply-add: 2048 is 2^33
    multiply-adds, 2^30 units, about a second of compute."""
    a = RNG.uniform(-1, 1, (n, n)).astype(np.float32)
    b = RNG.uniform(-1, 1, (n, n)).astype(np.float32)
    status, got = cpuops_oracle.run_in_request(layer("MatMul", 2), [a, b])
    assert status == "OK"
    expect(got, a @ b, tolerance=1e-4 * n / 1024)


LOGIC = {"And": np.logical_and, "Or": np.logical_or, "Xor": np.logical_xor}
COMPARE = {"Less": np.less, "Equal": np.equal, "Greater": np.greater}


@pytest.mark.parametrize("layer_type", list(LOGIC) + list(COMPARE))
def test_logic_and_compare(layer_type):
    op = {**LOGIC, **COMPARE}[layer_type]
    if layer_type in LOGIC:
        a = RNG.integers(0, 2, (3, 4)).astype(np.bool_)
        b = RNG.integers(0, 2, (4,)).astype(np.bool_)
        constant = [1.0, 0.0, 1.0, 0.0]
    else:
        a = RNG.integers(0, 4, (3, 4)).astype(np.float32)
        b = RNG.integers(0, 4, (4,)).astype(np.int32)
        constant = [0.0, 1.0, 2.0, 3.0]
    expect(run(layer(layer_type, 2), [a, b]), op(a, b))
    c = np.array(constant, np.float32)
    expect(run(layer(layer_type, constant=constant), [a]), op(a, c))
    expect(run(layer(layer_type, constant=constant, is_const_first=True), [a]), op(c, a))


@pytest.mark.parametrize("fmod", [0, 1])
@pytest.mark.parametrize("types", [(np.float32, np.float32), (np.int32, np.int64), (np.float64, np.int8)],
                         ids=lambda t: f"{np.dtype(t[0])}-{np.dtype(t[1])}")
def test_mod(fmod, types):
    a = np.array([-7, 7, -5, 5, 9, -9], types[0])
    b = np.array([3, -3, 2, -2, 4, 4], types[1])
    dtype = promoted(a.dtype, b.dtype)
    dtype = dtype if dtype.kind == "f" else np.dtype(np.float32)
    op = np.fmod if fmod else np.remainder
    expect(run(layer("Mod", 2, fmod=fmod), [a, b]), op(a.astype(np.float64), b.astype(np.float64)).astype(dtype))
    # The spec's case: -7 by 3.
    expect(run(layer("Mod", fmod=fmod, constant=[3]), [np.array([-7], np.float32)]),
           np.array([-1.0 if fmod else 2.0], np.float32))


WHERE_FLAGS = [
    ((False, False, False), 3, []),
    ((False, True, False), 2, ["constant"]),
    ((False, False, True), 2, ["constant"]),
    ((False, True, True), 1, ["constant", "constant2"]),
]


@pytest.mark.parametrize("flags, inputs, constants", WHERE_FLAGS, ids=str)
def test_where(flags, inputs, constants):
    condition = RNG.integers(0, 2, (3, 4)).astype(np.bool_)
    taken = RNG.uniform(-1, 1, (3, 4)).astype(np.float32)
    other = RNG.uniform(-1, 1, (4,)).astype(np.float32)
    operands = [condition, taken, other]
    keys = {"is_const_first": flags[0], "is_const_second": flags[1], "is_const_third": flags[2]}
    given = [operands[i] for i in range(3) if not flags[i]]
    flagged = [operands[i] for i in range(3) if flags[i]]
    for key, value in zip(constants, flagged):
        keys[key] = value.ravel().astype(np.float64).tolist()
        keys[key + "_shape"] = list(value.shape)
    expect(run(layer("Where", inputs, **keys), given), np.where(condition, taken, other), tolerance=1e-7)


def test_where_needs_a_bool_condition():
    assert run(layer("Where", 3), [X, X, X], "Model_PredictError") is None


@pytest.mark.parametrize("source", ALL_TYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("target", ["float64", "float32", "int64", "int32", "int8", "uint8", "bool"])
def test_cast(source, target):
    x = np.array([0, 1, 2, 5, 100], source)
    result = run(layer("Cast", data_type=target), [x])
    expect(result, x.astype(target))


@pytest.mark.parametrize("bounds", [(-1, 2), (0.5, 0.5), (-3.5, -1)])
def test_clip(bounds):
    expect(run(layer("Clip", clip_min_value=bounds[0], clip_max_value=bounds[1]), [X]), np.clip(X, *bounds))


@pytest.mark.parametrize("axis", [-1, 0, 1])
def test_softmax(axis):
    z = X.astype(np.float64)
    e = np.exp(z - z.max(axis=axis, keepdims=True))
    expect(run(layer("Softmax", axis=axis), [X]), (e / e.sum(axis=axis, keepdims=True)).astype(np.float32),
           tolerance=1e-6)


@pytest.mark.parametrize("axis", [-1, 0, 2])
@pytest.mark.parametrize("keepdims", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.int32])
def test_argmax(axis, keepdims, dtype):
    x = RNG.permutation(24).reshape(2, 3, 4).astype(dtype)
    expect(run(layer("ArgMax", axis=axis, keepdims=keepdims), [x]), np.argmax(x, axis=axis, keepdims=keepdims))


@pytest.mark.parametrize("k_type", [np.int64, np.int32, np.uint8, np.float32, np.float64])
@pytest.mark.parametrize("k, largest", [(2, True), (3, False), (10, True), (0, True)])
def test_topk(k_type, k, largest):
    x = RNG.permutation(12).reshape(3, 4).astype(np.float32)
    order = np.argsort(-x if largest else x, axis=-1, kind="stable")[:, :min(k, 4)]
    keys = {"axis": -1, "largest": largest, "sorted": True}
    expect(run(layer("TopKValues", 2, **keys), [x, np.array([k], k_type)]), np.take_along_axis(x, order, -1))
    expect(run(layer("TopKIndices", 2, **keys), [x, np.array([k], k_type)]), order.astype(np.int64))
    expect(run(layer("TopKValues", constant=[k], **keys), [x]), np.take_along_axis(x, order, -1))


RANGE_ROWS = [
    ((0, 5, 2), np.float32),
    ((0.9, 5.9, 2.9), np.float32),
    ((5, -5, -3), np.float64),
    ((-2, 3, 1), np.int32),
    ((3, 3, 1), np.int64),
    ((2, 9, 4), np.uint8),
    ((7, 1, -1), np.int8),
]


@pytest.mark.parametrize("values, dtype", RANGE_ROWS, ids=str)
def test_range(values, dtype):
    start, limit, delta = (int(math.trunc(v)) for v in values)
    arrays = [np.array([v], dtype) for v in values]
    expect(run(layer("Range", 3), arrays), np.arange(start, limit, delta, dtype=np.int64))


@pytest.mark.parametrize("values, status", [((0, 5, 0.5), "Model_PredictError"), ((0, float("nan"), 1),
                                            "Model_PredictError"), ((0, 3e9, 1), "Model_PredictError")], ids=str)
def test_range_refusals(values, status):
    assert run(layer("Range", 3), [np.array([v], np.float64) for v in values], status) is None


@pytest.mark.parametrize("dtype", ALL_TYPES, ids=lambda t: np.dtype(t).name)
def test_nonzero(dtype):
    x = np.array([[1, 0, 3], [0, 0, 2]], dtype)
    expect(run(layer("NonZero"), [x]), np.array(np.nonzero(x), np.int64))
    expect(run(layer("NonZero"), [np.array([[1, 0], [0, 1]], dtype)]), np.array([[0, 1], [0, 1]], np.int64))


def test_input_constant_and_every_element_type_back():
    expect(run(layer("InputConstant", 0, constant=[1, 2, 3, 4], constant_shape=[2, 2]), [X]),
           np.array([[1, 2], [3, 4]], np.float32))
    for dtype in ALL_TYPES:
        x = np.array([[1, 0], [2, 3]], dtype)
        expect(run(layer("Input"), [x]), x)
