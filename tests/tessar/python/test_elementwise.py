"""Unary and binary operators against numpy: every operator over the element types, shapes with
broadcasting, one element, zero extents and rank 0, operand layouts, and int and double scalars.
Operands are pre-cast to the type the library promotes to; the result type is asserted."""

import math

import numpy as np
import pytest

import tessar_oracle as to
from oracle_util import (DTYPES, FLOAT_TYPES, INT_TYPES, assert_same_elements, broadcast_operands, expanded_view,
                         layout_views, promote, random_values, wrap)

NAN = float("nan")
INF = float("inf")

# ---------------------------------------------------------------------------------------------
# Oracles


def float_of(dtype):
    return "float64" if dtype == "float64" else "float32"


def libm(name):
    return {"exp": math.exp, "log": math.log, "tanh": math.tanh, "erf": math.erf, "sqrt": math.sqrt}[name]


def approx_unary(name, x):
    """Float64 value of a transcendental, rounded to the result type (compared with a tolerance:
    the exact bits are the C library's, checked in C++)."""
    out = float_of(x.dtype.name)
    if name == "sigmoid":
        # 1 / (exp(-x) + 1) with the exponential rounded to the result type first.
        e = approx_unary("exp", -x.astype(out))
        with np.errstate(all="ignore"):
            return (np.ones((), out) / (e + np.ones((), out))).astype(out)
    v = x.astype(out).astype(np.float64).ravel()
    res = []
    for e in v:
        if True:
            try:
                r = libm(name)(e)
            except (ValueError, OverflowError):
                with np.errstate(all="ignore"):
                    r = float({"exp": np.exp, "log": np.log, "sqrt": np.sqrt}[name](np.float64(e)))
        res.append(r)
    return np.array(res, dtype=np.float64).reshape(x.shape).astype(out)


def np_unary(name, x):
    """(expected, exact): the result of a unary method on array x."""
    dt = x.dtype.name
    with np.errstate(all="ignore"):
        if name == "abs":
            return np.abs(x), True
        if name == "negate":
            return np.negative(x), True
        if name == "bitwise_not":
            return np.invert(x), True
        if name == "square":
            y = x.astype(np.int64) if dt == "bool" else x
            return y * y, True
        if name == "logical_not":
            return np.logical_not(x), True
        if name == "hardswish":
            t = x + x.dtype.type(3)
            t = np.where(x.dtype.type(0) > t, x.dtype.type(0), t)
            t = np.where(t > x.dtype.type(6), x.dtype.type(6), t)
            return ((t * x) / x.dtype.type(6)).astype(dt), True
        if name == "sqrt":
            return np.sqrt(x.astype(float_of(dt))), True
        if name == "relu":
            y = np.atleast_1d(x)
            zero = np.zeros((), dtype=y.dtype)
            return np.where(zero > y, zero, y), True
        return approx_unary(name, x), False


UNARY_TYPES = {
    "abs": [d for d in DTYPES if d != "bool"],
    "negate": [d for d in DTYPES if d != "bool"],
    "bitwise_not": INT_TYPES + ["bool"],
    "square": DTYPES,
    "logical_not": DTYPES,
    "hardswish": FLOAT_TYPES,
    "sqrt": DTYPES,
    "relu": DTYPES,
    "exp": DTYPES,
    "log": DTYPES,
    "tanh": DTYPES,
    "erf": DTYPES,
    "sigmoid": DTYPES,
}


def pow_int(a, b):
    """Square-and-multiply in the type's width; the exponent halves toward zero."""
    r = np.ones_like(a)
    base = a.copy()
    e = b.astype(np.int64)
    with np.errstate(all="ignore"):
        for _ in range(64):
            odd = np.fmod(e, 2) != 0
            r = np.where(odd, r * base, r).astype(a.dtype)
            base = (base * base).astype(a.dtype)
            e = (e - np.fmod(e, 2)) // 2
    return r


