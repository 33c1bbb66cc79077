"""Runs a host layer through cpuops_oracle and checks what every row must hold."""

import json

import numpy as np
import pytest

import cpuops_oracle

# Element-type codes of the tensor library: bool loses to any type, otherwise the larger code wins.
CODES = {np.dtype(t): i for i, t in enumerate([np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32,
                                               np.float64])}


def promoted(*dtypes):
    dtypes = [np.dtype(d) for d in dtypes if np.dtype(d) != np.bool_]
    return max(dtypes, key=CODES.get) if dtypes else np.dtype(np.bool_)


def layer(layer_type, inputs=1, **keys):
    desc = {"layerName": "l", "layerType": layer_type, "inputList": ["x", "y", "z"][:inputs],
            "outputList": ["l"], "isUnsupported": True, "srcShape": [1], "removeActList": []}
    desc.update(keys)
    status, handle = cpuops_oracle.construct(json.dumps(desc))
    assert status == "OK", status
    return handle


def run(handle, arrays, expected_status="OK"):
    """Runs twice: the same status and result both times, inputs and constants unchanged."""
    before = [a.copy() for a in arrays]
    constants = [None if c is None else c.copy() for c in (handle.constant, handle.constant2)]
    status, first = cpuops_oracle.run(handle, arrays)
    first = None if first is None else first.copy()
    again_status, again = cpuops_oracle.run(handle, arrays)
    assert status == expected_status
    assert again_status == status
    for a, b in zip(arrays, before):
        np.testing.assert_array_equal(a, b)
    for c, b in zip((handle.constant, handle.constant2), constants):
        if b is None:
            assert c is None
        else:
            np.testing.assert_array_equal(c, b)
    if first is None:
        assert again is None
    else:
        np.testing.assert_array_equal(again, first)
    return first


def expect(result, want, dtype=None, tolerance=0.0):
    want = np.asarray(want)
    assert result is not None
    assert result.dtype == np.dtype(dtype if dtype is not None else want.dtype)
    assert result.shape == want.shape
    if tolerance:
        np.testing.assert_allclose(result, want, rtol=tolerance, atol=tolerance)
    else:
        np.testing.assert_array_equal(result, want)
