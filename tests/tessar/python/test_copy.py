"""Seeded property test of copy_ and to: random destination views, broadcastable sources."""

import numpy as np

from oracle_util import DTYPES, assert_same_elements, base_array, oracle_convert, wrap

ROUNDS = 400


def random_view(rng, shape, dtype):
    """A parent buffer and a function giving a view of `shape` over it: permuted, sliced from a
    larger extent and flipped at random."""
    ndim = len(shape)
    perm = [int(p) for p in rng.permutation(ndim)]
    parent_shape = [shape[p] + int(rng.integers(0, 2)) for p in perm]
    parent = base_array(dtype, parent_shape)
    if dtype != "bool":
        parent = (parent + np.array(rng.integers(0, 50), dtype=parent.dtype)).astype(parent.dtype)
    starts = [parent_shape[d] - shape[p] for d, p in enumerate(perm)]
    inverse = [int(i) for i in np.argsort(perm)]
    flips = [d for d in range(ndim) if rng.random() < 0.3]

    def make(buffer):
        v = buffer[tuple(slice(s, None) for s in starts)] if ndim else buffer[...]
        v = np.transpose(v, inverse)
        for d in flips:
            v = np.flip(v, d)
        return v

    view = make(parent)
    assert view.shape == tuple(shape)
    return parent, make


def test_copy_and_to_match_numpy():
    rng = np.random.default_rng(20240611)
    for _ in range(ROUNDS):
        dtype = DTYPES[int(rng.integers(0, len(DTYPES)))]
        ndim = int(rng.integers(0, 6))
        dst_shape = [int(rng.integers(0, 5)) for _ in range(ndim)]
        # The source drops leading dimensions and turns some extents into 1.
        keep = int(rng.integers(0, ndim + 1))
        src_shape = [1 if rng.random() < 0.3 else e for e in dst_shape[ndim - keep :]]
        dst_parent, make_dst = random_view(rng, dst_shape, dtype)
        src_parent, make_src = random_view(rng, src_shape, dtype)
        src = make_src(src_parent)
        if rng.random() < 0.2 and src.ndim:
            # A source that is itself a broadcast view (stride 0).
            src = np.broadcast_to(src[..., :1], src.shape)

        expected = dst_parent.copy()
        make_dst(expected)[...] = src
        wrap(make_dst(dst_parent)).copy_(wrap(src))
        # The whole parent compares: elements outside the view stay as they were.
        np.testing.assert_array_equal(dst_parent, expected, err_msg=f"{dtype} {dst_shape} <- {src_shape}")

        target = DTYPES[int(rng.integers(0, len(DTYPES)))]
        out = wrap(src).to(target)
        assert out.defined()
        if target != dtype:
            assert out.is_contiguous()
            assert_same_elements(out.numpy(), oracle_convert(src, target))


def test_copy_refuses_and_leaves_destination():
    dst = base_array("float32", (2, 3))
    t = wrap(dst)
    t.copy_(wrap(base_array("float32", (3, 2))))
    t.copy_(wrap(base_array("int32", (2, 3))))
    np.testing.assert_array_equal(dst, base_array("float32", (2, 3)))


def test_transposing_walks_larger_than_a_tile():
    rng = np.random.default_rng(7)
    for dtype, shape in [("float32", (70, 40)), ("int64", (33, 65)), ("uint8", (300, 257)), ("float64", (3, 40, 50))]:
        base = base_array(dtype, shape)
        v = np.swapaxes(base, -1, -2)
        if rng.random() < 0.5:
            v = v[..., ::-1, :]
        t = wrap(v)
        np.testing.assert_array_equal(t.contiguous().numpy(), np.ascontiguousarray(v))
        np.testing.assert_array_equal(t.to("float64" if dtype != "float64" else "int32").numpy(),
                                      oracle_convert(v, "float64" if dtype != "float64" else "int32"))
        dst = np.zeros(v.shape, dtype=v.dtype)
        wrap(dst).copy_(t)
        np.testing.assert_array_equal(dst, v)