def np_binary(name, a, b):
    """(expected, exact) for operands already of the common type."""
    dt = a.dtype.name
    with np.errstate(all="ignore"):
        if name == "+":
            return (a | b if dt == "bool" else a + b), True
        if name == "-":
            return a - b, True
        if name == "*":
            return (a & b if dt == "bool" else a * b), True
        if name == "/":
            return a / b, True
        if name in ("<", "<=", ">", ">=", "=="):
            return {"<": np.less, "<=": np.less_equal, ">": np.greater, ">=": np.greater_equal,
                    "==": np.equal}[name](a, b), True
        if name == "&":
            return (a & b), True
        if name.startswith("logical_"):
            f = {"logical_and": np.logical_and, "logical_or": np.logical_or, "logical_xor": np.logical_xor}[name]
            return f(a != 0, b != 0), True
        if name in ("maximum", "clamp_min"):
            return np.where(b > a, b, a), True
        if name == "clamp_max":
            return np.where(b < a, b, a), True
        if name == "fmod":
            return np.fmod(a, b), True
        if name == "remainder":
            r = np.fmod(a, b)
            return np.where(((r > 0) & (b < 0)) | ((r < 0) & (b > 0)), r + b, r).astype(dt), True
        if name == "pow":
            if dt in FLOAT_TYPES:
                return np.power(a, b), False
            return pow_int(a, b), True
    raise AssertionError(name)


# (operator, requested float, tensor operand, int operand, double operand, bool result)
BINARY = [
    ("+", False, True, True, True),
    ("-", False, True, True, False),
    ("*", False, True, True, True),
    ("/", True, True, False, True),
    ("<", False, True, True, True),
    ("<=", False, False, False, True),
    (">", False, True, False, True),
    (">=", False, True, False, True),
    ("==", False, True, False, False),
    ("&", False, True, False, False),
    ("logical_and", False, True, False, False),
    ("logical_or", False, True, False, False),
    ("logical_xor", False, True, False, False),
    ("maximum", False, True, False, False),
    ("clamp_min", False, False, False, True),
    ("clamp_max", False, False, False, True),
    ("fmod", True, True, False, False),
    ("remainder", True, True, False, False),
    ("pow", False, True, True, False),
]
BOOL_RESULT = {"<", "<=", ">", ">=", "==", "logical_and", "logical_or", "logical_xor"}

# Operator entries a common type has no kernel for: the library refuses them.
MISSING = {"-": {"bool"}, "&": {"float32", "float64"}, "pow": {"bool"}, "clamp_min": {"bool"},
           "clamp_max": {"bool"}}


def assert_close(got, want, rtol):
    assert got.shape == want.shape
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_allclose(got[ok], want[ok], rtol=rtol, atol=0)


def check(got_tensor, want, exact, context):
    assert got_tensor.defined(), context
    got = got_tensor.numpy()
    if exact:
        assert_same_elements(got, np.asarray(want))
    else:
        assert_close(got, np.asarray(want), 2e-6 if want.dtype == np.float32 else 1e-13)


# ---------------------------------------------------------------------------------------------
# Unary operators


@pytest.mark.parametrize("name", sorted(UNARY_TYPES))
def test_unary_over_types_shapes_and_layouts(name):
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    for dtype in UNARY_TYPES[name]:
        for shape in [(2, 3), (4, 1, 5), (1,), (0, 3), ()]:
            x = random_values(rng, dtype, shape)
            views = list(layout_views(x))
            exp = expanded_view(x)
            if exp is not None:
                views.append(("expanded", exp))
            for layout, v in views:
                want, exact = np_unary(name, np.array(v))
                got = wrap(v).unary(name)
                check(got, want, exact, f"{name} {dtype} {shape} {layout}")


def test_dense_results_keep_the_memory_order():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = wrap(x).transpose(0, 1)
    out = t.unary("exp")
    assert t.is_dense() and out.strides == [4, 12]
    out64 = wrap(np.arange(6, dtype=np.int32).reshape(2, 3)).transpose(0, 1).unary("exp")
    assert out64.strides == [4, 12]
    # Permuted dense input of another element size: strides scaled.
    d = wrap(np.arange(24, dtype=np.float64).reshape(2, 3, 4)).permute([2, 0, 1])
    assert d.unary("negate").strides == [8, 96, 32]
    # Broadcast and strided views are not dense: packed results.
    assert not wrap(np.arange(3, dtype=np.float32)).reshape([1, 3]).expand([2, 3]).is_dense()
    assert wrap(np.arange(3, dtype=np.float32)).reshape([1, 3]).expand([2, 3]).unary("abs").strides == [12, 4]
    assert wrap(np.arange(8, dtype=np.float32)[::2]).unary("abs").strides == [4]


