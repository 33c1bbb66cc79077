"""nn functions in float32 and float64 against float64 numpy formulas (rtol 1e-5)."""

import math

import numpy as np
import pytest

import tessar_oracle as to
from oracle_util import wrap

NEAREST, LINEAR = 20, 21
RTOL = 1e-5


def close(got, want, dtype):
    assert got.defined()
    g = got.numpy()
    assert g.dtype == np.dtype(dtype), (g.dtype, dtype)
    np.testing.assert_allclose(g.astype(np.float64), want, rtol=RTOL, atol=1e-5)


def normalise(x, axes, eps):
    x = x.astype(np.float64)
    m = x.mean(axis=axes, keepdims=True)
    v = ((x - m) ** 2).mean(axis=axes, keepdims=True)
    return (x - m) / np.sqrt(v + eps)


def affine(y, w, b):
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


FLOATS = ["float32", "float64"]


@pytest.mark.parametrize("dtype", FLOATS)
def test_layer_instance_and_group_norm(dtype):
    rng = np.random.default_rng(41)
    x = rng.normal(2.0, 3.0, (2, 4, 3, 5)).astype(dtype)
    wl = rng.normal(size=(3, 5)).astype(dtype)
    bl = rng.normal(size=(3, 5)).astype(dtype)
    wc = rng.normal(size=(4,)).astype(dtype)
    bc = rng.normal(size=(4,)).astype(dtype)
    per_channel = (1, 4, 1, 1)
    for w, b in [(None, None), (True, None), (None, True), (True, True)]:
        lw, lb = (wl if w else None), (bl if b else None)
        want = affine(normalise(x, (2, 3), 1e-5), lw, lb)
        got = to.layer_norm(wrap(x), [3, 5], 1e-5, wrap(lw) if w else None, wrap(lb) if b else None)
        close(got, want, dtype)
        cw, cb = (wc if w else None), (bc if b else None)
        want = affine(normalise(x, (2, 3), 1e-5), None if cw is None else cw.reshape(per_channel),
                      None if cb is None else cb.reshape(per_channel))
        got = to.instance_norm(wrap(x), 1e-5, wrap(cw) if w else None, wrap(cb) if b else None)
        close(got, want, dtype)
        groups = x.reshape(2, 2, -1)
        g = normalise(groups, (2,), 1e-5).reshape(x.shape)
        want = affine(g, None if cw is None else cw.reshape(per_channel), None if cb is None else cb.reshape(per_channel))
        got = to.group_norm(wrap(x), 2, 1e-5, wrap(cw) if w else None, wrap(cb) if b else None)
        close(got, want, dtype)
    # Whole-tensor layer norm and rank-3 inputs.
    close(to.layer_norm(wrap(x[0]), [4, 3, 5], 1e-5, None, None), normalise(x[0], (0, 1, 2), 1e-5), dtype)
    x3 = x.reshape(2, 4, 15)
    close(to.group_norm(wrap(x3), 4, 1e-5, wrap(wc), wrap(bc)),
          affine(normalise(x3, (2,), 1e-5), wc.reshape(1, 4, 1), bc.reshape(1, 4, 1)), dtype)


def test_group_norm_paths_agree():
    rng = np.random.default_rng(42)
    x = rng.integers(-20, 20, (1, 4, 2, 2))
    w, b = np.ones(4, np.float32), np.zeros(4, np.float32)
    fast = to.group_norm(wrap(x.astype(np.float32)), 2, 1e-5, wrap(w), wrap(b)).numpy()
    general = to.group_norm(wrap(x.astype(np.int64)), 2, 1e-5, wrap(w), wrap(b)).numpy()
    assert general.dtype == np.float32
    np.testing.assert_allclose(fast, general, rtol=1e-5, atol=1e-6)
    # Float32 of rank 3 and 5 takes extents 2 onwards as the spatial size.
    for shape in [(2, 6, 7), (1, 6, 2, 3, 2)]:
        y = rng.normal(size=shape).astype(np.float32)
        wc = rng.normal(size=6).astype(np.float32)
        bc = rng.normal(size=6).astype(np.float32)
        shape1 = (1, 6) + (1,) * (len(shape) - 2)
        want = affine(normalise(y.reshape(shape[0], 3, -1), (2,), 1e-5).reshape(shape), wc.reshape(shape1),
                      bc.reshape(shape1))
        close(to.group_norm(wrap(y), 3, 1e-5, wrap(wc), wrap(bc)), want, "float32")


