"""NPUData in host and device memory on an emulated card: its views,
movements between residencies, and inference on it."""

import gc

import numpy as np
import pytest

import nqruntime as nq
from conftest import HEAP_WALL_FUNCTIONS, child_results, error_lines, heap_wall_env, run_child, status_name, \
    status_of

HWC = [1, 4, 4, 3]
CHW = [1, 3, 4, 4]


def ramp():
    return (6.5 * np.arange(48) - 150).astype(np.float32).reshape(HWC)


def quantised(x):
    """What the echo model's input holds once on the card: int8 values."""
    return np.clip(np.floor(x + 0.5), -128, 127).astype(np.float32)


@pytest.fixture(scope="module")
def echo(models, accelerator):
    model = nq.Model(models("echo"))
    model.launch(accelerator)
    return model


def on_core0():
    config = nq.ModelConfig()
    core = nq.CoreId()
    core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
    config.set_single_core_mode([core])
    return config


@pytest.fixture(scope="module")
def resident(models, accelerator):
    model = nq.Model(models("resident"), on_core0())
    model.launch(accelerator)
    return model


def test_host_data_then_device_data(echo, accelerator):
    data = echo.acquire_input_npu_data(HWC, 0, False)
    assert (data.dev_no(), data.hardware_name(), data.data_type(), data.shape()) == (-1, "", nq.DataType.Float32, HWC)
    data.launch(accelerator)
    assert (data.dev_no(), data.hardware_name()) == (0, "orvix-rb")
    assert status_of(memoryview, data) == "InternalError"
    data.cpu()
    assert data.dev_no() == -1 and memoryview(data).shape == tuple(HWC)


@pytest.mark.parametrize("dtype, fmt, itemsize", [
    (nq.DataType.Float32, "f", 4), (nq.DataType.Int8, "b", 1),
])
def test_views_describe_the_host_copy(echo, dtype, fmt, itemsize):
    data = echo.acquire_output_npu_data(HWC, 0, False, dtype)
    view = memoryview(data)
    assert (view.format, view.itemsize, view.shape, view.readonly) == (fmt, itemsize, tuple(HWC), False)
    np.asarray(data)[...] = 7
    assert (np.asarray(data) == 7).all()


def test_uint8_view(resident):
    data = resident.acquire_input_npu_data(shape=HWC, idx=0, upload=False, dtype=nq.DataType.Uint8)
    view = memoryview(data)
    assert (view.format, view.itemsize, view.shape) == ("B", 1, tuple(HWC))


@pytest.mark.parametrize("route", ["launch and cpu", "copy to device, back to host", "copy from itself"])
def test_movements_give_the_quantised_values(echo, accelerator, route):
    x = ramp()
    data = echo.acquire_input_npu_data(HWC, 0, False)
    np.asarray(data)[...] = x
    if route == "launch and cpu":
        data.launch(accelerator)
        data.cpu()
        result = data
    elif route == "copy to device, back to host":
        device = echo.acquire_input_npu_data(HWC, 0, True)
        device.copy_from(data)
        result = echo.acquire_input_npu_data(HWC, 0, False)
        result.copy_from(device)
    else:
        data.launch(accelerator)
        data.copy_from(data)
        data.cpu()
        result = data
    assert np.array_equal(np.asarray(result), quantised(x))


@pytest.mark.parametrize("call", [
    lambda d: d.launch(d), lambda d: d.launch(None), lambda d: d.copy_from(nq.Buffer()),
    lambda d: d.copy_from(np.zeros(HWC, np.float32)), lambda d: d.copy_from(),
])
def test_wrong_classes_are_refused(echo, call):
    with pytest.raises(TypeError):
        call(echo.acquire_input_npu_data(HWC, 0, False))


def test_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        nq.NPUData()


@pytest.mark.parametrize("upload", [False, True], ids=["host", "device"])
@pytest.mark.parametrize("method, in_shape, out_shape", [
    ("infer_npu_data", HWC, [4, 4, 3]),
    ("infer_npu_data_chw", CHW, [3, 4, 4]),
])
def test_inference_returns_or_fills_outputs(resident, upload, method, in_shape, out_shape):
    infer = getattr(resident, method)
    data = resident.acquire_input_npu_data(in_shape, 0, upload)
    outputs = infer([data], [])
    assert [(type(o), o.dev_no(), o.shape(), o.data_type()) for o in outputs] == [
        (nq.NPUData, 0 if upload else -1, out_shape, nq.DataType.Float32)]
    given = resident.acquire_output_npu_data(out_shape, 0, upload)
    assert infer(inputs=[data], outputs=[given], cache_size=0) is None
    assert given.dev_no() == (0 if upload else -1)


