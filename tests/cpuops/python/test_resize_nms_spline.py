"""Resize, non-maximum suppression and the spline transform against numpy and plain Python."""

import math

import numpy as np
import pytest

import cpuops_oracle

from conftest import expect, layer, run

RNG = np.random.default_rng(23)
F32 = np.float32


def half_pixel(extent_in, extent_out):
    """Source coordinates of the output positions, in float32 as the layer forms them."""
    ratio = F32(extent_in) / F32(extent_out)
    return (np.arange(extent_out, dtype=F32) + F32(0.5)) * ratio - F32(0.5)


def resize_axis(x, axis, extent, mode):
    f = half_pixel(x.shape[axis], extent)
    last = x.shape[axis] - 1
    if mode == "nearest":
        return np.take(x, np.clip(np.trunc(f).astype(np.int64), 0, last), axis=axis)
    low = np.floor(f).astype(np.int64)
    i0, i1 = np.clip(low, 0, last), np.clip(low + 1, 0, last)
    shape = [1] * x.ndim
    shape[axis] = extent
    weight = (f - i0.astype(F32)).reshape(shape)
    a, b = np.take(x, i0, axis=axis), np.take(x, i1, axis=axis)
    return a + (b - a) * weight


def resized(x, target, mode):
    """The width pass (last changed dimension), then the height pass, in float32."""
    changed = [d for d in range(x.ndim) if x.shape[d] != target[d]]
    unchanged = [d for d in range(x.ndim) if x.shape[d] == target[d]]
    perm = unchanged + changed
    for axis in (perm[3], perm[2]):
        x = resize_axis(x, axis, target[axis], mode)
    return x


EXTENTS = [(2, 4), (3, 7), (7, 3), (5, 5)]
# Input and target shape from an extent pair: the last two of NCHW, H and W of NHWC, only W.
LAYOUTS = {
    "last two": lambda e: (1, 2, e, e + 1),
    "HWC": lambda e: (2, e, e + 1, 3),
    "one": lambda e: (1, 3, 4, e),
}


