"""Synchronous inference rows on the echo models of an emulated card: which
row the arguments reach, the values against numpy, in-place outputs, and a
request that runs out of memory."""

import os

import numpy as np
import pytest

import nqruntime as nq
from conftest import child_results, run_child, status_of

HWC = (1, 4, 4, 3)
CHW = (1, 3, 4, 4)


def ramp(shape, dtype=np.float32):
    count = int(np.prod(shape))
    if dtype is np.float32:
        return (6.5 * np.arange(count) - 150).astype(np.float32).reshape(shape)
    if dtype is np.int8:
        return (np.arange(count) * 5 % 256 - 128).astype(np.int8).reshape(shape)
    return (np.arange(count) * 5 % 256).astype(np.uint8).reshape(shape)


def echoed(x):
    """What the echo model gives back for float32 input: the int8 the card holds."""
    return np.clip(np.floor(x + 0.5), -128, 127).astype(np.float32)


@pytest.fixture(scope="module")
def echo(models, accelerator):
    model = nq.Model(models("echo"))
    model.launch(accelerator)
    return model


@pytest.fixture
def echo_u8(models, spare_accelerator):
    model = nq.Model(models("echo-u8"))
    model.launch(spare_accelerator)
    yield model
    model.dispose()


@pytest.mark.parametrize("shape", [HWC, (3, 4, 4, 3)], ids=["batch1", "batch3"])
def test_returning_rows_match_numpy(echo, shape):
    x = ramp(shape)
    [y] = echo.infer([x])
    assert type(y) is nq.NDArrayFloat
    assert np.array_equal(np.asarray(y), echoed(x))
    [y] = echo.infer((x,), cache_size=0)
    assert np.array_equal(np.asarray(y), echoed(x))
    [y] = echo.infer([x], param=[])
    assert np.array_equal(np.asarray(y), echoed(x))
    [y] = echo.infer_chw([np.ascontiguousarray(x.transpose(0, 3, 1, 2))])
    assert np.asarray(y).shape == (shape[0], 3, 4, 4)
    assert np.array_equal(np.asarray(y), echoed(x).transpose(0, 3, 1, 2))


def test_in_place_rows_write_the_callers_arrays(echo):
    x = ramp(HWC)
    y = np.full(HWC, 77, dtype=np.float32)
    assert echo.infer([x], [y]) is None
    assert np.array_equal(y, echoed(x))
    y[...] = 77
    assert echo.infer(**{"in": [x], "out": [y], "cache_size": 0}) is None
    assert np.array_equal(y, echoed(x))
    y_chw = np.zeros(CHW, dtype=np.float32)
    assert echo.infer_chw([np.ascontiguousarray(x.transpose(0, 3, 1, 2))], [y_chw]) is None
    assert np.array_equal(y_chw, echoed(x).transpose(0, 3, 1, 2))


def test_int8_rows(echo):
    x = ramp(HWC, np.int8)
    [y] = echo.infer([x])
    assert type(y) is nq.NDArrayInt8 and np.array_equal(np.asarray(y), x)
    out = np.zeros(HWC, dtype=np.int8)
    echo.infer([x], [out])
    assert np.array_equal(out, x)
    [f] = echo.infer_to_float([x])
    assert np.asarray(f).dtype == np.float32 and np.array_equal(np.asarray(f), x.astype(np.float32))
    x_chw = np.ascontiguousarray(x.transpose(0, 3, 1, 2))
    [f] = echo.infer_chw_to_float([x_chw])
    assert np.array_equal(np.asarray(f), x_chw.astype(np.float32))
    [y] = echo.infer_chw([x_chw])
    assert np.array_equal(np.asarray(y), x_chw)


def test_uint8_rows(echo, echo_u8):
    u = ramp(HWC, np.uint8)
    assert status_of(lambda: echo.infer([u])) == "Model_DtypeMismatched"
    [y] = echo_u8.infer([u])
    assert type(y) is nq.NDArrayFloat
    assert np.array_equal(np.asarray(y), u.astype(np.float32) - 128)
    out = np.zeros(HWC, dtype=np.float32)
    assert echo_u8.infer([u], [out]) is None
    assert np.array_equal(out, u.astype(np.float32) - 128)
    [y] = echo_u8.infer_chw([np.ascontiguousarray(u.transpose(0, 3, 1, 2))])
    assert np.array_equal(np.asarray(y), u.astype(np.float32).transpose(0, 3, 1, 2) - 128)
    assert status_of(lambda: echo_u8.infer([ramp(HWC)])) == "Model_DtypeMismatched"


def test_uint8_on_the_minimal_model(models, spare_accelerator):
    model = nq.Model(models("minimal"))
    model.launch(spare_accelerator)
    assert status_of(lambda: model.infer([ramp(HWC, np.uint8)])) == "Model_DtypeMismatched"
    [zeros] = model.infer([ramp(HWC)])
    assert not np.asarray(zeros).any()
    model.dispose()


F, I, U = np.float32, np.int8, np.uint8

