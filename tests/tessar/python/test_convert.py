"""Conversion matrix: every pair of element types, edge values and layouts, against numpy."""

import numpy as np
import pytest

from oracle_util import DTYPES, FLOAT_TYPES, assert_same_elements, oracle_convert, wrap

# Edge values per source type: type limits, wrap-around points, rounding points and specials.
COMMON = [0, 1, -1, 44, 127, -128, 200, 255, 256, 300, -56, 70000, -70000, 2**24 + 1, 2**31 - 1, -2**31]
EDGE = {
    "uint8": [0, 1, 44, 127, 128, 200, 255],
    "int8": [0, 1, -1, -56, 127, -128],
    "int16": [0, 1, -1, 255, 256, 300, -300, 32767, -32768],
    "int32": COMMON,
    "int64": COMMON + [2**32 + 5, 2**53 + 1, -(2**53 + 1), 2**63 - 1, -2**63],
    "float32": [0.0, -0.0, 1.5, -1.5, 2.5, 300.7, -300.7, 255.9, 70000.0, 2**24 + 1, 2.0**31, -2.0**31,
                2.0**31 + 512, 2.0**63, -2.0**63, 1e30, float("nan"), float("inf"), float("-inf"), 1e-45],
    "float64": [0.0, -0.0, 1.5, -1.5, 2.5, 300.7, -300.7, 70000.0, 2**24 + 1, 2**53 + 1, 2147483647.9,
                -2147483648.9, 2.0**31, -2147483649.0, 2.0**63, -2.0**63, 1e300, 3.4028235e38 * 2,
                1.0000000596046448, float("nan"), float("inf"), float("-inf"), 5e-324],
    "bool": [False, True],
}


def source_values(dtype):
    vals = EDGE[dtype]
    if dtype in FLOAT_TYPES:
        return np.array(vals, dtype=np.float64).astype(dtype)
    if dtype == "bool":
        return np.array(vals, dtype=bool)
    info = np.iinfo(dtype)
    return np.array([v for v in vals if info.min <= v <= info.max], dtype=dtype)


def layouts(flat):
    """(name, array view) pairs over the same values."""
    n = flat.size
    yield "packed", flat.copy()
    grid = np.concatenate([flat, flat[: (-n) % 3]]).reshape(3, -1).copy()
    yield "transposed", grid.T
    yield "stride0", np.broadcast_to(flat[:, None], (n, 3))
    yield "offset-slice", np.concatenate([flat, flat])[3 : 3 + n]
    yield "flipped", flat.copy()[::-1]
    yield "zero-extent", flat.copy()[:0].reshape(0, 4)


@pytest.mark.parametrize("src", DTYPES)
@pytest.mark.parametrize("dst", DTYPES)
def test_conversion_matrix(src, dst):
    flat = source_values(src)
    for name, view in layouts(flat):
        t = wrap(view)
        out = t.to(dst)
        assert out.defined(), name
        got = out.numpy()
        if src == dst:
            assert out.storage == t.storage, name
            continue
        assert out.is_contiguous(), name
        assert out.offset == 0
        assert out.storage != t.storage
        assert_same_elements(got, oracle_convert(view, dst))


def test_absent_type_is_a_shallow_copy():
    a = np.arange(6, dtype=np.float32).reshape(2, 3).T
    t = wrap(a)
    s = t.to(None)
    assert s.storage == t.storage and s.strides == t.strides