@pytest.mark.parametrize("call, status", [
    (lambda m, h, d: m.infer_npu_data([d], [m.infer_npu_data([h], [])[0]]), "InternalError"),
    (lambda m, h, d: m.infer_npu_data([h, d], []), "Model_ShapeMismatched"),
    (lambda m, h, d: m.infer_npu_data([h, h], []), "Model_ShapeMismatched"),
    (lambda m, h, d: m.infer_npu_data([], []), "Model_ShapeMismatched"),
    (lambda m, h, d: m.infer_npu_data_chw([h], []), "Model_ShapeMismatched"),
    (lambda m, h, d: m.acquire_output_npu_data(HWC, 1, False), "Model_ShapeMismatched"),
    (lambda m, h, d: m.acquire_input_npu_data(HWC, -1, False), "Model_ShapeMismatched"),
    (lambda m, h, d: m.acquire_input_npu_data(HWC, 0, False, nq.DataType.Float16), "Model_DtypeMismatched"),
])
def test_refusals_on_resident(resident, call, status):
    host = resident.acquire_input_npu_data(HWC, 0, False)
    device = resident.acquire_input_npu_data(HWC, 0, True)
    assert status_of(call, resident, host, device) == status


# numpy's spellings of an element type, beside the DataType members, as source text; the data type they give.
NPU_DATA_SPELLINGS = [
    ("nq.DataType.Float32", "Float32"), ("np.float32", "Float32"), ("'float32'", "Float32"),
    ("np.dtype(np.float32)", "Float32"), ("nq.DataType.Int8", "Int8"), ("np.int8", "Int8"), ("'i1'", "Int8"),
]


@pytest.mark.parametrize("side", ["input", "output"])
@pytest.mark.parametrize("spelling, data_type", NPU_DATA_SPELLINGS)
def test_acquisitions_take_numpys_spellings(echo, side, spelling, data_type):
    handle = echo.get_model_variant_handle(0)
    for owner in (echo, handle):
        data = getattr(owner, f"acquire_{side}_npu_data")(HWC, 0, False, eval(spelling))
        assert (type(owner).__name__, data.data_type().name) == (type(owner).__name__, data_type)


@pytest.mark.parametrize("spelling", ["nq.DataType.Uint8", "np.uint8", "'uint8'"])
def test_uint8_spellings(resident, spelling):
    assert resident.acquire_input_npu_data(HWC, 0, False, eval(spelling)).data_type() == nq.DataType.Uint8


NPU_DATA_TAKES = "dtype takes a DataType or float32, float16, int8 or uint8"


@pytest.mark.parametrize("owner", ["Model", "ModelVariantHandle"])
@pytest.mark.parametrize("dtype, error, line", [
    ("float64", nq.NqRuntimeError,
     f"{NPU_DATA_TAKES} (numpy's own, in native byte order, without metadata), not dtype('float64')"),
    (">i4", nq.NqRuntimeError,
     f"{NPU_DATA_TAKES} (numpy's own, in native byte order, without metadata), not dtype('>i4')"),
    ("nonesuch", TypeError, f"{NPU_DATA_TAKES}, not 'nonesuch'"),
    (0, TypeError, f"{NPU_DATA_TAKES}, not 0"),
], ids=["float64", ">i4", "nonesuch", "0"])
def test_acquisitions_refuse_other_types_with_one_line(echo, owner, dtype, error, line):
    target = echo if owner == "Model" else echo.get_model_variant_handle(0)
    with pytest.raises(error) as caught:
        target.acquire_input_npu_data(HWC, 0, False, dtype)
    lines = str(caught.value).split("\n")
    line = f"{owner}.acquire_input_npu_data: {line}"
    assert lines == (["Model_DtypeMismatched occurred.", line, lines[-1]] if error is nq.NqRuntimeError else [line])


@pytest.mark.parametrize("call, error", [
    (lambda m: m.infer_npu_data([], [], -1), TypeError),
    (lambda m: m.infer_npu_data([None], []), TypeError),
    (lambda m: m.acquire_input_npu_data(HWC, 0, False, 0), TypeError),
    (lambda m: m.acquire_input_npu_data(HWC, 0), TypeError),
])
def test_incompatible_arguments(resident, call, error):
    with pytest.raises(error):
        call(resident)