# Arguments that no row takes: the incompatible-arguments TypeError.
REFUSED = [
    ("float64", lambda: ([ramp(HWC).astype(np.float64)],), {}),
    ("mixed", lambda: ([ramp(HWC), ramp(HWC, I)],), {}),
    ("uint8 in, int8 out", lambda: ([ramp(HWC, U)], [np.zeros(HWC, I)]), {}),
    ("str", lambda: ("abc",), {}),
    ("bytes", lambda: (b"abc",), {}),
    ("nested list", lambda: ([[1.0, 2.0]],), {}),
    ("None", lambda: (None,), {}),
    ("None out", lambda: ([ramp(HWC)], None), {}),
    ("cache -1", lambda: ([ramp(HWC)],), {"cache_size": -1}),
    ("cache 2**32", lambda: ([ramp(HWC)],), {"cache_size": 2**32}),
    ("cache 1.0", lambda: ([ramp(HWC)],), {"cache_size": 1.0}),
    ("param of ints", lambda: ([ramp(HWC)], [np.zeros(HWC, F)], [1]), {}),
]


@pytest.mark.parametrize("name, args, kwargs", REFUSED, ids=[r[0] for r in REFUSED])
def test_arguments_no_row_takes(echo, name, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        echo.infer(*args(), **kwargs)


class Tagged(np.ndarray):
    pass


def test_rows_chosen_by_argument_shape(echo):
    x = ramp(HWC)
    assert status_of(lambda: echo.infer([])) == "Model_ShapeMismatched"
    # An empty out list takes the in-place row; the runtime's replacement cannot reach the caller.
    assert status_of(lambda: echo.infer([x], [])) == "Model_ShapeMismatched"
    assert status_of(lambda: echo.infer([x], [np.zeros((4, 4, 3), F)], [])) == "Model_ShapeMismatched"
    # A BatchParam list takes the returning row with parameters; NPU-only variants do not use them.
    [y] = echo.infer([x], [nq.BatchParam()])
    assert np.array_equal(np.asarray(y), echoed(x))
    # The largest cache size passes the binding; a model without caches does not use it.
    assert len(echo.infer([x], cache_size=4294967295)) == 1
    [y] = echo.infer([x.view(Tagged)])
    assert np.array_equal(np.asarray(y), echoed(x))
    assert status_of(echo.infer, [np.zeros((), np.float32)]) == "Model_ShapeMismatched"


def test_in_place_outputs_the_runtime_replaced(echo):
    x = ramp(HWC)
    wrong = np.full((4, 4, 3), 5, dtype=np.float32)
    assert status_of(lambda: echo.infer([x], [wrong])) == "Model_ShapeMismatched"
    assert (wrong == 5).all()
    # A surplus output array is left alone.
    extra = np.full(HWC, 5, dtype=np.float32)
    y = np.zeros(HWC, dtype=np.float32)
    assert echo.infer([x], [y, extra]) is None
    assert np.array_equal(y, echoed(x)) and (extra == 5).all()


def test_read_only_arrays(echo):
    frozen = np.frombuffer(ramp(HWC).tobytes(), dtype=np.float32).reshape(HWC)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        echo.infer([frozen])
    y = np.zeros(HWC, dtype=np.float32)
    y.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        echo.infer([ramp(HWC)], [y])


def test_results_outlive_their_model(models, spare_accelerator):
    model = nq.Model(models("echo"))
    model.launch(spare_accelerator)
    x = ramp(HWC)
    [y] = model.infer([x])
    del model
    assert np.array_equal(np.asarray(y), echoed(x))


def test_model_not_launched(models):
    model = nq.Model(models("echo"))
    assert status_of(lambda: model.infer([ramp(HWC)])) == "Model_NotLaunched"
    assert status_of(lambda: model.infer([ramp(HWC)], [np.zeros(HWC, F)])) == "Model_NotLaunched"


# A request of 65,536 samples, its memory confined: by an address-space limit
# that leaves it 64 MiB, or, under the address sanitizer (which reserves
# terabytes of address space), by the sanitizer's cap of 8 MiB on one
# allocation. Three such requests, then an ordinary one, then dispose.
OUT_OF_MEMORY = """
import ctypes, re, resource
if CONFINE == "address space":
    # One heap, large blocks mapped one by one, free memory given back: what
    # the process has mapped is what it uses.
    libc = ctypes.CDLL(None)
    for option, value in ((-8, 1), (-3, 65536), (-1, 65536)):
        libc.mallopt(option, value)
import numpy as np
import nqruntime as nq
model = nq.Model(MODEL)
model.launch(nq.Accelerator())
big = np.zeros((65536, 4, 4, 3), dtype=np.uint8)
small = (np.arange(48) * 5 % 256).astype(np.uint8).reshape(1, 4, 4, 3)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
if CONFINE == "address space":
    with open("/proc/self/status") as status:
        mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", status.read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20), hard))
for _ in range(3):
    try:
        model.infer([big])
        print("RESULT no error", flush=True)
    except MemoryError as error:
        print("RESULT MemoryError " + str(error).split("\\n")[0], flush=True)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
[y] = model.infer([small])
print("RESULT " + ("right" if np.array_equal(np.asarray(y), small.astype(np.float32) - 128) else "wrong"), flush=True)
model.dispose()
"""


def test_a_request_out_of_memory_raises_memory_error(models):
    sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
    confine = "allocation cap" if sanitized else "address space"
    env = {}
    if sanitized:
        cap = ":allocator_may_return_null=1:max_allocation_size_mb=8"
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + cap
    code = OUT_OF_MEMORY.replace("CONFINE", repr(confine)).replace("MODEL", repr(models("echo-u8")))
    child = run_child(code, env=env, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    results = child_results(child)
    assert len(results) == 4, child.stdout[-3000:]
    statuses = ("BadAlloc", "Driver_FailedToAllocateHostMemory")
    for line in results[:3]:
        assert line in [f"MemoryError {status} occurred." for status in statuses], line
    assert results[3] == "right"
    assert "unreleased buffer" not in child.stdout
