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


# Type codes as the library orders them; bool loses to any other type.
CODES = {"uint8": 0, "int8": 1, "int16": 2, "int32": 3, "int64": 4, "float32": 5, "float64": 6, "bool": 7}


def promote(a, b):
    """The library's promotion: an absent type loses, bool loses, else the larger code."""
    if a is None:
        return b
    if b is None:
        return a
    if a == "bool":
        return b
    if b == "bool":
        return a
    return a if CODES[a] >= CODES[b] else b


def layout_views(arr, rng=None):
    """(name, view) pairs holding the values of `arr` in the same logical order: packed,
    transposed storage, a strided slice, a flipped view, and (for broadcastable shapes) a
    stride-0 expansion of the first row."""
    yield "packed", arr.copy()
    if arr.ndim >= 2:
        base = np.ascontiguousarray(np.swapaxes(arr, -1, -2))
        yield "transposed", np.swapaxes(base, -1, -2)
    if arr.ndim >= 1:
        wide = np.zeros(arr.shape[:-1] + (arr.shape[-1] * 2,), dtype=arr.dtype)
        wide[..., ::2] = arr
        yield "sliced", wide[..., ::2]
        flipped = np.ascontiguousarray(np.flip(arr, -1))
        yield "flipped", np.flip(flipped, -1)


def expanded_view(arr):
    """A stride-0 view repeating the first element along the first dimension, and its values."""
    if arr.ndim == 0 or arr.shape[0] == 0:
        return None
    row = np.ascontiguousarray(arr[:1])
    return np.broadcast_to(row, arr.shape)


def random_values(rng, dtype, shape):
    """Values of `dtype` that reach the wrap-around points of the integer types and the signs,
    zeros and NaN of the float types."""
    n = int(np.prod(shape, dtype=np.int64))
    if dtype == "bool":
        return (rng.integers(0, 2, n) == 1).reshape(shape)
    if dtype in FLOAT_TYPES:
        vals = rng.normal(0, 20, n).astype(dtype)
        specials = np.array([0.0, -0.0, np.nan, 1.5, -2.5, np.inf, -np.inf], dtype=dtype)
        pick = rng.random(n) < 0.15
        vals[pick] = specials[rng.integers(0, specials.size, int(pick.sum()))]
        return vals.reshape(shape)
    info = np.iinfo(dtype)
    edges = np.array([info.min, info.max, 0, 1, -1 if info.min < 0 else 2, 100, 7], dtype=np.int64)
    vals = rng.integers(max(info.min, -1000), min(info.max, 1000) + 1, n, dtype=np.int64)
    pick = rng.random(n) < 0.2
    vals[pick] = edges[rng.integers(0, edges.size, int(pick.sum()))]
    return vals.astype(dtype).reshape(shape)


BROADCAST_ROWS = 3


def broadcast_operands(rng, dtype, n):
    """(name, array) pairs of operand kinds that broadcast to (3, n): stored arrays, stride-0 views
    that repeat a row, a column or one element, arrays the operation broadcasts itself, and views
    whose last dimension is neither packed nor repeated."""
    rows = BROADCAST_ROWS
    full = random_values(rng, dtype, (rows, n))
    col = random_values(rng, dtype, (rows, 1))
    row = random_values(rng, dtype, (1, n))
    one = random_values(rng, dtype, (1, 1))
    transposed = np.swapaxes(np.ascontiguousarray(np.swapaxes(full, 0, 1)), 0, 1)
    flipped = np.flip(np.ascontiguousarray(np.flip(full, -1)), -1)
    return [
        ("packed", full),
        ("view repeating a column", np.broadcast_to(col, (rows, n))),
        ("view repeating a row", np.broadcast_to(row, (rows, n))),
        ("view repeating one element", np.broadcast_to(one, (rows, n))),
        ("column", col),
        ("row", row),
        ("one element", one.reshape(1)),
        ("transposed", transposed),
        ("flipped", flipped),
    ]
