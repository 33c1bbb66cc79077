"""The manual data path on an emulated card: buffers acquired, arrays
repositioned into them, buffer inference, outputs repositioned back, the
buffers released; values against numpy."""

import numpy as np
import pytest

import nqruntime as nq
from conftest import HEAP_WALL_FUNCTIONS, child_results, heap_wall_env, run_child, status_of

HWC = (1, 4, 4, 3)


def ramp(dtype):
    if dtype is np.float32:
        return (6.5 * np.arange(48) - 150).astype(np.float32).reshape(HWC)
    return (np.arange(48) * 5 % 256).astype(np.uint8).reshape(HWC)


def expected(x):
    """What the echo models give back: the int8 values the card holds (uint8
    input is shifted into int8)."""
    if x.dtype == np.uint8:
        return x.astype(np.float32) - 128
    return np.clip(np.floor(x + 0.5), -128, 127).astype(np.float32)


@pytest.fixture(scope="module")
def launched(models, accelerator):
    """The model of a preset, launched; one preset's at a time, since the
    presets' inputs and outputs lie at one address of Core0."""
    made = {}

    def get(preset):
        if preset not in made:
            for model in made.values():
                model.dispose()
            made.clear()
            made[preset] = nq.Model(models(preset))
            made[preset].launch(accelerator)
        return made[preset]

    return get


@pytest.fixture
def buffers(launched):
    """Input and output buffers of a launched model, released afterwards."""
    taken = []

    def take(preset):
        model = launched(preset)
        pair = (model.acquire_input_buffer([]), model.acquire_output_buffer([]))
        taken.append((model, pair))
        return model, pair[0], pair[1]

    yield take
    for model, (ins, outs) in taken:
        model.release_buffer(ins + outs)


def nested(buffers):
    return [[b] for b in buffers]


@pytest.mark.parametrize("preset, dtype", [("echo", np.float32), ("echo-u8", np.uint8)])
@pytest.mark.parametrize("form", ["flat", "nested"])
def test_manual_road_gives_numpys_values(buffers, preset, dtype, form):
    model, ins, outs = buffers(preset)
    x = ramp(dtype)
    assert model.reposition_inputs([x], ins) is None
    if form == "flat":
        assert model.infer_buffer(ins, outs, [], 0) is None
    else:
        assert model.infer_buffer(nested(ins), nested(outs), [list(HWC)], 0) is None
    y = np.full(HWC, np.nan, np.float32)
    assert model.reposition_outputs(output_buf=outs, output=[y], seqlens=[]) is None
    assert np.array_equal(y, expected(x))


def test_runs_on_what_the_buffers_hold(buffers):
    model, ins, outs = buffers("echo")
    x = ramp(np.float32)
    model.reposition_inputs([x], ins)
    model.infer_buffer(ins, outs, [], 0)
    model.release_buffer(outs)
    outs[:] = model.acquire_output_buffer([])
    # No input uploaded: the card still holds the last request's input.
    assert model.infer_buffer([], outs, [], 0) is None
    y = np.zeros(HWC, np.float32)
    model.reposition_outputs(outs, [y])
    assert np.array_equal(y, expected(x))
    assert model.infer_buffer([], [], [], 0) is None
    assert model.infer_speedrun() is None


@pytest.mark.parametrize("call, error", [
    (lambda m, i, o: m.infer_buffer(i, o, []), TypeError),
    (lambda m, i, o: m.infer_buffer(i, o, [], cache_size=0), TypeError),
    (lambda m, i, o: m.infer_buffer(nested(i), o, [], 0), TypeError),
    (lambda m, i, o: m.infer_buffer(i, o, [], -1), TypeError),
    (lambda m, i, o: m.infer_buffer(i, o, [], 1.0), TypeError),
    (lambda m, i, o: m.infer_buffer(i, o, [], 1 << 32), TypeError),
    (lambda m, i, o: m.infer_buffer([None], o, [], 0), TypeError),
    (lambda m, i, o: m.infer_speedrun(0), TypeError),
    (lambda m, i, o: m.reposition_inputs([np.zeros(HWC, np.float64)], i), TypeError),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)], i, [[1.0, 1, 1]]), TypeError),
    (lambda m, i, o: m.reposition_outputs(o, [np.zeros(HWC, np.float64)]), TypeError),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)], i, [[1, 1, 1 << 31]]), TypeError),
    (lambda m, i, o: m.infer_buffer(i, o, [[1, 5, 4, 3]], 0), "Model_ShapeMismatched"),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)] * 2, i), "Model_ShapeMismatched"),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)], i, [[1, 1]]), "Model_ShapeMismatched"),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)], i, [[1, 1, 1]] * 2), "Model_ShapeMismatched"),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)], i, [[0, 1, 1]]), "Model_ShapeMismatched"),
    (lambda m, i, o: m.reposition_inputs([ramp(np.uint8)], i), "Model_DtypeMismatched"),
    (lambda m, i, o: m.infer_buffer([nq.Buffer()], o, [], 0), "Model_BufferSizeMismatched"),
    (lambda m, i, o: m.reposition_inputs([ramp(np.float32)], [nq.Buffer()]), "Model_BufferSizeMismatched"),
    (lambda m, i, o: m.reposition_outputs([nq.Buffer()], [np.zeros(HWC, np.float32)]),
     "Model_BufferSizeMismatched"),
])
def test_refusals(buffers, call, error):
    model, ins, outs = buffers("echo")
    if isinstance(error, str):
        assert status_of(call, model, ins, outs) == error
    else:
        with pytest.raises(error):
            call(model, ins, outs)


