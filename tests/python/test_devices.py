"""Device listings, the Accelerator constructors and the dtype rule of
allocate_pinned_memory. Rows that need another environment run in a child."""

import subprocess

import numpy as np
import pytest

import nqruntime as nq
from conftest import child_results, run_child, start_child, status_of

LISTING = """
    import nqruntime as nq
    print("RESULT", nq.get_available_devices(), nq.get_available_device_numbers(),
          nq.get_available_device_numbers("auto"), nq.get_available_device_numbers(device_name="orvix"))
"""


LISTINGS = [
    ({"NQRUNTIME_DEV_EMULATED_PCIE": "0"}, "[] [] [] []"),
    ({}, "['orvix-rb'] [0, 1] [0, 1] [0, 1]"),
    ({"NQRUNTIME_VISIBLE_DEVICES": "1"}, "['orvix-rb'] [0] [0] [0]"),
    ({"NQRUNTIME_VISIBLE_DEVICES": "1,0,7"}, "['orvix-rb'] [0, 1] [0, 1] [0, 1]"),
    ({"NQRUNTIME_VISIBLE_DEVICES": "x"}, "['orvix-rb'] [] [] []"),
]


@pytest.fixture(scope="module")
def listed():
    """Each listing row's child, all started at once."""
    children = [start_child(LISTING, env) for env, _ in LISTINGS]

    def finished(child):
        stdout, stderr = child.communicate(timeout=60)
        return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)

    try:
        yield [finished(child) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


@pytest.mark.parametrize("row", range(len(LISTINGS)), ids=[f"env{i}-{expected}" for i, (_, expected) in
                                                         enumerate(LISTINGS)])
def test_listings(listed, row):
    child = listed[row]
    assert child.returncode == 0, child.stderr
    assert child_results(child) == [LISTINGS[row][1]]


def test_listings_over_the_usb_service(usb_service):
    child = run_child(LISTING + """
    print("RESULT", nq.get_available_device_numbers("quendal-usb"),
          nq.Accelerator("quendal-rb-usb").get_device_name())
    """, {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": usb_service})
    assert child.returncode == 0, child.stderr
    devices, numbers = child_results(child)
    assert devices == "['quendal-ra-usb', 'quendal-rb-usb'] [] [] []"
    assert numbers == "[] quendal-rb-usb"


@pytest.mark.parametrize("visible, numbers", [("0", "[0, 1]"), ("1", "[]"), ("1,0", "[]")])
def test_a_visible_list_beside_two_kinds_lists_no_number(usb_service, visible, numbers):
    # Accelerator.create refuses every number of a visible list ("0" is none) once two kinds are present.
    child = run_child(LISTING, {"NQRUNTIME_VISIBLE_DEVICES": visible, "NQRUNTIME_DEV_PLATFORM_PREFIX": usb_service})
    assert child.returncode == 0, child.stderr
    assert child_results(child) == [f"['orvix-rb', 'quendal-ra-usb', 'quendal-rb-usb'] [] [] {numbers}"]


def test_listing_of_an_unknown_name_is_empty():
    assert nq.get_available_device_numbers("nonesuch") == []
    with pytest.raises(TypeError):
        nq.get_available_device_numbers(0)


@pytest.mark.parametrize("args, kwargs, name", [
    ((), {}, "orvix-rb"),
    ((1,), {}, "orvix-rb"),
    (("auto",), {}, "orvix-rb"),
    (("orvix",), {"dev_no": 1}, "orvix-rb"),
    ((), {"device_name": "orvix-rb", "dev_no": 0}, "orvix-rb"),
])
def test_accelerator_overloads(args, kwargs, name):
    assert nq.Accelerator(*args, **kwargs).get_device_name() == name


@pytest.mark.parametrize("args, kwargs, error, status", [
    (("x",), {}, nq.NqRuntimeError, "Acc_UnknownDevice"),
    ((5,), {}, nq.NqRuntimeError, None),
    ((), {"dev_no": 1}, TypeError, None),
    ((1.0,), {}, TypeError, None),
    ((None,), {}, TypeError, None),
])
def test_accelerator_refusals(args, kwargs, error, status):
    if error is nq.NqRuntimeError:
        found = status_of(nq.Accelerator, *args, **kwargs)
        assert status is None or found == status
    else:
        with pytest.raises(error):
            nq.Accelerator(*args, **kwargs)


@pytest.mark.parametrize("dtype, status", [
    (np.dtype("float32"), "Model_IsNotSupportedHardware"),
    (np.dtype(np.uint8), "Model_IsNotSupportedHardware"),
    (np.dtype(">f4"), "Model_DtypeMismatched"),
    (np.dtype("int8"), "Model_DtypeMismatched"),
    (np.dtype("float32", metadata={"unit": "m"}), "Model_DtypeMismatched"),
])
def test_pinned_memory_dtype_is_told_by_identity(accelerator, dtype, status):
    # Native float32 and uint8 reach the device, which has no pinned memory.
    assert status_of(accelerator.allocate_pinned_memory, [1, 3], dtype) == status


@pytest.mark.parametrize("dtype", [np.float32, "float32", None])
def test_pinned_memory_dtype_must_be_a_descriptor(accelerator, dtype):
    with pytest.raises(TypeError):
        accelerator.allocate_pinned_memory([1, 3], dtype)
