"""View operations and basic indexing against numpy: values, shape, byte strides, first-element
address and shared storage. Rows where the library's rule differs from numpy carry its result."""

import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import tessar_oracle as to
from oracle_util import DTYPES, address, base_array, wrap

T = "tensor-term"  # marks an index term that is passed as a one-element int64 tensor


def np_apply(a, op, args):
    if op == "view":
        v = a.view()
        v.shape = args[0]  # raises where a copy would be needed
        return v
    if op == "reshape":
        return a.reshape(args[0])
    if op == "transpose":
        return np.swapaxes(a, *args)
    if op == "permute":
        return np.transpose(a, args[0])
    if op == "expand":
        return np.broadcast_to(a, [a.shape[i] if s == -1 else s for i, s in enumerate(args[0])])
    if op == "unsqueeze":
        return np.expand_dims(a, args[0])
    if op == "squeeze":
        return np.squeeze(a, *args)
    if op == "flatten":
        s, e = args
        nd = a.ndim
        s, e = s % nd, e % nd
        return a.reshape(a.shape[:s] + (math.prod(a.shape[s:e + 1]),) + a.shape[e + 1:])
    if op == "flip":
        return np.flip(a, args[0]).copy()
    if op == "index":
        return a[tuple(args[0])]
    if op == "as_strided":
        return as_strided(a, args[0], args[1])
    if op == "select":
        d, i = args
        return a[(slice(None),) * d + (i,)]
    if op == "slice":
        d, s, e = args
        return a[(slice(None),) * d + (slice(s, e),)]
    if op == "index_select":
        d, idx = args
        return np.take(a, np.array(idx, dtype=np.int64), axis=d)
    if op == "contiguous":
        return np.ascontiguousarray(a)
    raise AssertionError(op)


def t_apply(t, op, args):
    if op == "index":
        terms = [to_term(x) for x in args[0]]
        return t.index(terms)
    if op == "index_select":
        d, idx = args
        return t.index_select(d, wrap(np.array(idx, dtype=np.int64)))
    if op in ("view", "reshape", "expand", "permute", "flip"):
        return getattr(t, op)(list(args[0]))
    if op == "as_strided":
        return t.as_strided(list(args[0]), list(args[1]))
    if op == "squeeze":
        return t.squeeze(*args)
    if op == "contiguous":
        return t.contiguous()
    return getattr(t, op)(*args)


def to_term(x):
    if isinstance(x, tuple) and x[0] == T:
        return wrap(np.array(x[1], dtype=np.int64))
    if isinstance(x, np.ndarray):
        return wrap(x)
    return x


def mask(shape, true_at):
    m = np.zeros(shape, dtype=bool)
    for i in true_at:
        m.reshape(-1)[i] = True
    return m


