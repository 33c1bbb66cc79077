"""Reductions, construction and joining against numpy. Sums are compared with the library's own
order of additions in the element type: each output's elements in increasing position, from 0.0 in
the column form and from the first element in the slice form; float32 sums in blocks of SUM_BLOCK
positions combined pairwise (numpy's own pairwise sum has other blocks)."""

import numpy as np
import pytest

import tessar_oracle as to
from oracle_util import DTYPES, FLOAT_TYPES, assert_same_elements, layout_views, random_values, wrap


def take(x, dim, k):
    return np.take(x, k, axis=dim)


SUM_BLOCK = 128


def add(a, b):
    return a + b


def blocked_sum(acc, terms, held):
    """A float32 sum as the library adds it: blocks of SUM_BLOCK positions, the first from the
    accumulator (which holds `held` positions already), later ones from -0.0, each in increasing
    position; the block sums combined pairwise, the earlier sum on the left."""
    levels = []  # (blocks, sum), earliest first
    first, n = 0, SUM_BLOCK - held
    while first == 0 or first < len(terms):
        part = acc if first == 0 else np.full_like(acc, -0.0)
        for t in terms[first:first + n]:
            part = (part + t).astype(acc.dtype)
        blocks = 1
        while levels and levels[-1][0] == blocks:
            part = (levels.pop()[1] + part).astype(acc.dtype)
            blocks *= 2
        levels.append((blocks, part))
        first, n = first + n, SUM_BLOCK
    total = levels[0][1]
    for _, part in levels[1:]:
        total = (total + part).astype(acc.dtype)
    return total


def sequential(x, dim, combine, initial):
    """One dimension reduced as the library does, keepdim true."""
    e = x.shape[dim]
    if x.size == 1:
        return x.copy()
    slice_form = x.size < e * e
    with np.errstate(all="ignore"):
        if initial is not None and not slice_form:
            acc = np.full(take(x, dim, 0).shape if e else np.delete(x, [], dim).sum(axis=dim).shape,
                          initial).astype(x.dtype)
            start = 0
        else:
            acc = take(x, dim, 0).copy()
            start = 1
        if combine is add and x.dtype == np.float32:
            acc = blocked_sum(acc, [take(x, dim, k) for k in range(start, e)], start)
        else:
            for k in range(start, e):
                acc = combine(acc, take(x, dim, k)).astype(x.dtype)
    return np.expand_dims(acc, dim)


def mul(a, b):
    return a * b


def widen(x):
    return x.astype(np.int64) if x.dtype == bool else x


def np_sum_dim(x, dim, keepdim):
    x = widen(x)
    r = sequential(x, dim % x.ndim, add, 0.0)
    return r if keepdim else np.squeeze(r, axis=dim % x.ndim)


def np_sum_all(x):
    x = widen(x)
    acc = np.zeros((), x.dtype)
    with np.errstate(all="ignore"):
        if x.dtype == np.float32:
            return blocked_sum(acc, list(x.ravel()), 0)
        for v in x.ravel():
            acc = (acc + v).astype(x.dtype)
    return acc


def np_mean_type(dtype):
    return "float64" if dtype == "float64" else "float32"


def arg_sequential(x, dim, greater):
    e = x.shape[dim]
    values = take(x, dim, 0).copy()
    idx = np.zeros(values.shape, np.int64)
    for k in range(1, e):
        v = take(x, dim, k)
        better = v > values if greater else v < values
        values = np.where(better, v, values)
        idx = np.where(better, k, idx)
    return values, idx


REDUCE_SHAPES = [(2, 3), (3, 1, 4), (1, 5), (2, 0), (4,), (1, 1, 1)]


