"""Raw tensor dumps and the list-to-tensor builders."""

import os
import tempfile

import numpy as np

import tessar_oracle as to
from oracle_util import base_array, wrap


def test_save_tensor_writes_row_major_bytes_of_views():
    base = base_array("float32", (4, 6)) * np.float32(1.5)
    views = {
        "packed": base,
        "transposed": base.T,
        "offset-slice": base[1:3, 2:5],
        "flipped": base[::-1, ::2],
        "empty": base[:0],
    }
    with tempfile.TemporaryDirectory() as d:
        for name, v in views.items():
            path = os.path.join(d, name)
            assert to.save_tensor(wrap(v), path) == to.OK
            with open(path + ".bin", "rb") as f:
                assert f.read() == np.ascontiguousarray(v).tobytes(), name


def test_save_tensor_refusals():
    with tempfile.TemporaryDirectory() as d:
        assert to.save_tensor(wrap(np.zeros(4, dtype=np.int8)), os.path.join(d, "b")) == to.Model_FailedToSaveTensor
        assert not os.path.exists(os.path.join(d, "b.bin"))
        assert to.save_tensor(wrap(np.zeros(4, dtype=np.float64)), os.path.join(d, "f")) == to.Model_FailedToSaveTensor
        missing = os.path.join(d, "missing", "x")
        assert to.save_tensor(wrap(np.zeros(2, dtype=np.float32)), missing) == to.Model_FailedToSaveTensor
        # int32 has four bytes per element and is written like float32.
        assert to.save_tensor(wrap(np.arange(3, dtype=np.int32)), os.path.join(d, "i")) == to.OK


def test_to_tensor_copies():
    values = [3, -4, 2**31 - 1]
    t = to.to_tensor_i32(values)
    values[0] = 0
    assert t.dtype == "int32" and t.shape == [3]
    np.testing.assert_array_equal(t.numpy(), np.array([3, -4, 2**31 - 1], dtype=np.int32))
    f = to.to_tensor_f64([0.5, float("nan")])
    assert f.dtype == "float64"
    assert f.numpy()[0] == 0.5 and np.isnan(f.numpy()[1])
    e = to.to_tensor_f64([])
    assert e.defined() and e.shape == [0]