def test_unary_edge_rows():
    f32 = np.float32
    rows = [
        ("abs", np.array([-128], np.int8), np.array([-128], np.int8)),
        ("abs", np.array([-0.0], f32), np.array([0.0], f32)),
        ("abs", np.array([200, 3], np.uint8), np.array([200, 3], np.uint8)),
        ("negate", np.array([5], np.uint8), np.array([251], np.uint8)),
        ("negate", np.array([-2**31], np.int32), np.array([-2**31], np.int32)),
        ("negate", np.array([0.0], f32), np.array([-0.0], f32)),
        ("square", np.array([65536], np.int32), np.array([0], np.int32)),
        ("square", np.array([True, False]), np.array([1, 0], np.int64)),
        ("logical_not", np.array([0.0, -0.0, NAN, 2.5], f32), np.array([True, True, False, False])),
        ("logical_not", np.array([0, 7], np.int16), np.array([True, False])),
        ("bitwise_not", np.array([0], np.int8), np.array([-1], np.int8)),
        ("bitwise_not", np.array([True, False]), np.array([False, True])),
        ("exp", np.array([False, True]), np.array([1.0, np.e], f32)),
        ("sigmoid", np.array([0], np.int32), np.array([0.5], f32)),
        ("sigmoid", np.array([0.0]), np.array([0.5])),
        ("hardswish", np.array([3, 1, -3, -7, 4, NAN], f32),
         np.array([3, f32(1) * f32(4) / f32(6), -0.0, -0.0, 4, NAN], f32)),
        ("relu", np.array([-2, 0, 3, NAN], f32), np.array([0, 0, 3, NAN], f32)),
        ("relu", np.array([-0.0], f32), np.array([-0.0], f32)),
        ("relu", np.array(2.5, f32), np.array([2.5], f32)),
    ]
    for name, x, want in rows:
        got = wrap(x).unary(name)
        if name in ("exp", "sigmoid"):
            assert_close(got.numpy(), want, 1e-7)
        else:
            assert_same_elements(got.numpy(), want)
    assert wrap(np.zeros(3, np.int64)).unary("erf").dtype == "float32"
    assert wrap(np.zeros(3)).unary("erf").dtype == "float64"


# ---------------------------------------------------------------------------------------------
# Binary operators

SHAPES = [((2, 3), (3,)), ((2, 1), (1, 4)), ((2, 3), (1, 1, 1)), ((1,), (2, 3)), ((2, 0), (1,)), ((), ()),
          ((4, 5), (4, 5))]


def scalar_tensor(value, left):
    """The rank-0 array a scalar operand becomes."""
    if isinstance(value, int):
        if left == "bool":
            return np.array(value != 0)
        if left in FLOAT_TYPES:
            return np.array(value, dtype=left)
        return np.array(value, dtype=np.int64).astype(left)
    return np.array(value, dtype=left if left in FLOAT_TYPES else "float32")


def expect_binary(name, requested_float, a, b):
    """The library's result for arrays a (left) and b, or None where it refuses."""
    common = promote(promote(a.dtype.name, b.dtype.name), "float32" if requested_float else None)
    if name == "&" and a.dtype.name == "bool" and b.dtype.name == "bool":
        name = "logical_and"
    if common in MISSING.get(name, ()):
        return None, True
    if name == "pow" and a.dtype.name == "bool":
        return expect_binary(name, requested_float, a.astype(np.int64), b)
    want, exact = np_binary(name, a.astype(common), b.astype(common))
    if name in BOOL_RESULT or name == "logical_and":
        want = np.asarray(want).astype(bool)
    else:
        want = np.asarray(want).astype(common)
    return want, exact


def check_binary(name, requested_float, a, b, context):
    """The operator over array views a and b against numpy, or its refusal."""
    want, exact = expect_binary(name, requested_float, np.array(a), np.array(b))
    got = wrap(a).binary(name, wrap(b))
    if want is None:
        assert not got.defined(), context
        return
    check(got, want, exact, context)


TENSOR_FORMS = [b for b in BINARY if b[2]]