def nearest_ref(x, size):
    n, c, h, w = x.shape
    oh, ow = size
    ry, rx = np.float32(h) / np.float32(oh), np.float32(w) / np.float32(ow)
    rows = [min(max(int((np.float32(y) + np.float32(0.5)) * ry - np.float32(0.5)), 0), h - 1) for y in range(oh)]
    cols = [min(max(int((np.float32(x_) + np.float32(0.5)) * rx - np.float32(0.5)), 0), w - 1) for x_ in range(ow)]
    return x[:, :, rows][:, :, :, cols].astype(np.float64)


def linear_ref(x, size):
    n, c, h, w = x.shape
    oh, ow = size

    def axis(out, inn):
        r = np.float32(inn) / np.float32(out)
        res = []
        for i in range(out):
            f = (np.float32(i) + np.float32(0.5)) * r - np.float32(0.5)
            lo = int(math.floor(f))
            i0, i1 = min(max(lo, 0), inn - 1), min(max(lo + 1, 0), inn - 1)
            res.append((i0, i1, float(np.float32(f - np.float32(i0)))))
        return res

    out = np.zeros((n, c, oh, ow))
    xd = x.astype(np.float64)
    for yi, (y0, y1, wy) in enumerate(axis(oh, h)):
        for xi, (x0, x1, wx) in enumerate(axis(ow, w)):
            top = xd[:, :, y0, x0] + (xd[:, :, y0, x1] - xd[:, :, y0, x0]) * wx
            bottom = xd[:, :, y1, x0] + (xd[:, :, y1, x1] - xd[:, :, y1, x0]) * wx
            out[:, :, yi, xi] = top + (bottom - top) * wy
    return out


@pytest.mark.parametrize("dtype", FLOATS)
def test_interpolate(dtype):
    rng = np.random.default_rng(43)
    for shape, size in [((1, 1, 2, 2), (4, 4)), ((2, 3, 4, 4), (2, 2)), ((1, 2, 3, 5), (7, 2)), ((1, 1, 5, 3), (5, 3)),
                        ((1, 1, 1, 1), (3, 2))]:
        x = rng.normal(size=shape).astype(dtype)
        view = np.swapaxes(np.ascontiguousarray(np.swapaxes(x, 2, 3)), 2, 3)
        close(to.interpolate(wrap(view), list(size), NEAREST), nearest_ref(x, size), dtype)
        close(to.interpolate(wrap(x), list(size), LINEAR), linear_ref(x, size), dtype)
    x = np.array([[[[1, 2], [3, 4]]]], dtype)
    got = to.interpolate(wrap(x), [4, 4], NEAREST).numpy()[0, 0]
    assert got[:, 0].tolist() == [1, 1, 1, 3] and got[0].tolist() == [1, 1, 1, 2]
    lin = to.interpolate(wrap(x), [4, 4], LINEAR).numpy()[0, 0]
    assert [lin[0, 0], lin[0, 3], lin[3, 0], lin[3, 3]] == [1, 2, 3, 4]
    assert to.interpolate(wrap(np.zeros((1, 1, 3, 3), dtype)), [0, 2], LINEAR).shape == [1, 1, 0, 2]