@pytest.mark.parametrize("call", [
    lambda m, i, o: m.reposition_inputs([ramp(np.float32).ravel()[:47]], i),
    lambda m, i, o: m.reposition_inputs([ramp(np.uint8)[..., :2]], i),
    lambda m, i, o: m.reposition_outputs(o, [np.zeros((1, 4, 4, 6), np.float32)[..., ::2]]),
    lambda m, i, o: m.reposition_outputs(o, [np.zeros(48, np.float32)], [[2, 1, 1]]),
    lambda m, i, o: m.reposition_inputs([np.zeros(48, np.float32)], i, [[1 << 30, 1 << 30, 1 << 30]]),
    lambda m, i, o: m.reposition_outputs(o, [np.zeros(HWC, np.float32)[..., :0]]),
])
def test_arrays_shorter_than_the_description_are_refused_before_any_write(buffers, call):
    model, ins, outs = buffers("echo")
    with pytest.raises(ValueError, match=r"^(input|output)\[0\]: "):
        call(model, ins, outs)


def test_read_only_output_is_refused_and_left_unwritten(buffers):
    model, ins, outs = buffers("echo")
    model.reposition_inputs([ramp(np.float32)], ins)
    model.infer_buffer(ins, outs, [], 0)
    y = np.zeros(HWC, np.float32)
    y.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        model.reposition_outputs(outs, [y])
    assert not y.any()


def test_longer_arrays_are_accepted(buffers):
    model, ins, outs = buffers("echo")
    x = np.concatenate([ramp(np.float32).ravel(), np.zeros(5, np.float32)])
    model.reposition_inputs([x], ins)
    model.infer_buffer(ins, outs, [], 0)
    y = np.full(53, -1, np.float32)
    model.reposition_outputs(outs, [y])
    assert np.array_equal(y[:48], expected(ramp(np.float32)).ravel()) and (y[48:] == -1).all()


@pytest.mark.parametrize("call", [
    lambda m: m.infer_buffer([], [], [], 0),
    lambda m: m.infer_speedrun(),
])
def test_cpu_offload_variant_refuses_buffer_runs(launched, call):
    assert status_of(call, launched("cpu-offload")) == "Model_DtypeMismatched"


@pytest.mark.parametrize("call", [
    lambda m: m.infer_buffer([], [], [], 0),
    lambda m: m.infer_speedrun(),
])
def test_model_not_launched(models, call):
    assert status_of(call, nq.Model(models("echo"))) == "Model_NotLaunched"


def test_buffers_of_an_earlier_launch_are_refused(models, spare_accelerator):
    model = nq.Model(models("echo"))
    model.launch(spare_accelerator)
    ins, outs = model.acquire_input_buffer([]), model.acquire_output_buffer([])
    model.dispose()
    model.launch(spare_accelerator)
    for call in (lambda: model.infer_buffer(ins, outs, [], 0),
                 lambda: model.reposition_inputs([ramp(np.float32)], ins),
                 lambda: model.reposition_outputs(outs, [np.zeros(HWC, np.float32)])):
        assert status_of(call) == "Model_NotLaunched"
    model.dispose()


# release_buffer while the process's heap refuses every request from some
# point on, in a child that preloads the heap wall: giving buffers back takes
# no memory, so for every `passed` the call gives back every buffer (the wall
# is never met) and empties them; dispose then finds none in use.
RELEASE_UNDER_WALL = """
    import numpy as np
    import nqruntime as nq
""" + HEAP_WALL_FUNCTIONS + """
    model = nq.Model(MODEL)
    model.launch(nq.Accelerator())
    handle = model.get_model_variant_handle(0)
    for owner in (model, handle):
        outcomes = {}
        for passed in range(40):
            buffers = owner.acquire_input_buffer([]) + owner.acquire_output_buffer([])
            raise_wall(passed)
            try:
                owner.release_buffer(buffers)
                got = "released"
            except MemoryError:
                got = "refused"
            lift_wall()
            if reached():
                got += ", met the wall"
            if got == "refused":
                owner.release_buffer(buffers)
            if any(b.size for b in buffers):
                got += ", not emptied"
            outcomes[got] = outcomes.get(got, 0) + 1
        print("RESULT", type(owner).__name__, sorted(outcomes.items()), flush=True)
    model.dispose()
"""


def test_release_buffer_takes_no_memory(models):
    env, walled = heap_wall_env()
    code = RELEASE_UNDER_WALL.replace("MODEL", repr(models("echo"))).replace("WALLED", repr(walled))
    child = run_child(code, env=env, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child_results(child) == [f"{owner} [('released', 40)]" for owner in ("Model", "ModelVariantHandle")]
    assert "unreleased buffer" not in child.stdout