@pytest.mark.parametrize("op", TENSOR_FORMS, ids=[b[0] for b in TENSOR_FORMS])
def test_binary_over_type_pairs_shapes_and_layouts(op):
    name, requested_float, _tensor_form, _int_form, _double_form = op
    rng = np.random.default_rng(sum(map(ord, name)))
    turn = 0
    for da in DTYPES:
        for db in DTYPES:
            if name == "pow" and db == "bool":
                continue
            for sa, sb in SHAPES:
                a = random_values(rng, da, sa)
                b = random_values(rng, db, sb)
                if name == "pow" and db not in FLOAT_TYPES:
                    b = np.asarray(np.abs(b.astype(np.int64)) % 40 * np.sign(b.astype(np.int64))).astype(db)
                views = list(layout_views(a))
                la, va = views[turn % len(views)]
                lb, vb = list(layout_views(b))[(turn // 3) % len(list(layout_views(b)))]
                turn += 1
                check_binary(name, requested_float, va, vb, f"{da} {sa} {la} {name} {db} {sb} {lb}")


@pytest.mark.parametrize("op", BINARY, ids=[b[0] for b in BINARY])
def test_binary_with_scalars(op):
    name, requested_float, _tensor_form, int_form, double_form = op
    rng = np.random.default_rng(7 + sum(map(ord, name)))
    scalars = ([3, 300, -1, 0] if int_form else []) + ([0.5, -2.25, NAN, 1e10] if double_form else [])
    for da in DTYPES:
        a = random_values(rng, da, (2, 3))
        for s in scalars:
            if name == "pow" and isinstance(s, int):
                sb = np.array(s, dtype=np.int64)
            else:
                sb = scalar_tensor(s, da)
            want, exact = expect_binary(name, requested_float, a, sb)
            got = wrap(a).binary(name, s)
            context = f"{da} {name} {s!r}"
            if want is None:
                assert not got.defined(), context
                continue
            check(got, want, exact, context)


def test_binary_edge_rows():
    u8, i8, i32, f32 = np.uint8, np.int8, np.int32, np.float32
    rows = [
        (np.array([250], u8), "+", 10, np.array([4], u8)),
        (np.array([1], u8), "+", 300, np.array([45], u8)),
        (np.array([200], u8), "+", wrap(np.array([0], i8)), np.array([-56], i8)),
        (np.array([5], i32), "*", 0.5, np.array([2.5], f32)),
        (np.array([5.0]), "*", 0.5, np.array([2.5])),
        (np.array([5], np.int64), "+", 1, np.array([6], np.int64)),
        (np.array([7], i32), "/", wrap(np.array([2], i32)), np.array([3.5], f32)),
        (np.array([1], i32), "/", wrap(np.array([0], i32)), np.array([INF], f32)),
        (np.array([1.0]), "/", wrap(np.array([4], i32)), np.array([0.25])),
        (np.array([-7, 7, -7, 7, 6], f32), "fmod", wrap(np.array([3, -3, 3, -3, 3], f32)),
         np.array([-1, 1, -1, 1, 0], f32)),
        (np.array([-7, 7, 6], f32), "remainder", wrap(np.array([3, -3, 3], f32)), np.array([2, -2, 0], f32)),
        (np.array([7], np.int64), "fmod", wrap(np.array([3], np.int64)), np.array([1], f32)),
        (np.array([2, 2, 2, 2, 0], i32), "pow", wrap(np.array([10, 31, -1, 0, 0], i32)),
         np.array([1024, -2**31, 2, 1, 1], i32)),
        (np.array([3], u8), "pow", wrap(np.array([5], u8)), np.array([243], u8)),
        (np.array([2], i32), "pow", 31, np.array([2**31], np.int64)),
        (np.array([2], f32), "pow", 3, np.array([8], f32)),
        (np.array([True, False]), "pow", 2, np.array([1, 0], np.int64)),
        (np.array([NAN, 1, NAN], f32), "<", 1.0, np.array([False, False, False])),
        (np.array([NAN], f32), "==", wrap(np.array([NAN], f32)), np.array([False])),
        (np.array([NAN], f32), ">=", wrap(np.array([NAN], f32)), np.array([False])),
        (np.array([-1], i8), "<", wrap(np.array([1], i8)), np.array([True])),
        (np.array([255], u8), ">", wrap(np.array([1], u8)), np.array([True])),
        (np.array([2], i32), "<", 2.5, np.array([True])),
        (np.array([True, False]), "+", wrap(np.array([True, True])), np.array([True, True])),
        (np.array([True, False]), "*", wrap(np.array([True, True])), np.array([True, False])),
        (np.array([True, False]), "&", wrap(np.array([True, True])), np.array([True, False])),
        (np.array([True, True]), "&", wrap(np.array([6, 7], i32)), np.array([0, 1], i32)),
        (np.array([NAN, 0.0], f32), "logical_and", wrap(np.array([1.0, 1.0], f32)), np.array([True, False])),
        (np.array([NAN, 1], f32), "maximum", wrap(np.array([1, NAN], f32)), np.array([NAN, 1], f32)),
        (np.array([-0.0], f32), "maximum", wrap(np.array([0.0], f32)), np.array([-0.0], f32)),
        (np.array([-1, 2], f32), "clamp_min", 0.0, np.array([0, 2], f32)),
        (np.array([-1, 2], f32), "clamp_max", 1.0, np.array([-1, 1], f32)),
        (np.array([-1, 2], i32), "clamp_min", 0.0, np.array([0, 2], f32)),
        (np.array([NAN, 1], f32), "clamp_min", NAN, np.array([NAN, 1], f32)),
        (np.array([-2**31], i32), "-", 1, np.array([2**31 - 1], i32)),
        (np.array([100], i8), "*", 3, np.array([44], i8)),
    ]
    for a, name, b, want in rows:
        got = wrap(a).binary(name, b)
        assert_same_elements(got.numpy(), want)
    # Shapes: one-element operands take the other's shape; [2, 3] with [2] does not broadcast.
    assert wrap(np.zeros(3, f32)).binary("+", wrap(np.zeros((1, 1), f32))).shape == [1, 3]
    assert wrap(np.zeros((2, 0), f32)).binary("*", wrap(np.ones(1, f32))).shape == [2, 0]
    assert not wrap(np.zeros((2, 3), f32)).binary("+", wrap(np.zeros(2, f32))).defined()


# Operators and type pairs the broadcast test below takes in turn.
BROADCAST_OPS = [b for b in BINARY if b[0] in ("+", "-", "*", "/", "<", "==", "maximum", "logical_xor", "fmod")]
BROADCAST_TYPES = [("float32", "float32"), ("int32", "int32"), ("uint8", "uint8"), ("float64", "float64"),
                   ("bool", "bool"), ("int8", "float32"), ("int16", "int64")]


def test_broadcast_operands_at_every_inner_extent():
    """Every pair of operand kinds (stored, stride-0 views, operands the operation broadcasts, one
    element, transposed and flipped views) over results of shape (3, n) for n from 0 to 70: runs
    with each input packed or repeating one element, and every tail length."""
    rng = np.random.default_rng(70)
    turn = 0
    for n in range(71):
        kinds = {dtype: broadcast_operands(rng, dtype, n) for dtype in dict.fromkeys(sum(BROADCAST_TYPES, ()))}
        for la, _ in kinds["float32"]:
            for lb, _ in kinds["float32"]:
                name, requested_float = BROADCAST_OPS[turn % len(BROADCAST_OPS)][:2]
                da, db = BROADCAST_TYPES[(turn // len(BROADCAST_OPS)) % len(BROADCAST_TYPES)]
                turn += 1
                a = dict(kinds[da])[la]
                b = dict(kinds[db])[lb]
                check_binary(name, requested_float, a, b, f"n {n}: {da} {la} {name} {db} {lb}")


def test_subtraction_from_an_int():
    assert_same_elements(to.rsub(10, wrap(np.array([1, 2], np.int32))).numpy(), np.array([9, 8], np.int32))
    assert_same_elements(to.rsub(1, wrap(np.array([0.25], np.float32))).numpy(), np.array([0.75], np.float32))
    assert_same_elements(to.rsub(1, wrap(np.array([200], np.uint8))).numpy(), np.array([57], np.uint8))
    assert not to.rsub(1, wrap(np.array([True]))).defined()


def test_promotion_table():
    for a in DTYPES:
        for b in DTYPES:
            assert to.promote_types(a, b) == promote(a, b), (a, b)