# (dtype, base shape, chain, special): special is None for numpy's result, "refused" for the
# undefined tensor, or (function of the base giving the expected array, shares storage).
ROWS = [
    ("float32", (2, 3, 4), [("view", [6, 4])], None),
    ("float32", (2, 3, 4), [("view", [-1, 4])], None),
    ("float32", (2, 3, 4), [("transpose", 0, 2), ("view", [24])], "refused"),
    ("float32", (2, 3, 4), [("transpose", 0, 2), ("reshape", [24])], None),
    ("float32", (2, 3, 4), [("transpose", 0, 2), ("reshape", [2, -1])], None),
    ("int16", (3, 1, 2), [("as_strided", [3, 1, 2], [4, 1000, 2]), ("view", [3, 2])], None),
    ("float32", (0, 3), [("view", [3, 0])], None),
    ("float32", (0, 3), [("transpose", 0, 1), ("reshape", [0, 5])], None),
    ("int64", (1,), [("as_strided", [1, 1], [40, 80]), ("view", [1, 1, 1])], None),
    ("float32", (6,), [("view", [2, -1])], None),
    ("float32", (6,), [("view", [4, -1])], "refused"),
    ("float32", (3, 1), [("expand", [-1, 5])], None),
    ("float32", (3, 1), [("expand", [5])], "refused"),
    ("float32", (3, 2), [("expand", [3, 5])], "refused"),
    ("float32", (3, 1), [("expand", [-1, 5]), ("view", [15])], "refused"),
    ("float32", (3, 1), [("expand", [-1, 5]), ("reshape", [15])], None),
    ("float32", (3, 1), [("expand", [-1, 5]), ("view", [3, 5, 1])], None),
    ("uint8", (1, 4), [("expand", [0, 4])], None),
    ("float32", (2, 3, 4), [("flatten", 1, 2)], None),
    ("float32", (2, 3, 4), [("flatten", 1, 1)], None),
    ("float32", (2, 3, 4), [("flatten", 2, 1)], None),
    ("float32", (2, 3, 4), [("flatten", 0, -1)], None),
    ("float64", (2, 3, 4), [("permute", [1, 0, 2]), ("flatten", 0, 1)], None),
    ("float32", (), [("flatten", 0, -1)], (lambda a: a.reshape(1), True)),
    ("float32", (1, 3, 1), [("squeeze",)], None),
    ("float32", (1, 3, 1), [("squeeze", 1)], (lambda a: a, True)),
    ("float32", (1, 3, 1), [("squeeze", -1)], None),
    ("int32", (2, 3), [("unsqueeze", -1)], None),
    ("int32", (2, 3), [("unsqueeze", 0)], None),
    ("int32", (2, 3), [("unsqueeze", 1), ("transpose", 0, 2)], None),
    ("float32", (2, 3, 4), [("permute", [2, 0, 1])], None),
    ("float32", (2, 3, 4), [("permute", [2, 0, 2])], "refused"),
    ("uint8", (3,), [("flip", [0])], None),
    ("uint8", (3,), [("flip", [0, 0])], (lambda a: a.copy(), False)),
    ("int8", (1,), [("flip", [0])], None),
    ("float32", (2, 3), [("flip", [0, -1])], None),
    ("bool", (2, 0, 3), [("flip", [2])], None),
    ("float64", (3, 4), [("transpose", 0, 1), ("contiguous",)], None),
    ("float64", (3, 4), [("contiguous",)], None),
    # basic indexing
    ("float32", (2, 3, 4), [("index", [])], None),
    ("float32", (2, 3, 4), [("index", [Ellipsis, 0])], None),
    ("float32", (2, 3, 4), [("index", [-1])], None),
    ("float32", (5,), [("index", [slice(1, None)])], None),
    ("float32", (5,), [("index", [slice(0, -1)])], None),
    ("float32", (5,), [("index", [slice(-2, None)])], None),
    ("float32", (5,), [("index", [slice(2, 100)])], None),
    ("float32", (5,), [("index", [slice(4, 2)])], None),
    ("float32", (5,), [("index", [slice(-100, 2)])], None),
    ("float32", (5,), [("index", [slice(7, None)])], None),
    ("float32", (5,), [("index", [slice(None, -7)])], None),
    ("float32", (3,), [("index", [None])], None),
    ("float32", (3,), [("index", [slice(None), None])], None),
    ("int16", (2, 3), [("index", [Ellipsis, None])], None),
    ("int16", (2, 3), [("index", [None, Ellipsis])], None),
    ("int16", (2, 3), [("index", [None, 1, None, slice(1, None)])], None),
    ("float32", (), [("index", [None])], None),
    ("float32", (4, 5, 6), [("index", [1, Ellipsis, slice(2, 4)])], None),
    ("float32", (4, 5, 6), [("transpose", 0, 2), ("index", [slice(1, 5), None, -1]), ("reshape", [-1])], None),
    # index tensors: one position, new dimensions in front (numpy makes copies and places them otherwise)
    ("float32", (5, 6), [("index", [(T, [2])])], (lambda a: a[2:3], True)),
    ("float32", (5, 6), [("index", [(T, 2)])], (lambda a: a[2], True)),
    ("float32", (5, 6), [("index", [slice(None), (T, [2])])], (lambda a: a[:, 2][None, :], True)),
    # masks
    ("float32", (2, 3, 4), [("index", [mask((2, 3), [1, 5])])], None),
    ("float32", (2, 3, 4), [("index", [mask((2, 3), [])])], None),
    ("float32", (2, 3, 4), [("index", [np.array(True)])], None),
    ("float32", (2, 3, 4), [("index", [np.array(False)])], None),
    ("int64", (3, 4), [("transpose", 0, 1), ("index", [mask((4, 3), [0, 4, 11])])], None),
    # one-dimension shorthands and gathers
    ("float32", (4, 2), [("select", 0, -1)], None),
    ("float32", (4, 2), [("slice", 0, None, None)], None),
    ("float32", (4, 6), [("slice", 1, 1, -1)], None),
    ("float32", (3, 2), [("index_select", 0, [2, 0, 1])], None),
    ("float32", (3, 2), [("index_select", 0, [0, 1, 2])], None),
    ("float32", (3, 2), [("index_select", 1, [-1])], None),
    ("float32", (3, 2), [("index_select", 0, [])], None),
    ("int8", (3, 4), [("transpose", 0, 1), ("index_select", -1, [1, 1, 0, 2])], None),
    # gathers of each element size: reversed, in runs, repeated, over packed and strided sources
    ("int8", (7,), [("index_select", 0, [6, 5, 4, 3, 2, 1, 0])], None),
    ("int16", (2, 5, 3), [("index_select", 1, [4, 0, 1, 2, 2, 3])], None),
    ("float32", (3, 4, 5), [("transpose", 0, 2), ("index_select", 1, [3, 1, 1, 0])], None),
    ("float64", (6, 8), [("index_select", 0, [1, 2, 3, 5, 0])], None),
    ("int64", (4, 1, 3), [("permute", [2, 1, 0]), ("index_select", 2, [3, 2, 2, 0, 1])], None),
]


