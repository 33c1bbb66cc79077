"""Clamp, gather, masked operations, nonzero and where against numpy."""

import numpy as np

import tessar_oracle as to
from oracle_util import (DTYPES, FLOAT_TYPES, assert_same_elements, broadcast_operands, layout_views, promote,
                         random_values, wrap)

NAN = float("nan")


def np_clamp(x, lo, hi):
    t = np.where(lo > x, lo, x)
    return np.where(hi < t, hi, t)


def test_clamp_with_tensor_bounds():
    rng = np.random.default_rng(21)
    for dx in DTYPES:
        for dl in ("int8", "float32", "uint8"):
            for shapes in [((2, 3), (3,), ()), ((2, 1), (1, 4), (2, 4)), ((), (), ())]:
                x = random_values(rng, dx, shapes[0])
                lo = random_values(rng, dl, shapes[1])
                hi = random_values(rng, dl, shapes[2])
                common = promote(promote(dx, dl), dl)
                for layout, v in layout_views(x):
                    got = wrap(v).clamp(wrap(lo), wrap(hi))
                    if common == "bool":
                        assert not got.defined()
                        continue
                    want = np_clamp(x.astype(common), lo.astype(common), hi.astype(common))
                    assert_same_elements(got.numpy(), np.asarray(want).astype(common))


def test_clamp_rows():
    got = wrap(np.array([-3, 4, 9], np.int32)).clamp_scalars(0.0, 6.0)
    assert_same_elements(got.numpy(), np.array([0, 4, 6], np.float32))
    assert wrap(np.array([1.0])).clamp_scalars(0.0, 6.0).dtype == "float64"
    u8 = np.uint8
    assert wrap(np.array([200], u8)).clamp(wrap(np.array(10, u8)), wrap(np.array(100, u8))).numpy() == 100
    assert_same_elements(wrap(np.array([1, 60, 200], u8)).clamp(wrap(np.array(50, u8)), wrap(np.array(20, u8))).numpy(),
                         np.array([20, 20, 20], u8))
    f = np.array([NAN, -5, 5], np.float32)
    assert_same_elements(wrap(f).clamp_scalars(NAN, 1.0).numpy(), np.array([NAN, -5, 1], np.float32))
    assert_same_elements(wrap(f).clamp_scalars(-1.0, NAN).numpy(), np.array([NAN, -1, 5], np.float32))
    assert wrap(np.array([True])).clamp_scalars(0.0, 1.0).dtype == "float32"
    assert not wrap(np.array([True])).clamp(wrap(np.array(False)), wrap(np.array(True))).defined()
    assert wrap(np.zeros((2, 3), np.float32)).clamp(wrap(np.zeros(3, np.float32)),
                                                    wrap(np.array(1, np.float32))).shape == [2, 3]
    assert not wrap(np.zeros((2, 3), np.float32)).clamp(wrap(np.zeros(2, np.float32)),
                                                        wrap(np.array(1, np.float32))).defined()


def test_gather_against_take_along_axis():
    rng = np.random.default_rng(22)
    for dtype in DTYPES:
        x = random_values(rng, dtype, (3, 4, 5))
        for layout, v in layout_views(x):
            for dim in (0, 1, 2, -1):
                d = dim % 3
                shape = [2, 3, 4]
                shape[d] = 6
                idx = rng.integers(0, x.shape[d], shape).astype(np.int64)
                want = np.take_along_axis(x[:shape[0] if d != 0 else None, :shape[1] if d != 1 else None,
                                            :shape[2] if d != 2 else None], idx, d)
                assert_same_elements(wrap(v).gather(dim, wrap(idx)).numpy(), want)
    x = np.array([[1, 2], [3, 4]], np.int32)
    idx = np.array([[0, 0], [1, 0]], np.int64)
    assert_same_elements(wrap(x).gather(1, wrap(idx)).numpy(), np.array([[1, 1], [4, 3]], np.int32))
    assert_same_elements(wrap(x).gather(-1, wrap(idx)).numpy(), np.array([[1, 1], [4, 3]], np.int32))