def test_sum_and_prod_per_dim_and_whole():
    rng = np.random.default_rng(11)
    for dtype in DTYPES:
        for shape in REDUCE_SHAPES:
            x = random_values(rng, dtype, shape)
            for layout, v in layout_views(x):
                t = wrap(v)
                ctx = f"{dtype} {shape} {layout}"
                for dim in range(-len(shape), len(shape)):
                    for keepdim in (False, True):
                        assert_same_elements(t.sum(dim, keepdim).numpy(), np_sum_dim(x, dim, keepdim))
                        if x.size:
                            xw = widen(x)
                            want = sequential(xw, dim % x.ndim, mul, 1.0)
                            if not keepdim:
                                want = np.squeeze(want, axis=dim % x.ndim)
                            assert_same_elements(t.prod(dim, keepdim).numpy(), want)
                assert_same_elements(t.sum().numpy(), np_sum_all(x)), ctx


def test_sum_over_lists_of_dims():
    rng = np.random.default_rng(12)
    x = random_values(rng, "float32", (2, 3, 4))
    t = wrap(x)
    for dims in ([0, 2], [2, 0], [-1, 0], [-2, -1], [1], [0, 1, 2], []):
        for keepdim in (False, True):
            want = x
            for d in sorted((d % 3 for d in dims), reverse=True):
                want = np_sum_dim(want, d, True) if keepdim else np_sum_dim(want, d, False)
            got = t.sum(dims, keepdim)
            assert_same_elements(got.numpy(), np.asarray(want, dtype=np.float32))
    assert t.sum([0, 2]).shape == [3]
    # The empty list gives the input itself, sharing its storage.
    assert t.sum([]).storage == t.storage
    assert wrap(np.array([True, True])).sum([]).dtype == "int64"
    # mean over a list divides by the product of the listed extents.
    m = t.mean([-1, 0], True)
    assert_same_elements(m.numpy(), (np_sum_dim(np_sum_dim(x, 2, True), 0, True) / np.float32(8)).astype(np.float32))
    assert t.mean([]).storage != t.storage


def test_both_forms_and_negative_zeros():
    for shape in [(2, 1000), (1000, 2)]:
        rng = np.random.default_rng(shape[0])
        x = rng.normal(size=shape).astype(np.float32)
        assert_same_elements(wrap(x).sum(0).numpy(), np_sum_dim(x, 0, False))
        zeros = np.full(shape, -0.0, np.float32)
        got = wrap(zeros).sum(0).numpy()
        # Column form ([2, 1000]) starts from 0.0: +0.0; slice form ([1000, 2]) from the first: -0.0.
        assert np.all(np.signbit(got) == (shape == (1000, 2))), shape
        assert_same_elements(got, np_sum_dim(zeros, 0, False))


def test_row_and_column_sums_against_sequential():
    # Row sums of float32 take rows in groups of 16 and 4 with column tails; column sums keep
    # blocks of 192 bytes of accumulators: every block size and tail of each type. Past 128
    # positions float32 sums add in blocks, whole sums across row ends.
    rng = np.random.default_rng(5)
    for dtype in ("float32", "float64", "int16"):
        for rows in [1, 3, 4, 5, 15, 16, 17, 21, 40, 129, 300]:
            for cols in [1, 3, 4, 5, 9, 33, 97, 200]:
                x = random_values(rng, dtype, (rows, cols))
                for v in (x, np.ascontiguousarray(x.T).T):
                    assert_same_elements(wrap(v).sum(-1).numpy(), np_sum_dim(x, 1, False))
                    assert_same_elements(wrap(v).sum(0).numpy(), np_sum_dim(x, 0, False))
                    assert_same_elements(wrap(v).sum().numpy(), np_sum_all(x))


