"""Matrix product against a loop over K in the element type, and sort and top-k against numpy."""

import numpy as np

import tessar_oracle as to
from oracle_util import DTYPES, assert_same_elements, random_values, wrap


def loop_over_k(a, b):
    """Products added in increasing j, each step rounded to the type, the first product stored."""
    k = a.shape[-1]
    if k == 0:
        return np.zeros(a.shape[:-1] + b.shape[1:], a.dtype)
    if b.ndim == 2:
        out = a[..., 0:1] * b[0]
        for j in range(1, k):
            out = a[..., j:j + 1] * b[j] + out
    else:
        out = a[..., 0] * b[0]
        for j in range(1, k):
            out = a[..., j] * b[j] + out
    return np.asarray(out)


def test_matmul_bit_equal_to_the_loop_over_k():
    rng = np.random.default_rng(31)
    cases = [((2, 3), (3, 4)), ((2, 5, 3), (3, 4)), ((2, 3), (3,)), ((3,), (3,)), ((3,), (3, 4)),
             ((5, 300), (300, 19)), ((9, 17), (17, 33)), ((4, 0), (0, 5)), ((1, 1), (1, 1)), ((7, 2), (2, 1))]
    for dtype in ("float32", "float64"):
        for sa, sb in cases:
            a = rng.normal(size=sa).astype(dtype)
            b = rng.normal(size=sb).astype(dtype)
            want = loop_over_k(a, b)
            assert_same_elements(wrap(a).matmul(wrap(b)).numpy(), want)
            if len(sa) >= 2 and len(sb) == 2:
                at = np.ascontiguousarray(np.swapaxes(a, -1, -2))
                bt = np.ascontiguousarray(b.T)
                got = wrap(at).transpose(-1, -2).matmul(wrap(bt).transpose(0, 1))
                assert_same_elements(got.numpy(), want)
    assert wrap(np.ones((3,), np.float32)).matmul(wrap(np.ones((3,), np.float32))).shape == []
    got = wrap(np.ones((2, 3), np.int32)).matmul(wrap(np.ones((3,), np.float32)))
    assert got.dtype == "float32" and list(got.numpy()) == [3.0, 3.0]
    assert wrap(np.ones((2, 3), np.float32)).matmul(wrap(np.ones((3,), np.float64))).dtype == "float64"
    assert_same_elements(wrap(np.ones((2, 0), np.float32)).matmul(wrap(np.ones((0, 3), np.float32))).numpy(),
                         np.zeros((2, 3), np.float32))


def nan_equal_values(got, want):
    """Equal as values: NaN equal to NaN, +0.0 equal to -0.0 (ties of zeros have no order)."""
    assert got.shape == want.shape and got.dtype == want.dtype
    if want.dtype.kind == "f":
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        ok = ~np.isnan(want)
        np.testing.assert_array_equal(got[ok], want[ok])
    else:
        np.testing.assert_array_equal(got, want)


def gathered(x, idx, dim):
    return np.take_along_axis(x, idx, dim)


def assert_positions(x, values, idx, dim):
    """Positions in range, distinct per slice, and x at them is each value bit for bit."""
    assert idx.dtype == np.int64
    assert np.all((idx >= 0) & (idx < x.shape[dim]))
    if idx.size:
        moved = np.moveaxis(idx, dim, -1).reshape(-1, idx.shape[dim])
        assert all(len(set(row)) == len(row) for row in moved)
    assert_same_elements(gathered(x, idx, dim), values)


def test_sort_and_topk():
    rng = np.random.default_rng(32)
    special = np.array([np.nan, 0.0, -0.0, 1.0, 1.0, -np.inf, np.inf, np.nan, 2.5, -3.0])
    for dtype in DTYPES:
        for shape in [(10,), (2, 5), (3, 4, 6), (0, 3), (1,)]:
            x = random_values(rng, dtype, shape)
            if dtype in ("float32", "float64") and x.size >= 10:
                x.ravel()[:10] = special.astype(dtype)
            for dim in range(-x.ndim, x.ndim):
                d = dim % x.ndim
                for descending in (False, True):
                    values, idx = wrap(x).sort(dim, descending)
                    want = np.sort(x, axis=d, kind="stable")
                    if descending:
                        want = np.flip(want, d)
                    nan_equal_values(values.numpy(), want)
                    assert_positions(x, values.numpy(), idx.numpy(), d)
                if dtype == "bool":
                    continue
                for k in sorted({0, min(1, x.shape[d]), x.shape[d] // 2, x.shape[d]}):
                    for largest in (True, False):
                        order = np.sort(x, axis=d, kind="stable")
                        if largest:
                            order = np.flip(order, d)
                        want = order[(slice(None),) * d + (slice(0, k),)]
                        values, idx = wrap(x).topk(k, dim, largest, True)
                        nan_equal_values(values.numpy(), want)
                        assert_positions(x, values.numpy(), idx.numpy(), d)
                        values, idx = wrap(x).topk(k, dim, largest, False)
                        nan_equal_values(np.sort(values.numpy(), axis=d), np.sort(want, axis=d))
                        assert_positions(x, values.numpy(), idx.numpy(), d)
    v, i = wrap(np.array([3, 1, 2], np.int32)).sort(0, False)
    assert list(v.numpy()) == [1, 2, 3] and list(i.numpy()) == [1, 2, 0]
    v, i = wrap(np.array([3, 1, 2], np.int32)).sort(0, True)
    assert list(v.numpy()) == [3, 2, 1] and list(i.numpy()) == [0, 2, 1]
    v, i = wrap(np.array([1, 5, 3, 4], np.int32)).topk(2, 0, True, True)
    assert list(v.numpy()) == [5, 4] and list(i.numpy()) == [1, 3]
    v, i = wrap(np.array([1, 5, 3, 4], np.int32)).topk(2, 0, False, True)
    assert list(v.numpy()) == [1, 3] and list(i.numpy()) == [0, 2]
    assert wrap(np.zeros((2, 5), np.float32)).topk(3, 1, True, True)[0].shape == [2, 3]
    assert list(wrap(np.array([True, False, True])).sort(0, False)[0].numpy()) == [False, True, True]