@pytest.mark.parametrize("mode", ["nearest", "linear"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("extents", EXTENTS, ids=lambda e: f"{e[0]}to{e[1]}")
def test_resize(mode, layout, extents):
    source, target = (LAYOUTS[layout](e) for e in extents)
    x = RNG.normal(size=source).astype(F32)
    got = run(layer("Resize", resize_mode=mode, srcShape=list(target)), [x])
    expect(got, resized(x, target, mode), F32)


@pytest.mark.parametrize("mode", ["nearest", "linear"])
def test_resize_channel_last_and_first_agree(mode):
    hwc = RNG.normal(size=(2, 5, 6, 3)).astype(F32)
    chw = np.ascontiguousarray(hwc.transpose(0, 3, 1, 2))
    last = run(layer("Resize", resize_mode=mode, srcShape=[2, 9, 4, 3]), [hwc])
    first = run(layer("Resize", resize_mode=mode, srcShape=[2, 3, 9, 4]), [chw])
    np.testing.assert_array_equal(last, first.transpose(0, 2, 3, 1))
    # A channel-first view of channel-last memory resizes alike.
    view = run(layer("Resize", resize_mode=mode, srcShape=[2, 3, 9, 4]), [hwc.transpose(0, 3, 1, 2)])
    np.testing.assert_array_equal(view, first)


def test_resize_spec_rows():
    a, b = 1.5, -2.0
    x = np.array([[[[a, b]]]], F32)
    expect(run(layer("Resize", resize_mode="nearest", srcShape=[1, 1, 1, 4]), [x]), [[[[a, a, a, b]]]], F32)
    expect(run(layer("Resize", resize_mode="linear", srcShape=[1, 1, 1, 4]), [x]),
           [[[[a, 0.75 * a + 0.25 * b, 0.25 * a + 0.75 * b, b]]]], F32)
    assert run(layer("Resize", resize_mode="linear", srcShape=[1, 4, 4, 3]), [np.ones((1, 2, 2, 3), F32)]).shape == \
        (1, 4, 4, 3)
    float64 = RNG.normal(size=(1, 2, 3, 3))
    expect(run(layer("Resize", resize_mode="linear", srcShape=[1, 2, 5, 4]), [float64]),
           resized(float64, (1, 2, 5, 4), "linear"), np.float64, tolerance=1e-12)


NO_FILTER = -99999.0


def corners_of(boxes):
    """Centre form to corners in the boxes' element type (float32 in float32, others through float64)."""
    work = boxes.astype(F32 if boxes.dtype == F32 else np.float64)
    cx, cy, w, h = (work[..., i] for i in range(4))
    x1 = cx - w * work.dtype.type(0.5)
    y1 = cy - h * work.dtype.type(0.5)
    return np.stack([x1, y1, x1 + w, y1 + h], axis=-1).astype(boxes.dtype)


def greedy(boxes, scores, iou, score_thres=NO_FILTER, max_output=0, center=False):
    """One image and class at a time: best box first, drop what overlaps it by iou or more."""
    if center:
        boxes = corners_of(boxes)
    b64, s64 = boxes.astype(np.float64), scores.astype(np.float64)
    rows = []
    for image in range(s64.shape[0]):
        for cls in range(s64.shape[1]):
            s = s64[image, cls]
            positions = [n for n in range(len(s)) if score_thres == NO_FILTER or s[n] > score_thres]
            order = sorted(positions, key=lambda n: (math.isnan(s[n]), -s[n] if not math.isnan(s[n]) else 0, n))
            picked = 0
            while order:
                i = order.pop(0)
                if not s[i] > 0:
                    break
                rows.append((image, cls, i))
                picked += 1
                if max_output > 0 and picked == max_output:
                    break
                x1, y1, x2, y2 = b64[image, i]
                area = abs(x2 - x1) * abs(y2 - y1)
                kept = []
                for j in order:
                    u1, v1, u2, v2 = b64[image, j]
                    w = max(min(u2, x2) - max(u1, x1), 0.0)
                    h = max(min(v2, y2) - max(v1, y1), 0.0)
                    inter = w * h
                    with np.errstate(invalid="ignore", divide="ignore"):
                        ratio = np.float64(inter) / np.float64(area + abs(u2 - u1) * abs(v2 - v1) - inter)
                    if ratio < iou:
                        kept.append(j)
                order = kept
    return np.array(rows, dtype=boxes.dtype).reshape(-1, 3)


def clustered(images, count, scale, rng):
    centres = rng.uniform(0, scale, (images, 6, 2))
    pick = rng.integers(0, 6, (images, count))
    xy = np.take_along_axis(centres, pick[..., None].repeat(2, -1), 1) + rng.normal(0, scale / 40, (images, count, 2))
    wh = rng.uniform(scale / 10, scale / 5, (images, count, 2))
    return np.concatenate([xy - wh / 2, xy + wh / 2], axis=-1)


def nms_layer(iou=0.5, score_thres=NO_FILTER, max_output=0, center=False):
    return layer("NMS", 2, max_output=max_output, iou_thres=iou, score_thres=score_thres, is_center=center)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("center", [False, True])
@pytest.mark.parametrize("score_thres", [NO_FILTER, 0.3])
@pytest.mark.parametrize("max_output", [0, 1, 3])
def test_nms(dtype, center, score_thres, max_output):
    rng = np.random.default_rng(5)
    boxes = clustered(2, 40, 100.0, rng)
    if center:
        boxes = np.concatenate([(boxes[..., :2] + boxes[..., 2:]) / 2, boxes[..., 2:] - boxes[..., :2]], axis=-1)
    boxes = boxes.astype(dtype)
    scores = rng.uniform(0, 1, (2, 3, 40)).astype(F32)
    scores[0, 0, 5:9] = 0.5  # ties
    scores[1, 2, 3] = np.nan
    want = greedy(boxes, scores, 0.5, score_thres, max_output, center)
    got = run(nms_layer(0.5, score_thres, max_output, center), [boxes, scores])
    expect(got, want, dtype)
    assert len(want) >= 6


def test_nms_of_two_classes_of_20000_boxes_within_a_requests_bounds():
    """Charged the comparisons it makes, not the 399,980,000 pairs it might compare."""
    rng = np.random.default_rng(7)
    boxes = clustered(1, 20000, 100.0, rng).astype(F32)
    scores = rng.uniform(0, 1, (1, 2, 20000)).astype(F32)
    status, got = cpuops_oracle.run_in_request(nms_layer(0.5), [boxes, scores])
    assert status == "OK"
    expect(got, greedy(boxes, scores, 0.5), F32)


def anchor_boxes():
    """The 8,400 boxes of a 640 x 640 detector's three grids (80, 40 and 20 cells a side), each box three quarters
    of its cell: boxes of one grid never overlap, and a box overlaps one of another grid by at most a quarter."""
    grids = []
    for stride in (8, 16, 32):
        cells = 640 // stride
        centre = (np.arange(cells) + 0.5) * stride
        cy, cx = np.meshgrid(centre, centre, indexing="ij")
        half = 0.375 * stride
        grids.append(np.stack([cx - half, cy - half, cx + half, cy + half], axis=-1).reshape(-1, 4))
    return np.concatenate(grids)[None].astype(F32)


def test_nms_of_8400_boxes_and_80_classes_within_a_requests_bounds():
    """A detector's output at score 0.25 with no cap: none suppresses another, so each class compares every pair
    of its some 6,300 candidates, and selects them all, best score first."""
    boxes = anchor_boxes()
    scores = np.random.default_rng(8).uniform(0, 1, (1, 80, 8400)).astype(F32)
    status, got = cpuops_oracle.run_in_request(nms_layer(0.5, 0.25), [boxes, scores])
    assert status == "OK"
    want = []
    for cls in range(80):
        s = scores[0, cls]
        candidates = np.nonzero(s > np.float32(0.25))[0]
        order = candidates[np.argsort(-s[candidates], kind="stable")]
        want.append(np.stack([np.zeros_like(order), np.full_like(order, cls), order], axis=1))
    expect(got, np.concatenate(want), F32)


def test_nms_scores_of_other_types_and_unit_boxes():
    rng = np.random.default_rng(6)
    unit = (clustered(1, 30, 1.0, rng)).astype(F32)
    scores = rng.uniform(0, 1, (1, 2, 30))
    for score_type in [np.float64, np.float32, np.int32]:
        s = (scores * 100).astype(score_type) if score_type == np.int32 else scores.astype(score_type)
        expect(run(nms_layer(0.4), [unit, s]), greedy(unit, s, 0.4), F32)
    # Boxes within [0, 1] suppress each other as any others do.
    assert len(greedy(unit, scores, 0.4)) < 30


def test_nms_spec_rows():
    boxes = np.array([[[0, 0, 10, 10], [1, 1, 11, 11], [20, 20, 30, 30]]], F32)
    scores = np.array([[[0.9, 0.8, 0.7]]], F32)
    expect(run(nms_layer(0.5), [boxes, scores]), [[0, 0, 0], [0, 0, 2]], F32)
    expect(run(nms_layer(0.5, 0.75), [boxes, scores]), [[0, 0, 0]], F32)
    expect(run(nms_layer(0.5, 0.95), [boxes, scores]), np.zeros((0, 3)), F32)
    # A ratio equal to the threshold suppresses: 81 / 119.
    expect(run(nms_layer(81 / 119), [boxes.astype(np.float64), scores]), [[0, 0, 0], [0, 0, 2]], np.float64)
    apart = np.array([[[0, 0, 1, 1], [5, 5, 6, 6], [9, 9, 10, 10]]], F32)
    expect(run(nms_layer(0.5), [apart, np.array([[[0.6, 0.0, 0.5]]], F32)]), [[0, 0, 0], [0, 0, 2]], F32)
    assert run(nms_layer(0.5), [apart, np.array([[[0.0, -1.0, 0.0]]], F32)]).shape == (0, 3)
    # The selected box's exact coordinates bound the overlap: 102.01 / 114.39 is above 0.88
    # (truncated to [0, 0, 10, 10] it would be 100 / 116.4, below).
    near = np.array([[[0.5, 0.5, 10.7, 10.7], [0.0, 0.0, 10.6, 10.6]]], F32)
    expect(run(nms_layer(0.88), [near, np.array([[[0.9, 0.8]]], F32)]), [[0, 0, 0]], F32)
    centre = np.array([[[5, 5, 10, 10], [40, 40, 2, 2]]], F32)
    expect(run(nms_layer(0.5, center=True), [centre, np.array([[[0.9, 0.8]]], F32)]), [[0, 0, 0], [0, 0, 1]], F32)
    expect(run(nms_layer(0.5, max_output=1), [apart, np.array([[[0.6, 0.7, 0.0]]], F32)]), [[0, 0, 1]], F32)
    two = run(nms_layer(0.5), [np.concatenate([apart, apart]), np.ones((2, 2, 3), F32)])
    expect(two, [[i, c, n] for i in range(2) for c in range(2) for n in range(3)], F32)


def softplus(v):
    return np.log1p(np.exp(v))


def knots(unnormalised, minimum, bound):
    e = np.exp(unnormalised - unnormalised.max(-1, keepdims=True))
    sizes = minimum + (1 - minimum * unnormalised.shape[-1]) * e / e.sum(-1, keepdims=True)
    k = np.concatenate([np.zeros(sizes.shape[:-1] + (1,)), np.cumsum(sizes, -1)], -1) * 2 * bound - bound
    k[..., 0], k[..., -1] = -bound, bound
    return k


def forward_spline(x, widths, heights, derivatives, bound):
    """The forward direction in float64: abscissa x to ordinate."""
    boundary = math.log(math.expm1(1 - 1e-3))
    pad = np.full(derivatives.shape[:-1] + (1,), boundary)
    d = softplus(np.concatenate([pad, derivatives, pad], -1)) + 1e-3
    cw, ch = knots(widths, 1e-3, bound), knots(heights, 1e-3, bound)
    inside = (x >= -bound) & (x <= bound)
    k = np.clip((x[..., None] >= cw).sum(-1) - 1, 0, widths.shape[-1] - 1)
    take = lambda t, i=0: np.take_along_axis(t, (k + i)[..., None], -1)[..., 0]
    w, h = take(cw, 1) - take(cw), take(ch, 1) - take(ch)
    delta, d0, d1 = h / w, take(d), take(d, 1)
    r = (x - take(cw)) / w
    y = take(ch) + h * (delta * r * r + d0 * r * (1 - r)) / (delta + (d0 + d1 - 2 * delta) * r * (1 - r))
    return np.where(inside, y, x)


def spline_layer(bins=10, bound=5.0, channels=192):
    return layer("MeloTTSPiecewiseRationalQuadraticTransform", 2, filter_channels=channels, num_bins=bins,
                 tail_bound=bound)


def split_parameters(parameters, c, bins, channels):
    b, _, t, _ = parameters.shape
    p = parameters.astype(np.float64).reshape(b, t, c, 3 * bins - 1)
    scale = math.sqrt(np.float32(channels))
    return p[..., :bins] / scale, p[..., bins:2 * bins] / scale, p[..., 2 * bins:]


def test_spline_inverts_the_forward_spline():
    rng = np.random.default_rng(9)
    signal = rng.uniform(-6, 6, (2, 1, 7, 3)).astype(F32)
    parameters = rng.normal(0, 3, (2, 1, 7, 3 * 29)).astype(F32)
    got = run(spline_layer(), [signal, parameters])
    assert got.shape == signal.shape and got.dtype == F32
    widths, heights, derivatives = split_parameters(parameters, 3, 10, 192)
    back = forward_spline(got[:, 0].astype(np.float64), widths, heights, derivatives, 5.0)
    np.testing.assert_allclose(back, signal[:, 0], atol=1e-4)
    tails = np.abs(signal) > 5
    assert tails.any()
    np.testing.assert_array_equal(got[tails], signal[tails])


IDENTITY = math.log(math.expm1(0.999))


def identity_parameters(t, c, bins):
    p = np.zeros((1, 1, t, c, 3 * bins - 1), F32)
    p[..., 2 * bins:] = IDENTITY
    return p.reshape(1, 1, t, c * (3 * bins - 1))


@pytest.mark.parametrize("bins, bound, values", [
    (10, 5.0, [-5.0, -4.3, -1.0, 0.0, 1.0, 2.5, 5.0, 7.0]),  # 1.0 lies on a knot
    (10, 32.0, [-32.0, 32.0, 31.9, 0.5]),
    (1, 3.0, [-3.0, 0.25, 2.0]),
    (1001, 5.0, [-4.0, 0.001, 4.9]),
], ids=["knots", "bound 32", "one bin", "1001 bins"])
def test_spline_identity(bins, bound, values):
    signal = np.array(values, F32).reshape(1, 1, 1, -1)
    got = run(spline_layer(bins, bound), [signal, identity_parameters(1, len(values), bins)])
    expect(got, signal, F32, tolerance=2e-5 * bound)


def test_spline_empty_signal():
    got = run(spline_layer(), [np.zeros((2, 1, 0, 3), F32), np.zeros((2, 1, 0, 87), F32)])
    assert got.shape == (2, 1, 0, 3)