def test_max_min_argmax_and_edge_rows():
    rng = np.random.default_rng(13)
    for dtype in [d for d in DTYPES if d != "bool"]:
        x = random_values(rng, dtype, (3, 5))
        for layout, v in layout_views(x):
            t = wrap(v)
            for dim in (0, 1, -1):
                for keepdim in (False, True):
                    for greater, name in ((True, "max_dim"), (False, "min_dim")):
                        values, idx = arg_sequential(x, dim % 2, greater)
                        if keepdim:
                            values, idx = np.expand_dims(values, dim % 2), np.expand_dims(idx, dim % 2)
                        got_v, got_i = getattr(t, name)(dim, keepdim)
                        assert_same_elements(got_v.numpy(), values)
                        assert_same_elements(got_i.numpy(), idx)
                    idx = arg_sequential(x, dim % 2, True)[1]
                    assert_same_elements(t.argmax(dim, keepdim).numpy(),
                                         np.expand_dims(idx, dim % 2) if keepdim else idx)
            flat = x.ravel()
            mx, mn = flat[0], flat[0]
            for e in flat[1:]:
                mx = e if e > mx else mx
                mn = e if e < mn else mn
            assert_same_elements(t.max_all().numpy(), np.array(mx, dtype))
            assert_same_elements(t.min_all().numpy(), np.array(mn, dtype))
    f32 = np.float32
    assert to.wrap(np.array([3, 7, 7, 1], np.int32)).max_dim(0, False)[1].numpy() == 1
    assert to.wrap(np.array([2, 0, 0], np.int32)).min_dim(0, False)[1].numpy() == 1
    v, i = wrap(np.array([1.0, np.nan, 3.0], f32)).max_dim(0, False)
    assert v.numpy() == 3.0 and i.numpy() == 2
    v, i = wrap(np.array([np.nan, 1.0], f32)).max_dim(0, False)
    assert np.isnan(v.numpy()) and i.numpy() == 0
    assert wrap(np.array([True, False])).max_all().numpy() == np.array(True)
    assert wrap(np.array([100, 100], np.int8)).sum().numpy() == np.int8(-56)
    assert wrap(np.array([True, True, True])).sum().numpy() == np.int64(3)
    assert wrap(np.zeros((0,), f32)).sum().numpy() == 0 and wrap(np.zeros((0,), f32)).prod().numpy() == 1
    assert np.isnan(wrap(np.zeros((0,), f32)).mean().numpy())
    assert_same_elements(wrap(np.zeros((2, 0), f32)).sum(1).numpy(), np.zeros(2, f32))
    assert wrap(np.zeros((2, 0), f32)).sum(0).shape == [0]
    assert wrap(np.zeros((1, 1, 1), f32)).sum(0).shape == [1, 1]
    assert wrap(np.zeros((1, 1, 1), f32)).sum(0, True).shape == [1, 1, 1]


def test_cumsum_and_mean():
    rng = np.random.default_rng(14)
    for dtype in DTYPES:
        x = random_values(rng, dtype, (3, 4))
        for layout, v in layout_views(x):
            for dim in (0, 1, -1):
                xw = widen(x)
                want = xw.copy()
                with np.errstate(all="ignore"):
                    for k in range(1, x.shape[dim % 2]):
                        sl = [slice(None)] * 2
                        prev = [slice(None)] * 2
                        sl[dim % 2], prev[dim % 2] = k, k - 1
                        want[tuple(sl)] = (want[tuple(prev)] + xw[tuple(sl)]).astype(xw.dtype)
                assert_same_elements(wrap(v).cumsum(dim).numpy(), want)
                s = np_sum_dim(x, dim, True)
                mt = np_mean_type(s.dtype.name)
                with np.errstate(all="ignore"):
                    m = (s.astype(mt) / np.array(x.shape[dim % 2], mt)).astype(mt)
                assert_same_elements(wrap(v).mean(dim, True).numpy(), m)
    assert_same_elements(wrap(np.array([1, 2, 3], np.int32)).cumsum(0).numpy(), np.array([1, 3, 6], np.int32))
    assert wrap(np.array([True, True])).cumsum(0).dtype == "int64"
    assert wrap(np.array([100, 100], np.int8)).mean().numpy() == np.float32(-28.0)
    assert wrap(np.arange(4, dtype=np.int32)).mean().dtype == "float32"
    assert wrap(np.arange(4, dtype=np.float64)).mean().dtype == "float64"


# ---------------------------------------------------------------------------------------------
# Construction and joining


