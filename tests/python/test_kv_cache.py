"""KV caches of a model on an emulated card: dumps to arrays and files,
loads from buffer-protocol objects and files, tail edits."""

import numpy as np
import pytest

import nqruntime as nq
from conftest import status_of


@pytest.fixture(scope="module")
def kv(models, accelerator):
    model = nq.Model(models("kvcache"))
    model.launch(accelerator)
    return model


def pattern(size, seed):
    return ((np.arange(size) * 7 + seed) % 256 - 128).astype(np.int8)


@pytest.mark.parametrize("kind", [
    lambda a: a, lambda a: a.tobytes(), lambda a: bytearray(a.tobytes()), lambda a: memoryview(a.tobytes()),
    lambda a: a.view(np.float32),
], ids=["int8", "bytes", "bytearray", "memoryview", "float32 view"])
def test_dump_and_load_round_trip(kv, kind):
    infos = kv.get_cache_infos()
    first = kv.dump_cache_memory(0)
    assert [(a.dtype, a.shape) for a in first] == [(np.dtype(np.int8), (i.size,)) for i in infos]
    written = [pattern(i.size, n) for n, i in enumerate(infos)]
    assert kv.load_cache_memory([kind(a) for a in written], 0) is None
    assert all(np.array_equal(a, b) for a, b in zip(kv.dump_cache_memory(0), written))


def test_one_cache_by_name_and_by_layer_hash(kv):
    main, tail = kv.get_cache_infos()
    kv.load_cache_memory_by_name(pattern(main.size, 3), main.name)
    assert np.array_equal(kv.dump_cache_memory_by_name(main.name), pattern(main.size, 3))
    kv.load_cache_memory_by_layer_hash(buf=pattern(tail.size, 5).tobytes(), layer_hash=tail.layer_hash, cache_id=0)
    assert np.array_equal(kv.dump_cache_memory_by_layer_hash(tail.layer_hash, cache_id=0), pattern(tail.size, 5))


def test_float32_array_loads_all_its_bytes(kv):
    main = kv.get_cache_infos()[0]
    # As many elements as the cache has bytes: four times too many bytes.
    assert status_of(kv.load_cache_memory_by_name, np.zeros(main.size, np.float32), main.name) \
        == "Model_BufferSizeMismatched"
    values = pattern(main.size, 9)
    kv.load_cache_memory_by_name(values.view(np.float32), main.name)
    assert np.array_equal(kv.dump_cache_memory_by_name(main.name), values)


@pytest.mark.parametrize("source", [
    lambda a: a[::-1], lambda a: np.stack([a, a], axis=1)[:, 0], lambda a: memoryview(a)[::-1],
], ids=["reversed", "strided", "reversed memoryview"])
def test_non_contiguous_contents_are_refused(kv, source):
    main = kv.get_cache_infos()[0]
    before = kv.dump_cache_memory_by_name(main.name)
    with pytest.raises(BufferError):
        kv.load_cache_memory_by_name(source(pattern(main.size, 1)), main.name)
    with pytest.raises(BufferError):
        kv.load_cache_memory([source(pattern(main.size, 1)), pattern(kv.get_cache_infos()[1].size, 0)], 0)
    assert np.array_equal(kv.dump_cache_memory_by_name(main.name), before)


def test_directory_round_trip(kv, tmp_path):
    infos = kv.get_cache_infos()
    written = [pattern(i.size, 11 + n) for n, i in enumerate(infos)]
    kv.load_cache_memory(written, 0)
    assert kv.dump_cache_memory(str(tmp_path), 0) is None
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [f"cache_{i.layer_hash}.bin" for i in infos] + ["cache_manifest.txt"])
    kv.load_cache_memory([np.zeros(i.size, np.int8) for i in infos], 0)
    assert kv.load_cache_memory(str(tmp_path), 0) is None
    assert all(np.array_equal(a, b) for a, b in zip(kv.dump_cache_memory(0), written))


@pytest.mark.parametrize("call", [
    lambda m, d: m.dump_cache_memory(str(d / "caches") + "\0more", 0),
    lambda m, d: m.load_cache_memory(str(d / "caches") + "\0more", 0),
], ids=["dump", "load"])
def test_a_directory_holding_a_nul_is_refused(kv, tmp_path, call):
    # Cut short at the NUL, the path would name this directory.
    (tmp_path / "caches").mkdir()
    kv.dump_cache_memory(str(tmp_path / "caches"), 0)
    written = {p.name: p.read_bytes() for p in (tmp_path / "caches").iterdir()}
    kv.load_cache_memory([np.zeros(i.size, np.int8) for i in kv.get_cache_infos()], 0)
    with pytest.raises(ValueError, match="embedded null byte"):
        call(kv, tmp_path)
    assert {p.name: p.read_bytes() for p in (tmp_path / "caches").iterdir()} == written
    assert all(not a.any() for a in kv.dump_cache_memory(0))


def test_reset_zeroes_the_fixed_tail_cache(kv):
    main, tail = kv.get_cache_infos()
    kv.load_cache_memory([pattern(main.size, 2), pattern(tail.size, 2)], 0)
    assert kv.reset_fixed_tail_cache_memory() is None
    after = kv.dump_cache_memory(0)
    assert np.array_equal(after[0], pattern(main.size, 2)) and not after[1].any()


def test_tail_edits(kv):
    assert kv.move_cache_tail(4, 4, 8) == 8
    assert status_of(kv.filter_cache_tail, 8, 33, [True] * 8) == "Model_InvalidSupplementary"


@pytest.mark.parametrize("call, status", [
    (lambda m, i: m.dump_cache_memory_by_name("missing"), "Model_CacheNotFound"),
    (lambda m, i: m.load_cache_memory_by_layer_hash(b"\0", "0"), "Model_CacheNotFound"),
    (lambda m, i: m.load_cache_memory([np.zeros(i[0].size, np.int8)], 0), "Model_NumCacheMismatched"),
    (lambda m, i: m.dump_cache_memory(1 << 20), "Model_NumCacheMismatched"),
    (lambda m, i: m.load_cache_memory_by_name(np.zeros(i[0].size - 1, np.int8), i[0].name),
     "Model_BufferSizeMismatched"),
    (lambda m, i: m.load_cache_memory("/nonexistent/caches", 0), "Model_FailedToFindDirectory"),
])
def test_refusals(kv, call, status):
    assert status_of(call, kv, kv.get_cache_infos()) == status


@pytest.mark.parametrize("call", [
    lambda m: m.load_cache_memory([object()], 0), lambda m: m.load_cache_memory_by_name(1, "kv_main"),
    lambda m: m.dump_cache_memory(1.0), lambda m: m.dump_cache_memory(1 << 40),
    lambda m: m.filter_cache_tail(8, 4, ["yes"]),
])
def test_incompatible_arguments(kv, call):
    with pytest.raises(TypeError):
        call(kv)


@pytest.mark.parametrize("call", [
    lambda m: m.dump_cache_memory(0), lambda m: m.load_cache_memory([], 0),
    lambda m: m.dump_cache_memory_by_name("kv_main"), lambda m: m.load_cache_memory_by_name(b"", "kv_main"),
    lambda m: m.reset_fixed_tail_cache_memory(),
])
@pytest.mark.parametrize("launch", [False, True], ids=["not launched", "launched"])
def test_model_without_caches(models, spare_accelerator, call, launch):
    model = nq.Model(models("echo"))
    if launch:
        model.launch(spare_accelerator)
    assert status_of(call, model) == ("Model_NoCache" if launch else "Model_NotLaunched")
    model.dispose()