def row_id(row):
    dtype, shape, chain, _ = row
    return f"{dtype}{list(shape)}:" + ">".join(str(c[0]) for c in chain)


@pytest.mark.parametrize("row", ROWS, ids=[f"{i}-{row_id(r)}" for i, r in enumerate(ROWS)])
def test_view_chain(row):
    dtype, shape, chain, special = row
    base = base_array(dtype, shape)
    t = wrap(base)
    a = base
    for step in chain:
        t = t_apply(t, step[0], step[1:])
        if special != "refused":
            assert t.defined(), step
        elif not t.defined():
            return
        if special is None:
            a = np_apply(a, step[0], step[1:])
    assert special != "refused", "expected a refusal"
    if special is not None:
        fn, shares = special
        a = fn(base)
    got = t.numpy()
    assert tuple(t.shape) == a.shape
    assert got.dtype == a.dtype
    np.testing.assert_array_equal(got, a)
    if a.size > 0:
        for extent, st, sn in zip(a.shape, t.strides, a.strides):
            if extent > 1:
                assert st == sn, (t.strides, a.strides)
        expected_shared = np.shares_memory(a, base) if special is None else shares
        assert (t.storage == address(base) or np.shares_memory(got, base)) == expected_shared
        if expected_shared:
            assert t.address == address(a)


def test_writes_through_views_reach_the_base():
    base = base_array("float32", (3, 4))
    t = wrap(base)
    t.transpose(0, 1).index([slice(1, 3), 0]).fill_(-1.0)
    expected = base_array("float32", (3, 4))
    expected.T[1:3, 0] = np.float32(-1)
    np.testing.assert_array_equal(base, expected)


def test_as_strided_keeps_offset_and_takes_any_strides():
    base = base_array("int32", (12,))
    t = wrap(base).index([slice(2, None)])
    v = t.as_strided([3, 2], [8, -4])
    assert v.address == address(base) + 8
    np.testing.assert_array_equal(v.numpy(), as_strided(base[2:], (3, 2), (8, -4)))