def test_construction():
    for start, end, step in [(0, 5, 2), (0, 6, 2), (3, 3, 1), (2, 3, 5), (5, 0, -2), (0, 5, -1), (5, 0, 1),
                             (-7, 7, 3), (2**31 - 10, 2**31 - 1, 4), (-2**31, -2**31 + 5, 2)]:
        assert_same_elements(to.arange(start, end, step).numpy(), np.arange(start, end, step, dtype=np.int64))
    assert_same_elements(to.zeros([2, 3], "int16").numpy(), np.zeros((2, 3), np.int16))
    assert to.zeros([0], "float32").shape == [0]
    z = to.zeros([], "float64")
    assert z.shape == [] and z.numpy() == 0
    assert_same_elements(to.full([2, 2], 1.5).numpy(), np.full((2, 2), 1.5, np.float32))


def test_cat_stack_split_against_numpy():
    rng = np.random.default_rng(15)
    for dtype in DTYPES:
        a = random_values(rng, dtype, (2, 3))
        b = random_values(rng, dtype, (2, 1))
        c = random_values(rng, dtype, (4, 3))
        for (la, va), (lc, vc) in zip(layout_views(a), layout_views(c)):
            assert_same_elements(to.cat([wrap(va), wrap(b)], -1).numpy(), np.concatenate([a, b], -1))
            assert_same_elements(to.cat([wrap(va), wrap(vc)], 0).numpy(), np.concatenate([a, c], 0))
            assert_same_elements(to.stack([wrap(va), wrap(va)], 0).numpy(), np.stack([a, a], 0))
            assert_same_elements(to.stack([wrap(va), wrap(va)], -1).numpy(), np.stack([a, a], -1))
            assert_same_elements(to.stack([wrap(va), wrap(va)], 1).numpy(), np.stack([a, a], 1))
    x = np.arange(10, dtype=np.float32).reshape(5, 2)
    pieces = to.split(wrap(x), [2, 3], 0)
    assert [p.shape for p in pieces] == [[2, 2], [3, 2]]
    for p, want in zip(pieces, np.split(x, [2], 0)):
        assert_same_elements(p.numpy(), want)
    pieces[1].fill_(7.0)
    assert np.all(x[2:] == 7.0)
    assert [p.shape for p in to.split(wrap(x), [1, 1], -1)] == [[5, 1], [5, 1]]
    assert [p.shape for p in to.split(wrap(np.zeros((5, 2))), [3, 3], 0)] == [[3, 2], [2, 2]]


def test_constant_pad_and_repeat_against_numpy():
    rng = np.random.default_rng(16)
    for dtype in DTYPES:
        x = random_values(rng, dtype, (2, 3))
        for layout, v in layout_views(x):
            for pad in [(1, 2), (1, 1, 2, 0), (0, 0), (3,), (1, 2, 5), (0, 1, 0, 1)]:
                pairs = len(pad) // 2
                width = [(0, 0)] * (2 - pairs) + [(pad[2 * i], pad[2 * i + 1]) for i in reversed(range(pairs))]
                want = np.pad(x, width)
                assert_same_elements(to.constant_pad_nd(wrap(v), list(pad), 0.0).numpy(), want)
            for reps in [[2, 3], [2], [2, 1, 1], [1, 1], [3, 0], [1, 2, 2]]:
                got = wrap(v).repeat(reps)
                assert_same_elements(got.numpy(), np.tile(x, reps)), (layout, reps)
    one = wrap(np.array([[1, 2]], np.int32))
    assert_same_elements(one.repeat([2, 3]).numpy(), np.tile(np.array([[1, 2]], np.int32), (2, 3)))
    shared = wrap(np.arange(6, dtype=np.float32).reshape(2, 3))
    assert shared.repeat([1, 1]).storage == shared.storage
    # The pad fill value other than 0.0 is logged and padding stays zero.
    padded = to.constant_pad_nd(wrap(np.ones((1, 1), np.float32)), [1, 0], 1.5)
    assert_same_elements(padded.numpy(), np.array([[0.0, 1.0]], np.float32))