@pytest.mark.parametrize("dtype", FLOATS)
@pytest.mark.parametrize("mode", [NEAREST, LINEAR])
def test_interpolate_channel_last(dtype, mode):
    rng = np.random.default_rng(45)
    for shape, size in [((2, 3, 4, 5), (7, 3)), ((1, 8, 2, 2), (4, 4)), ((1, 5, 7, 3), (3, 6)), ((2, 4, 3, 3), (3, 3)),
                        ((1, 3, 1, 4), (2, 4))]:
        x = rng.normal(size=shape).astype(dtype)
        channel_last = np.ascontiguousarray(x.transpose(0, 2, 3, 1))
        got = to.interpolate(wrap(channel_last.transpose(0, 3, 1, 2)), list(size), mode)
        first = to.interpolate(wrap(x), list(size), mode)
        # Bit for bit the channel-first result, in channel-last memory order.
        np.testing.assert_array_equal(got.numpy(), first.numpy())
        assert got.permute([0, 2, 3, 1]).is_contiguous()
        assert first.is_contiguous()
    # A view whose channels are innermost but not packed is made contiguous first.
    strided = rng.normal(size=(1, 4, 4, 6)).astype(dtype)[:, :, :, ::2].transpose(0, 3, 1, 2)
    got = to.interpolate(wrap(strided), [5, 5], mode)
    np.testing.assert_array_equal(got.numpy(), to.interpolate(wrap(np.ascontiguousarray(strided)), [5, 5], mode).numpy())


@pytest.mark.parametrize("dtype", FLOATS + ["int32"])
def test_avg_pool_softmax_softplus(dtype):
    rng = np.random.default_rng(44)
    x = (rng.normal(size=(2, 3, 7, 6)) * 4).astype(dtype)
    out_type = "float64" if dtype == "float64" else "float32"
    for (kh, kw), (sh, sw) in [((2, 2), (2, 2)), ((3, 2), (1, 2)), ((1, 1), (1, 1)), ((7, 6), (1, 1)), ((2, 3), (3, 1))]:
        oh, ow = (7 - kh) // sh + 1, (6 - kw) // sw + 1
        want = np.zeros((2, 3, oh, ow))
        for i in range(oh):
            for j in range(ow):
                want[:, :, i, j] = x[:, :, i * sh:i * sh + kh, j * sw:j * sw + kw].astype(np.float64).mean(axis=(2, 3))
        close(to.avg_pool2d(wrap(x), [kh, kw], [sh, sw]), want, out_type)
    assert to.avg_pool2d(wrap(np.zeros((1, 1, 5, 5), np.float32)), [2], [2]).shape == [1, 1, 2, 2]
    for dim in (0, 1, -1, 2):
        xd = x.astype(np.float64)
        e = np.exp(xd - xd.max(axis=dim, keepdims=True))
        close(to.softmax(wrap(x), dim), e / e.sum(axis=dim, keepdims=True), out_type)
    if dtype != "int32":
        close(to.softplus(wrap(x)), np.log(np.exp(x.astype(np.float64)) + 1), dtype)


def test_nn_edge_rows():
    row = to.layer_norm(wrap(np.array([[1, 2, 3]], np.float32)), [3], 0.0, None, None).numpy()
    np.testing.assert_allclose(row, [[-1.2247449, 0, 1.2247449]], rtol=1e-6)
    half = to.softmax(wrap(np.array([1000, 1000], np.float32)), 0).numpy()
    assert half.tolist() == [0.5, 0.5]
    assert np.isinf(to.softplus(wrap(np.array([100.0], np.float32))).numpy()[0])
    np.testing.assert_allclose(to.softplus(wrap(np.array([0.0], np.float32))).numpy(), [math.log(2)], rtol=1e-7)
    padded = to.pad(wrap(np.ones((2, 2), np.float32)), [1, 1, 0, 1], 2.0).numpy()
    assert padded.shape == (3, 4) and padded.sum() == 4 and padded[2].sum() == 0
    # Softmax rows whose maximum comes late, and NaN first or later.
    x = np.array([[1.0, 5.0, -2.0], [np.nan, 1.0, 2.0], [1.0, np.nan, 2.0]], np.float32)
    got = to.softmax(wrap(x), 1).numpy()
    assert np.all(np.isnan(got[1])) and np.all(np.isnan(got[2]))
    e = np.exp(x[0].astype(np.float64) - 5.0)
    np.testing.assert_allclose(got[0], e / e.sum(), rtol=1e-6)
