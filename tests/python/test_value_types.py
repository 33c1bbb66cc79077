"""Scale, CoreId, Buffer, BufferInfo, CacheInfo and BatchParam: defaults,
conversions and ranges of their fields, and their methods."""

import numpy as np
import pytest

import nqruntime as nq

DEFAULTS = [
    (nq.Scale, {"scale_list": [], "scale": 0.0, "is_uniform": False, "zero_points": [], "zero_point": 0,
                "is_asymmetric": False}),
    (nq.CoreId, {"cluster": nq.Cluster.Error, "core": nq.Core.Error}),
    (nq.Buffer, {"size": 0}),
    (nq.BufferInfo, {name: 0 for name in (
        "original_height", "original_width", "original_channel", "reshaped_height", "reshaped_width",
        "reshaped_channel", "height", "width", "channel", "max_height", "max_width", "max_channel",
        "max_cache_size")}),
    (nq.CacheInfo, {"cache_type": nq.CacheType.Error, "name": "", "layer_hash": "", "size": 0, "num_batches": 0}),
    (nq.BatchParam, {"sequence_length": 0, "cache_size": 0, "cache_id": 0}),
]


@pytest.mark.parametrize("cls, fields", DEFAULTS, ids=[d[0].__name__ for d in DEFAULTS])
def test_defaults_and_no_instance_dictionary(cls, fields):
    value = cls()
    for name, expected in fields.items():
        assert getattr(value, name) == expected
    with pytest.raises(AttributeError):
        value.not_a_field = 1


# (class, field, accepted value and what is read back, refused values)
FIELDS = [
    (nq.Scale, "scale", (0.1, np.float32(0.1).item()), ["x"]),
    (nq.Scale, "scale_list", ((1, 2), [1.0, 2.0]), ["ab", 1.0]),
    (nq.Scale, "zero_point", (-128, -128), [128, -129, 1.0]),
    (nq.Scale, "zero_points", ([-128, 127], [-128, 127]), [[0, 200]]),
    (nq.Scale, "is_uniform", (None, False), ["yes", [1]]),
    (nq.BufferInfo, "height", (4294967295, 4294967295), [-1, 2**32, 1.5]),
    (nq.CacheInfo, "size", (2**64 - 1, 2**64 - 1), [-1, 2**64]),
    (nq.CacheInfo, "cache_type", (nq.CacheType.Batch, nq.CacheType.Batch), [1]),
    (nq.CacheInfo, "name", ("kv", "kv"), [5]),
    (nq.BatchParam, "cache_id", (-1, -1), [2**31, 0.5]),
    (nq.CoreId, "core", (nq.Core.Core2, nq.Core.Core2), [3, nq.Cluster.Cluster0]),
]


@pytest.mark.parametrize("cls, field, accepted, refused", FIELDS,
                         ids=[f"{f[0].__name__}.{f[1]}" for f in FIELDS])
def test_field_conversions(cls, field, accepted, refused):
    value = cls()
    written, read = accepted
    setattr(value, field, written)
    assert getattr(value, field) == read
    for bad in refused:
        with pytest.raises(TypeError):
            setattr(value, field, bad)
        assert getattr(value, field) == read


def test_list_fields_are_copies():
    scale = nq.Scale()
    scale.scale_list = [0.5]
    scale.scale_list.append(1.0)
    assert scale.scale_list == [0.5]


def test_scale_element_lookup():
    uniform = nq.Scale()
    uniform.is_uniform = True
    uniform.scale = 0.5
    uniform.scale_list = [4.0]
    assert [uniform[i] for i in (0, 7, -1)] == [0.5, 0.5, 0.5]
    per_channel = nq.Scale()
    per_channel.scale_list = [0.5, 0.25]
    assert per_channel[1] == 0.25
    # Past either end of the list: IndexError, so iteration stops after the last entry.
    for index in (2, -1, 2**31 - 1):
        with pytest.raises(IndexError):
            per_channel[index]
    assert list(per_channel) == [0.5, 0.25]
    for bad in (slice(0, 1), 1.0):
        with pytest.raises(TypeError):
            per_channel[bad]
    with pytest.raises(TypeError):
        len(per_channel)


def core_id(cluster, core):
    value = nq.CoreId()
    value.cluster, value.core = cluster, core
    return value


def test_core_id_comparisons():
    a = core_id(nq.Cluster.Cluster0, nq.Core.Core1)
    assert a == core_id(nq.Cluster.Cluster0, nq.Core.Core1)
    assert a != 5
    with pytest.raises(TypeError):
        _ = a < 5
    with pytest.raises(TypeError):
        hash(a)
    ids = [core_id(nq.Cluster.Cluster1, nq.Core.Core0), core_id(nq.Cluster.Cluster0, nq.Core.Core3), a]
    assert [(c.cluster, c.core) for c in sorted(ids)] == [
        (nq.Cluster.Cluster0, nq.Core.Core1), (nq.Cluster.Cluster0, nq.Core.Core3),
        (nq.Cluster.Cluster1, nq.Core.Core0)]
    assert ids[0] > ids[1]


@pytest.mark.parametrize("fields, size, shape, shape_chw", [
    ((2, 3, 4), 24, (2, 3, 4), (4, 2, 3)),
    ((65536, 65536, 1), 0, (65536, 65536, 1), (1, 65536, 65536)),
])
def test_buffer_info_sizes_and_shapes(fields, size, shape, shape_chw):
    info = nq.BufferInfo()
    for prefix in ("original_", "reshaped_", ""):
        for name, value in zip(("height", "width", "channel"), fields):
            setattr(info, prefix + name, value)
    assert info.size() == info.original_size() == info.reshaped_size() == size
    assert info.shape() == info.original_shape() == info.reshaped_shape() == shape
    assert info.shape_chw() == info.original_shape_chw() == info.reshaped_shape_chw() == shape_chw


def test_cache_info_name_bytes_that_are_not_utf8():
    info = nq.CacheInfo()
    info.name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _ = info.name


def test_buffer_size_is_read_only_and_a_buffer_without_memory_takes_no_bytes():
    buffer = nq.Buffer()
    for value in (4, -1):
        with pytest.raises(AttributeError):
            buffer.size = value
    with pytest.raises(ValueError, match="no memory"):
        buffer.set_buffer(np.arange(4, dtype=np.int8))
