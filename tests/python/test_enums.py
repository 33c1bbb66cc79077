"""The seven enumerations: members and values, strictness, construction
ranges, names without a member, pickling."""

import pickle

import pytest

import nqruntime as nq

ENUMS = [
    (nq.Cluster, [("Cluster0", 0x10000), ("Cluster1", 0x20000), ("Error", 0x7fff0000)], (-2**31, 2**31 - 1)),
    (nq.Core, [("Core0", 1), ("Core1", 2), ("Core2", 3), ("Core3", 4), ("All", 0xfffc), ("GlobalCore", 0xfffe),
               ("Error", 0xffff)], (-2**31, 2**31 - 1)),
    (nq.CoreAllocationPolicy, [("Auto", 0), ("Manual", 1)], (-2**31, 2**31 - 1)),
    (nq.CoreMode, [("Single", 0), ("Multi", 1), ("Global", 2), ("Global4", 3), ("Global8", 4), ("Auto", 14),
                   ("Error", 15)], (0, 255)),
    (nq.LogLevel, [("Debug", 1), ("Info", 2), ("Warn", 3), ("Err", 4), ("Fatal", 5), ("Off", 6)], (-128, 127)),
    (nq.CacheType, [("Default", 0), ("Batch", 1), ("FixedTailCache", 2), ("Error", 15)], (0, 255)),
    (nq.DataType, [("Float32", 0), ("Float16", 1), ("Int8", 2), ("Uint8", 3), ("BInt16", 4), ("Error", 15)],
     (0, 255)),
]


@pytest.mark.parametrize("enum, members, bounds", ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_members_values_and_ranges(enum, members, bounds):
    assert [(name, member.value) for name, member in enum.__members__.items()] == members
    assert enum.__doc__ == "Members:" + "".join("\n\n  " + name for name, _ in members)
    for name, value in members:
        member = getattr(enum, name)
        assert int(member) == value and hash(member) == value
        assert str(member) == f"{enum.__name__}.{name}"
        assert repr(member) == f"<{enum.__name__}.{name}: {value}>"
        assert member != value
        assert not hasattr(nq, name)
        again = enum(value)
        assert again == member and again is not member
        assert pickle.loads(pickle.dumps(member)) == member
    low, high = bounds
    assert enum(low).value == low and enum(high).value == high
    for refused in (low - 1, high + 1, 1.0):
        with pytest.raises(TypeError):
            enum(refused)
    with pytest.raises(TypeError):
        _ = getattr(enum, members[0][0]) < getattr(enum, members[-1][0])
    with pytest.raises(AttributeError):
        getattr(enum, members[0][0]).value = 3


def test_values_without_a_member():
    unnamed = nq.Core(5)
    assert unnamed.name == "???"
    assert repr(unnamed) == "<Core.???: 5>"
    assert unnamed == nq.Core(5)
    assert nq.LogLevel(0).name == "???"
    assert nq.DataType(255).name == "???"


def test_strict_equality_across_enumerations():
    assert nq.Cluster.Error != nq.Core.Error
    assert nq.Cluster.Cluster0 != 65536
    assert nq.Cluster.Cluster0 != None  # noqa: E711
