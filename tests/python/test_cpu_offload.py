"""Variants with host layers through Python's infer on an emulated card:
cpu-offload against numpy, cpu-alias outputs the caller owns, the
front-end's refusals, and malformed layer descriptions."""

import pathlib

import numpy as np
import pytest

import nqruntime as nq
from conftest import error_lines, status_of


def integer_image(seed=0):
    """Integers within int8: the echo bundle hands them back unchanged."""
    return ((np.arange(48) * 7 + seed) % 41 - 20).astype(np.float32).reshape(1, 4, 4, 3)


def expected_offload(image):
    i = np.arange(3)[:, None]
    j = np.arange(8)[None, :]
    weights = ((5 * i + 3 * j) % 7 - 3) / 8.0
    logits = (image.astype(np.float64) - np.array([1, 2, 3])) @ weights + np.arange(8) / 64.0
    exps = np.exp(logits - logits.max(axis=-1, keepdims=True))
    return exps / exps.sum(axis=-1, keepdims=True), logits.argmax(axis=-1).astype(np.float32)


@pytest.fixture(scope="module")
def offload(models, accelerator):
    model = nq.Model(models("cpu-offload"))
    model.launch(accelerator)
    return model


@pytest.fixture
def alias(models, spare_accelerator):
    model = nq.Model(models("cpu-alias"))
    model.launch(spare_accelerator)
    yield model
    model.dispose()


@pytest.mark.parametrize("seed", [0, 11])
def test_offload_matches_numpy(offload, seed):
    image = integer_image(seed)
    before = image.copy()
    probs, classes = expected_offload(image)
    for _ in range(2):
        outputs = [np.asarray(o) for o in offload.infer([image])]
        assert [o.shape for o in outputs] == [(1, 4, 4, 8), (1, 4, 4)]
        np.testing.assert_allclose(outputs[0], probs, rtol=0, atol=1e-5)
        np.testing.assert_array_equal(outputs[1], classes)
    np.testing.assert_array_equal(image, before)


def test_offload_in_place_outputs(offload):
    image = integer_image(3)
    probs, classes = expected_offload(image)
    outputs = [np.zeros((1, 4, 4, 8), np.float32), np.zeros((1, 4, 4), np.float32)]
    offload.infer([image], outputs)
    np.testing.assert_allclose(outputs[0], probs, rtol=0, atol=1e-5)
    np.testing.assert_array_equal(outputs[1], classes)


def test_alias_outputs_are_the_callers_own(alias):
    image = integer_image(5)
    before = image.copy()
    for _ in range(2):
        table, same, feat, copy = (np.asarray(o) for o in alias.infer([image]))
        np.testing.assert_array_equal(table, [1, 2, 3, 4])
        for output in (same, feat, copy):
            np.testing.assert_array_equal(output, before)
        table[:] = -1
        same[:] = -1
        feat[:] = -1
        np.testing.assert_array_equal(copy, before)
        np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize("shape, status", [((2, 4, 4, 3), "NotImplemented"), ((1, 3, 4, 4), "Model_ShapeMismatched")])
def test_refusals(offload, shape, status):
    image = np.ones(shape, np.float32)
    call = offload.infer_chw if shape[1] == 3 else offload.infer
    assert status_of(call, [image]) == status


def test_an_index_beyond_its_extent_fails_every_request(models, spare_accelerator):
    model = nq.Model(models("cpu-index-refusal"))
    model.launch(spare_accelerator)
    image = integer_image()
    for _ in range(2):
        assert status_of(model.infer, [image]) == "Model_PredictError"
    model.dispose()


# Byte edits of cpu-offload's description that keep the bytes of the file
# (its checksum is their sum): a key renamed, and two values swapped.
@pytest.mark.parametrize("old, new, line", [
    (b"\xa8keepdims", b"\xa8kepedims",
     'Layer "classes" (layerOrder[7]) of the model description is malformed: '
     '[json.exception.out_of_range.403] key "keepdims" is missing'),
    (b"\xa9inputList\x90\xadisUnsupported\xc3\xa9layerName\xa1w",
     b"\xa9inputList\xc3\xadisUnsupported\x90\xa9layerName\xa1w",
     'Layer "w" (layerOrder[3]) of the model description is malformed: '
     '[json.exception.type_error.302] key "inputList": expected a list of strings, found a boolean'),
])
def test_a_malformed_layer_description_raises(models, tmp_path, capfd, old, new, line):
    assert sorted(old) == sorted(new)
    data = pathlib.Path(models("cpu-offload")).read_bytes()
    assert data.count(old) == 1
    path = tmp_path / "malformed.zft"
    path.write_bytes(data.replace(old, new))
    capfd.readouterr()
    assert status_of(nq.Model, str(path)) == "Model_BrokenZFT"
    assert [text.split("] ", 1)[1] for text in error_lines(capfd.readouterr().out)] == [line]
