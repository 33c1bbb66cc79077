"""Helpers shared by the numpy-oracle tests of tessar."""

import numpy as np

import tessar_oracle as to

DTYPES = ["uint8", "int8", "int16", "int32", "int64", "float32", "float64", "bool"]
INT_TYPES = ["uint8", "int8", "int16", "int32", "int64"]
FLOAT_TYPES = ["float32", "float64"]


def base_array(dtype, shape):
    """Distinct, exactly representable values in row-major order."""
    n = int(np.prod(shape, dtype=np.int64))
    if dtype == "bool":
        flat = (np.arange(n, dtype=np.int64) % 3 == 1)
    else:
        flat = (np.arange(n, dtype=np.int64) % 100).astype(np.dtype(dtype))
    return flat.reshape(shape).copy()


def oracle_convert(src, dst):
    """numpy astype, with float to integer truncated to int32 (int64 for int64) first."""
    with np.errstate(invalid="ignore", over="ignore"):
        if src.dtype.kind == "f" and dst in INT_TYPES:
            if dst == "int64":
                return src.astype(np.int64)
            return np.trunc(src).astype(np.int32).astype(np.dtype(dst))
        return src.astype(np.dtype(dst))


def assert_same_elements(got, want):
    """Exact equality, NaN equal to NaN and the sign of zeros compared."""
    assert got.shape == want.shape
    assert got.dtype == want.dtype
    if want.dtype.kind == "f":
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        ok = ~np.isnan(want)
        np.testing.assert_array_equal(got[ok], want[ok])
        np.testing.assert_array_equal(np.signbit(got[ok]), np.signbit(want[ok]))
    else:
        np.testing.assert_array_equal(got, want)


def address(arr):
    return arr.__array_interface__["data"][0]


def wrap(arr):
    return to.wrap(arr)