def refusal(call, *args):
    """What call(*args) raises: ("NqRuntimeError", its status) or ("TypeError", its message). No traceback is
    kept, as in status_of."""
    try:
        call(*args)
    except nq.NqRuntimeError as error:
        return "NqRuntimeError", status_name(error)
    except TypeError as error:
        return "TypeError", str(error)
    raise AssertionError("not refused")


ON_DEVICE = "NPUData is on the device (orvix-rb #0); cpu() brings it back to host memory, where it can be read."


@pytest.mark.parametrize("call, raised, line", [
    (lambda m, e, d: memoryview(d), ("NqRuntimeError", "InternalError"), ON_DEVICE),
    (lambda m, e, d: np.asarray(d),
     ("TypeError", "NPUData is on the device (orvix-rb #0); numpy reads host memory only: call cpu() to bring it "
      "back first."), ON_DEVICE),
    (lambda m, e, d: m.acquire_output_npu_data(HWC, 1, False), ("NqRuntimeError", "Model_ShapeMismatched"),
     "Invalid output index 1 for NPUData: variant 0 has 1 output(s)."),
    (lambda m, e, d: m.acquire_input_npu_data([1, 5, 5, 3], 0, False), ("NqRuntimeError", "InternalError"),
     "Invalid data shape (1, 5, 5, 3); expected HWC (4, 4, 3) or CHW (3, 4, 4)"),
    (lambda m, e, d: e.infer_npu_data([e.acquire_input_npu_data(HWC, 0, False)], []),
     ("NqRuntimeError", "Model_NotSupported"),
     "inferNPUData needs a relocatable model: the file is of format 0x70000, but bundle 0 has 0 relocation "
     "record(s) of group 0 for core mode Single; it needs 1."),
], ids=["memoryview of device data", "numpy of device data", "output index", "data shape",
        "model that is not relocatable"])
def test_refusals_name_their_cause(resident, echo, capfd, call, raised, line):
    device = resident.acquire_input_npu_data(HWC, 0, True)
    capfd.readouterr()
    assert refusal(call, resident, echo, device) == raised
    assert [text.split("] ", 1)[1] for text in error_lines(capfd.readouterr().out)] == [line]
    device.cpu()
    assert np.asarray(device).shape == tuple(HWC)


def test_echo_does_not_run_on_npu_data(echo):
    data = echo.acquire_input_npu_data(HWC, 0, False)
    assert status_of(echo.infer_npu_data, [data], []) == "Model_NotSupported"


def test_not_launched(models):
    model = nq.Model(models("echo"))
    assert model.acquire_input_npu_data(HWC, 0, False).dev_no() == -1
    assert status_of(model.acquire_input_npu_data, HWC, 0, True) == "Model_NotLaunched"


def test_data_outliving_its_accelerator(models):
    accelerator = nq.Accelerator(1)
    model = nq.Model(models("resident"), on_core0())
    model.launch(accelerator)
    host = model.acquire_output_npu_data([4, 4, 3], 0, False)
    np.asarray(host)[...] = 2.5
    view = memoryview(host)
    device = model.acquire_input_npu_data(HWC, 0, True)
    assert device.dev_no() == 1
    del accelerator, model
    gc.collect()
    assert device.dev_no() == -1
    assert status_of(device.cpu) == "InternalError"
    assert np.asarray(view).ravel().tolist() == [2.5] * 48