def test_masked_operations():
    rng = np.random.default_rng(23)
    for dtype in DTYPES:
        x = random_values(rng, dtype, (2, 3, 4))
        for mshape in [(4,), (3, 1), (2, 3, 4), (), (1, 1, 4)]:
            mask = rng.integers(0, 2, mshape).astype(bool)
            full = np.broadcast_to(mask, x.shape)
            for layout, v in layout_views(x):
                target = np.array(v)
                t = wrap(v)
                t.masked_fill_(wrap(mask), 2.7)
                # 2.7 stored as a scalar of the type: truncated for integers, true for bool.
                want = target.copy()
                want[full] = np.array(2.7 if dtype in FLOAT_TYPES else 2).astype(dtype)
                assert_same_elements(np.array(v), want)
            src = random_values(rng, dtype, (30,))
            for layout, v in layout_views(x):
                before = np.array(v)
                wrap(v).masked_scatter_(wrap(mask), wrap(src))
                want = before.copy()
                want[full] = src[: int(full.sum())]
                assert_same_elements(np.array(v), want)
        for mshape in [(2,), (3, 1), (2, 2, 3, 4), (4,)]:
            mask = rng.integers(0, 2, mshape).astype(bool)
            xs = random_values(rng, dtype, (2, 3, 4) if mshape != (2,) else (4, 2))
            for layout, v in layout_views(xs):
                b = np.broadcast_arrays(xs, mask)
                assert_same_elements(wrap(v).masked_select(wrap(mask)).numpy(), b[0][b[1]])
    m = np.array([[True, False], [True, True]])
    x = np.array([[1, 2], [3, 4]], np.int32)
    wrap(x).masked_scatter_(wrap(m), wrap(np.array([10, 20, 30, 40], np.int32)))
    assert_same_elements(x, np.array([[10, 2], [20, 30]], np.int32))
    y = np.zeros((2, 3), np.float32)
    wrap(y).masked_fill_(wrap(np.array(True)), 5.0)
    assert np.all(y == 5.0)


def test_nonzero_and_where():
    rng = np.random.default_rng(24)
    for dtype in DTYPES:
        for shape in [(2, 3), (4,), (2, 0, 3), (3, 1, 2)]:
            x = random_values(rng, dtype, shape)
            for layout, v in layout_views(x):
                want = np.stack(np.nonzero(x), axis=1).astype(np.int64) if x.ndim else None
                assert_same_elements(wrap(v).nonzero().numpy(), want.reshape(-1, x.ndim))
    assert wrap(np.array(3, np.int32)).nonzero().shape == [1, 0]
    assert wrap(np.array(0, np.int32)).nonzero().shape == [0, 0]
    assert wrap(np.zeros((2, 3), np.int8)).nonzero().shape == [0, 2]
    assert_same_elements(wrap(np.array([np.nan, -0.0, 0.0, 1.0], np.float32)).nonzero().numpy(),
                         np.array([[0], [3]], np.int64))
    for da in DTYPES:
        for db in DTYPES:
            c = rng.integers(0, 2, (2, 1)).astype(bool)
            a = random_values(rng, da, (3,))
            b = random_values(rng, db, ())
            common = promote(da, db)
            got = wrap(a).where(wrap(c), wrap(b))
            assert_same_elements(got.numpy(), np.where(c, a.astype(common), b.astype(common)))
    assert not wrap(np.zeros(2, np.int32)).where(wrap(np.zeros(2, np.uint8)), wrap(np.zeros(2, np.int32))).defined()


def test_where_and_clamp_over_broadcast_operands_at_every_inner_extent():
    """Each operand kind (stored, stride-0 views, operands broadcast by the operation, one element,
    transposed and flipped views) in each position, over results of shape (3, n) for n from 0 to
    70; the last triple repeats one element in every operand."""
    rng = np.random.default_rng(25)
    types = [("float32", "float32"), ("int8", "int8"), ("float64", "int16"), ("int64", "uint8")]
    for n in range(71):
        dx, dy = types[n % len(types)]
        conds = broadcast_operands(rng, "bool", n)
        xs, ys = broadcast_operands(rng, dx, n), broadcast_operands(rng, dy, n)
        triples = [(i, (i + 1 + n) % len(xs), (i + 2 + 2 * n) % len(xs)) for i in range(len(xs))] + [(3, 3, 6)]
        common = promote(dx, dy)
        for i, j, k in triples:
            (lc, c), (lx, x), (ly, y) = conds[i], xs[j], ys[k]
            context = f"n {n}: {lc} {dx} {lx} {dy} {ly}"
            got = wrap(x).where(wrap(c), wrap(y))
            assert got.defined(), context
            assert_same_elements(got.numpy(), np.where(c, x.astype(common), y.astype(common)))
            got = wrap(x).clamp(wrap(y), wrap(xs[i][1]))
            assert got.defined(), context
            assert_same_elements(got.numpy(), np.asarray(np_clamp(x.astype(common), y.astype(common),
                                                                  xs[i][1].astype(common))).astype(common))
