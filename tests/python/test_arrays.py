"""Result arrays and pinned buffers through the buffer protocol, made by the
test-only module."""

import numpy as np
import pytest

import _nqruntime_testing as testing
import nqruntime as nq
from conftest import status_of

# (maker, class, format, item size, numpy dtype)
KINDS = [
    (testing.ndarray_float, nq.NDArrayFloat, "f", 4, np.float32),
    (testing.ndarray_int8, nq.NDArrayInt8, "b", 1, np.int8),
    (testing.ndarray_uint8, nq.NDArrayUint8, "B", 1, np.uint8),
]


@pytest.mark.parametrize("shape", [[], [0], [2, 3], [1, 4, 4, 3]], ids=str)
@pytest.mark.parametrize("make, cls, fmt, itemsize, dtype", KINDS, ids=["float", "int8", "uint8"])
def test_buffer_of_a_result(shape, make, cls, fmt, itemsize, dtype):
    array = make(shape)
    assert type(array) is cls
    count = int(np.prod(shape))
    assert len(array) == count
    view = memoryview(array)
    assert (view.format, view.itemsize, view.shape, view.readonly) == (fmt, itemsize, tuple(shape), False)
    expected_strides = tuple(int(np.prod(shape[i + 1:])) * itemsize for i in range(len(shape)))
    assert view.strides == expected_strides
    values = np.asarray(array)
    assert values.dtype == dtype and values.shape == tuple(shape)
    assert values.flags.c_contiguous and values.flags.writeable
    assert np.array_equal(values.reshape(-1), np.arange(count).astype(dtype))
    if count:
        values.reshape(-1)[-1] = 7
        assert array[count - 1] == 7
    with pytest.raises(IndexError):
        array[count]
    with pytest.raises(TypeError):
        array[-1]
    assert list(array) == list(values.reshape(-1))
    del array
    # The view keeps the result's memory alive.
    assert np.array_equal(np.asarray(view).reshape(-1)[:-1], np.arange(count).astype(dtype)[:-1])


def test_bytes_read_by_element_type():
    assert testing.ndarray_int8([129])[128] == -128
    assert testing.ndarray_uint8([129])[128] == 128
    assert isinstance(testing.ndarray_float([1])[0], float)


@pytest.mark.parametrize("cls", [nq.NDArrayFloat, nq.NDArrayInt8, nq.NDArrayUint8, nq.PinnedMemoryFloat,
                                 nq.PinnedMemoryUint8, nq.ModelVariantHandle])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


@pytest.mark.parametrize("make, dtype, fmt, itemsize", [
    (testing.pinned_float, np.float32, "f", 4),
    (testing.pinned_uint8, np.uint8, "B", 1),
])
def test_pinned_memory_over_application_memory(make, dtype, fmt, itemsize):
    backing = np.zeros((4, 5), dtype=dtype)
    pinned = make(backing)
    assert type(pinned).__name__ == ("PinnedMemoryFloat" if dtype is np.float32 else "PinnedMemoryUint8")
    assert pinned.is_available() is True
    assert pinned.shape() == [4, 5]
    assert pinned.size() == 20 * itemsize
    view = memoryview(pinned)
    assert (view.format, view.shape, view.strides) == (fmt, (4, 5), (5 * itemsize, itemsize))
    np.asarray(pinned)[3, 4] = 9
    assert backing[3, 4] == 9


@pytest.mark.parametrize("make", [testing.empty_pinned_float, testing.empty_pinned_uint8])
def test_pinned_memory_that_is_not_available(make):
    pinned = make()
    assert pinned.is_available() is False
    assert pinned.shape() == []
    assert pinned.size() == 0
    # numpy.asarray drops the buffer's error and asks __array__, which raises it
    # rather than an array of one object; frombuffer asks for the buffer only.
    for request in (memoryview, np.frombuffer, np.asarray):
        assert status_of(request, pinned) == "PinnedMemory_NotAvailable"