# The calls on NPUData while the process's heap refuses every request from
# some point on, in a child that preloads the heap wall: for each row, fresh
# objects for each `passed` from 0 on, the wall raised just before the call
# and lifted after it, until eight calls in a row no longer meet it. The call
# succeeds or raises MemoryError; after the lift the same call on the same
# objects succeeds and the data hold what it should leave; dropping every
# handle returns (faulthandler ends a point that does not, with its stacks).
# The resident preset with a float input on one core of the emulated card,
# which runs nothing: a run leaves its output where it was written.
NPU_DATA_WALL = """
    import faulthandler
    import numpy as np
    import nqruntime as nq
""" + HEAP_WALL_FUNCTIONS + """
    config = nq.ModelConfig()
    core = nq.CoreId()
    core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
    config.set_single_core_mode([core])
    accelerator = nq.Accelerator()
    model = nq.Model(MODEL, config)
    model.launch(accelerator)
    # This thread is not the runtime's: its first C++ exception, which needs
    # memory of its own, comes here, before any wall.
    try:
        nq.FutureFloat().get()
    except nq.NqRuntimeError:
        pass
    HWC, OUT = [1, 4, 4, 3], [4, 4, 3]
    ramp = (0.5 * np.arange(48) - 7).astype(np.float32)
    other = np.full(48, 99, np.float32)

    def data(values, on_device, shape=HWC):
        acquire = model.acquire_input_npu_data if shape == HWC else model.acquire_output_npu_data
        host = acquire(shape, 0, False, np.float32)
        np.asarray(host)[...] = values.reshape(shape)
        if not on_device:
            return host
        placed = acquire(shape, 0, True, np.float32)
        placed.copy_from(host)
        return placed

    def values_of(d):
        acquire = model.acquire_input_npu_data if d.shape() == HWC else model.acquire_output_npu_data
        host = acquire(d.shape(), 0, False, np.float32)
        host.copy_from(d)
        return np.asarray(host).ravel().copy()

    def run_output():
        output = data(ramp, True, OUT)
        model.infer_npu_data([data(other, True)], [output])
        return [output]

    # name: (objects, the call on them, the values the first object then holds)
    rows = {
        "cpu of a run's output": lambda: (run_output(), lambda o: o[0].cpu(), ramp),
        "cpu": lambda: ([data(ramp, True)], lambda o: o[0].cpu(), ramp),
        "launch": lambda: ([data(ramp, False)], lambda o: o[0].launch(accelerator), ramp),
        "copy_from, host from host": lambda: ([data(other, False), data(ramp, False)], lambda o: o[0].copy_from(o[1]), ramp),
        "copy_from, host from device": lambda: ([data(other, False), data(ramp, True)], lambda o: o[0].copy_from(o[1]), ramp),
        "copy_from, device from device": lambda: ([data(other, True), data(ramp, True)], lambda o: o[0].copy_from(o[1]), ramp),
        "copy_from, device from host": lambda: ([data(other, True), data(ramp, False)], lambda o: o[0].copy_from(o[1]), ramp),
        "drop of device data": lambda: (run_output(), lambda o: o.clear(), None),
    }
    for name, make in rows.items():
        outcomes, problems, passed, clear = {}, [], 0, 0
        while clear < 8:
            objects, call, expected = make()
            faulthandler.dump_traceback_later(60, exit=True)
            refused = False
            raise_wall(passed)
            try:
                call(objects)
            except MemoryError:
                refused = True
            lift_wall()
            clear = 0 if reached() else clear + 1
            try:
                if refused:
                    call(objects)
                if expected is not None and not np.array_equal(values_of(objects[0]), expected):
                    problems.append((passed, "wrong values"))
            except Exception as error:
                problems.append((passed, repr(error)))
            outcomes["refused" if refused else "right"] = outcomes.get("refused" if refused else "right", 0) + 1
            del objects, call
            faulthandler.cancel_dump_traceback_later()
            passed += 1
        print("RESULT", name, "|", sorted(outcomes.items()), "|", problems, flush=True)
    model.dispose()
    print("RESULT", "disposed", flush=True)
"""


def test_every_call_that_runs_out_of_memory_ends_alone_and_succeeds_again(models):
    env, walled = heap_wall_env()
    code = NPU_DATA_WALL.replace("MODEL", repr(models("resident", options=("--float-input",)))).replace(
        "WALLED", repr(walled))
    child = run_child(code, env=env, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    *rows, last = child_results(child)
    assert last == "disposed"
    results = {name: (eval(outcomes), eval(problems)) for name, outcomes, problems in
               (row.split(" | ") for row in rows)}
    assert set(results) == {"cpu of a run's output", "cpu", "launch", "copy_from, host from host",
                            "copy_from, host from device", "copy_from, device from device",
                            "copy_from, device from host", "drop of device data"}
    assert {name: problems for name, (_, problems) in results.items() if problems} == {}
    if walled:
        # Every call but a drop, which raises nothing, met the wall somewhere.
        refused = {name for name, (outcomes, _) in results.items() if dict(outcomes).get("refused")}
        assert refused == set(results) - {"drop of device data"}
    assert "unreleased buffer" not in child.stdout
