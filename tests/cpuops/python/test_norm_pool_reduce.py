"""Normalisation, pooling and reduction layers against float64 numpy, one table per family."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

from conftest import expect, layer, run

RNG = np.random.default_rng(11)


def normalised(x, axes, eps):
    x = x.astype(np.float64)
    mean = x.mean(axis=axes, keepdims=True)
    return (x - mean) / np.sqrt(((x - mean) ** 2).mean(axis=axes, keepdims=True) + eps)


def norm_keys(scale, bias, eps=1e-5):
    return {"scale": scale.ravel().tolist(), "scale_shape": list(scale.shape), "bias": bias.ravel().tolist(),
            "bias_shape": list(bias.shape), "epsilon": eps}


@pytest.mark.parametrize("fmt", ["NCHW", "NHWC"])
def test_instance_norm(fmt):
    x = RNG.normal(1.0, 2.0, (2, 3, 4, 5)).astype(np.float32)
    scale, bias = RNG.normal(size=3).astype(np.float32), RNG.normal(size=3).astype(np.float32)
    handle = layer("InstanceNormalization", dataformats=[fmt], **norm_keys(scale, bias))
    if fmt == "NCHW":
        want = normalised(x, (2, 3), 1e-5) * scale.reshape(1, 3, 1, 1) + bias.reshape(1, 3, 1, 1)
        expect(run(handle, [x]), want, np.float32, tolerance=1e-5)
    else:
        nhwc = np.ascontiguousarray(x.transpose(0, 2, 3, 1))
        want = normalised(nhwc, (1, 2), 1e-5) * scale + bias
        expect(run(handle, [nhwc]), want, np.float32, tolerance=1e-5)


@pytest.mark.parametrize("groups", [1, 2, 4])
def test_group_norm(groups):
    x = RNG.normal(-1.0, 3.0, (2, 4, 3, 3)).astype(np.float32)
    scale, bias = RNG.normal(size=4).astype(np.float32), RNG.normal(size=4).astype(np.float32)
    handle = layer("GroupNormalization", num_group=groups, **norm_keys(scale, bias))
    want = normalised(x.reshape(2, groups, -1), (2,), 1e-5).reshape(x.shape)
    want = want * scale.reshape(1, 4, 1, 1) + bias.reshape(1, 4, 1, 1)
    expect(run(handle, [x]), want, np.float32, tolerance=1e-5)
    if groups == 4:
        # As many groups as channels is instance normalisation.
        same = run(layer("InstanceNormalization", **norm_keys(scale, bias)), [x])
        np.testing.assert_allclose(run(handle, [x]), same, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("trailing", [[5], [4, 5]], ids=str)
def test_layer_norm(trailing):
    x = RNG.normal(0.5, 2.0, (2, 3, 4, 5)).astype(np.float32)
    scale = RNG.normal(size=trailing).astype(np.float32)
    bias = RNG.normal(size=trailing).astype(np.float32)
    handle = layer("LayerNormalization", normalized_shape=trailing, **norm_keys(scale, bias, 1e-3))
    axes = tuple(range(4 - len(trailing), 4))
    expect(run(handle, [x]), normalised(x, axes, 1e-3) * scale + bias, np.float32, tolerance=1e-5)


PADS = {"none": (0, 0, 0, 0), "west-east 1": (1, 1, 0, 0), "north-south 2": (0, 0, 2, 2), "uneven": (1, 0, 2, 1)}
WINDOWS = [(2, 2), (3, 1), (3, 2)]


def pooled(x_nchw, pad, kernel, stride):
    west, east, north, south = pad
    padded = np.pad(x_nchw.astype(np.float64), ((0, 0), (0, 0), (north, south), (west, east)))
    windows = sliding_window_view(padded, (kernel, kernel), axis=(2, 3))[:, :, ::stride, ::stride]
    return windows.mean(axis=(-2, -1))


@pytest.mark.parametrize("fmt", ["NCHW", "NHWC"])
@pytest.mark.parametrize("pad", list(PADS))
@pytest.mark.parametrize("window", WINDOWS, ids=lambda w: f"{w[0]}/{w[1]}")
def test_pooling(fmt, pad, window):
    kernel, stride = window
    x = RNG.uniform(-4, 4, (2, 3, 7, 6)).astype(np.float32)
    west, east, north, south = PADS[pad]
    keys = {"pad_mode": "constant", "pool_mode": "avgpool", "kernel_height": kernel, "kernel_width": kernel,
            "stride_height": stride, "stride_width": stride, "pad_west": west, "pad_east": east,
            "pad_north": north, "pad_south": south, "is_include_pad": True, "dataformats": [fmt]}
    want = pooled(x, PADS[pad], kernel, stride)
    if fmt == "NCHW":
        expect(run(layer("Pooling", **keys), [x]), want, np.float32, tolerance=1e-6)
    else:
        nhwc = np.ascontiguousarray(x.transpose(0, 2, 3, 1))
        expect(run(layer("Pooling", **keys), [nhwc]), want.transpose(0, 2, 3, 1), np.float32, tolerance=1e-6)


def test_pooling_spec_rows():
    x = np.arange(16, dtype=np.float32).reshape(1, 1, 4, 4)
    keys = {"pad_mode": "constant", "pool_mode": "avgpool", "kernel_height": 2, "kernel_width": 2,
            "stride_height": 2, "stride_width": 2, "pad_west": 0, "pad_east": 0, "pad_north": 0, "pad_south": 0,
            "is_include_pad": True}
    expect(run(layer("Pooling", **keys), [x]), [[[[2.5, 4.5], [10.5, 12.5]]]], np.float32)
    keys.update(pad_west=1, pad_east=1)
    widened = run(layer("Pooling", **keys), [x])
    assert widened.shape == (1, 1, 2, 3)
    expect(widened, pooled(x, (1, 1, 0, 0), 2, 2), np.float32)
    assert widened[0, 0, 0, 0] == 1.0  # (0 + 0 + 0 + 4) / 4: the padding zeros count


REDUCERS = {"ReduceMin": np.min, "ReduceMax": np.max, "ReduceProd": np.prod, "ReduceMean": np.mean,
            "ReduceSum": np.sum}
AXES = [[1], [-1], [1, 2], [2, 1], []]


def reduce_dtype(layer_type, dtype):
    if layer_type == "ReduceMean":
        return np.dtype(np.float32)
    if layer_type in ("ReduceSum", "ReduceProd") and dtype == np.bool_:
        return np.dtype(np.int64)
    return np.dtype(dtype)


# Every type in float32, int64 and bool; the mean also in float64.
REDUCE_TYPES = [(t, d) for t in REDUCERS for d in [np.float32, np.int64, np.bool_]] + [("ReduceMean", np.float64)]


@pytest.mark.parametrize("layer_type, dtype", REDUCE_TYPES, ids=[f"{t}-{np.dtype(d).name}" for t, d in REDUCE_TYPES])
@pytest.mark.parametrize("axes", AXES, ids=str)
@pytest.mark.parametrize("keep", [False, True])
def test_reduce(layer_type, dtype, axes, keep):
    x = RNG.integers(0, 3, (2, 3, 2, 3)).astype(dtype)
    if dtype == np.float32:
        x = x + RNG.uniform(0.5, 1.0, x.shape).astype(np.float32)
    handle = layer(layer_type, keep_dims=keep, noop_with_empty_axes=False, reduce_axes=axes)
    op = REDUCERS[layer_type]
    want = x.astype(np.float64) if dtype != np.bool_ or layer_type in ("ReduceSum", "ReduceProd", "ReduceMean") else x
    if not axes:
        want = np.asarray(op(want))
    for axis in axes:
        want = op(want, axis=axis, keepdims=keep)
    out_type = reduce_dtype(layer_type, dtype)
    want = np.asarray(want).astype(out_type)
    expect(run(handle, [x]), want, out_type, tolerance=1e-5 if out_type.kind == "f" else 0.0)


def test_reduce_spec_rows():
    x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    sum_keys = {"noop_with_empty_axes": False}
    expect(run(layer("ReduceSum", keep_dims=False, reduce_axes=[1], **sum_keys), [x]), x.sum(axis=1))
    expect(run(layer("ReduceSum", keep_dims=True, reduce_axes=[1], **sum_keys), [x]), x.sum(axis=1, keepdims=True))
    x4 = np.arange(120, dtype=np.float32).reshape(2, 3, 4, 5)
    expect(run(layer("ReduceSum", keep_dims=False, reduce_axes=[1, 2], **sum_keys), [x4]),
           x4.sum(axis=1).sum(axis=2))
    expect(run(layer("ReduceSum", keep_dims=True, reduce_axes=[1, 2], **sum_keys), [x4]),
           x4.sum(axis=(1, 2), keepdims=True))
    square = np.array([[1, 2], [3, 4]], np.float32)
    expect(run(layer("ReduceSum", keep_dims=True, reduce_axes=[], **sum_keys), [square]), np.float32(10))
    expect(run(layer("ReduceSum", keep_dims=True, noop_with_empty_axes=True, reduce_axes=[]), [square]), square)
    expect(run(layer("ReduceMean", keep_dims=False, reduce_axes=[0], **sum_keys), [np.array([1, 2], np.int64)]),
           np.float32(1.5))
    expect(run(layer("ReduceMax", keep_dims=False, reduce_axes=[0], **sum_keys),
               [np.array([[1, 5], [7, 2]], np.int64)]), np.array([7, 5], np.int64))
