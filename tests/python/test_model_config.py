"""ModelConfig: what each setter leaves behind, refusals with their log
lines, the deprecated members' warnings, and the copies core_ids and
clusters hand out."""

import pytest

import nqruntime as nq
from conftest import error_lines

C0, C1 = nq.Cluster.Cluster0, nq.Cluster.Cluster1


def core_id(cluster, core):
    value = nq.CoreId()
    value.cluster, value.core = cluster, core
    return value


def state(config):
    return (config.get_core_mode(), config.get_core_allocation_policy(), config.get_num_cores(),
            config.get_activation_slots(), [(c.cluster, c.core) for c in config.core_ids], list(config.clusters))


NEW = (nq.CoreMode.Auto, nq.CoreAllocationPolicy.Manual, 0, -1, [], [])

# (setter call, result, state after it, deprecation warnings, error lines)
ROWS = [
    (lambda c: c.set_single_core_mode([core_id(C0, nq.Core.Core1), core_id(C0, nq.Core.Core0),
                                       core_id(C0, nq.Core.Core1)]), True,
     (nq.CoreMode.Single, nq.CoreAllocationPolicy.Manual, 2, 4, [(C0, nq.Core.Core0), (C0, nq.Core.Core1)], []), 0, 0),
    (lambda c: c.set_single_core_mode([]), False, NEW, 0, 1),
    (lambda c: c.set_single_core_mode([core_id(C0, nq.Core.All)]), False, NEW, 0, 1),
    (lambda c: c.set_single_core_mode([core_id(C0, nq.Core.GlobalCore)]), False, NEW, 0, 1),
    (lambda c: c.set_single_core_mode([core_id(C0, nq.Core.Error)]), False, NEW, 0, 1),
    (lambda c: c.set_single_core_mode(3), True, (nq.CoreMode.Single, nq.CoreAllocationPolicy.Auto, 3, -1, [], []), 1, 0),
    (lambda c: c.set_single_core_mode(0), False, NEW, 1, 1),
    (lambda c: c.set_multi_core_mode([C0, C1]), True,
     (nq.CoreMode.Multi, nq.CoreAllocationPolicy.Manual, 0, 4, [], [C0, C1]), 0, 0),
    (lambda c: c.set_multi_core_mode((C1,)), True,
     (nq.CoreMode.Multi, nq.CoreAllocationPolicy.Manual, 0, 2, [], [C1]), 0, 0),
    (lambda c: c.set_multi_core_mode([nq.Cluster.Error]), False, NEW, 0, 1),
    (lambda c: c.set_global_core_mode([C0]), True,
     (nq.CoreMode.Global, nq.CoreAllocationPolicy.Manual, 0, 2, [], [C0]), 1, 0),
    (lambda c: c.set_global4_core_mode([C0, C1]), True,
     (nq.CoreMode.Global4, nq.CoreAllocationPolicy.Manual, 0, 4, [], [C0, C1]), 0, 0),
    (lambda c: c.set_global8_core_mode(), True, (nq.CoreMode.Global8, nq.CoreAllocationPolicy.Manual, 0, 2, [], []),
     0, 0),
    (lambda c: c.set_auto_core_mode(), True, NEW, 0, 0),
]


@pytest.mark.parametrize("call, result, after, warnings, errors", ROWS)
def test_setters(capfd, call, result, after, warnings, errors):
    config = nq.ModelConfig()
    capfd.readouterr()
    assert call(config) is result
    assert state(config) == after
    log = capfd.readouterr()
    text = log.out + log.err
    assert text.count("deprecated") == warnings
    assert len(error_lines(text)) == errors


def test_new_and_deprecated_constructors(capfd):
    config = nq.ModelConfig()
    assert state(config) == NEW
    assert config.get_forced_npu_bundle_index() == -1
    assert config.get_async_pipeline_enabled() is False
    capfd.readouterr()
    old = nq.ModelConfig(2)
    log = capfd.readouterr()
    assert (log.out + log.err).count("deprecated") == 2
    assert state(old) == (nq.CoreMode.Single, nq.CoreAllocationPolicy.Auto, 2, 1, [], [])


def test_bundle_index_slots_and_pipeline():
    config = nq.ModelConfig()
    assert config.force_single_npu_bundle(0) is True
    assert config.force_single_npu_bundle(-2) is False
    assert config.get_forced_npu_bundle_index() == 0
    assert config.force_single_npu_bundle(-1) is True
    config.set_activation_slots(3)
    config.set_activation_slots(-1)
    assert config.get_activation_slots() == 3
    config.set_activation_slots(0)
    assert config.get_activation_slots() == 0
    config.set_async_pipeline_enabled(True)
    assert config.set_auto_core_mode() is True
    assert config.get_async_pipeline_enabled() is True
    assert config.get_activation_slots() == -1


def test_lists_are_copies_that_outlive_later_setters():
    config = nq.ModelConfig()
    assert config.set_single_core_mode([core_id(C0, nq.Core.Core0)])
    held = config.core_ids
    held[0].core = nq.Core.Core3
    assert config.core_ids[0].core == nq.Core.Core0
    config.set_multi_core_mode([C1])
    clusters = config.clusters
    config.set_global8_core_mode()
    # Elements read before the setter replaced the lists still hold their values.
    assert held[0].cluster == C0 and held[0].core == nq.Core.Core3
    assert clusters == [C1]
    with pytest.raises(AttributeError):
        config.core_ids = []
    with pytest.raises(AttributeError):
        config.clusters = []


def test_argument_types():
    config = nq.ModelConfig()
    with pytest.raises(TypeError):
        config.set_multi_core_mode([65536])
    with pytest.raises(TypeError):
        config.set_single_core_mode("Core0")
    with pytest.raises(TypeError):
        config.set_activation_slots(2**31)


def test_log_level(capfd):
    config = nq.ModelConfig()
    try:
        nq.set_log_level(nq.LogLevel.Off)
        capfd.readouterr()
        assert config.set_multi_core_mode([]) is False
        log = capfd.readouterr()
        assert log.out + log.err == ""
    finally:
        nq.set_log_level(nq.LogLevel.Info)
    capfd.readouterr()
    config.set_multi_core_mode([])
    log = capfd.readouterr()
    assert len(error_lines(log.out + log.err)) == 1
    with pytest.raises(TypeError):
        nq.set_log_level(4)
