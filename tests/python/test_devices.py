"""Device listings, the Accelerator constructors and the dtype rule of
allocate_pinned_memory: numpy's spellings of float32 and uint8, told by
identity. Rows that need another environment run in a child."""

import socket
import struct
import subprocess
import threading
import uuid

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


class SilentDevices:
    """A USB host service in a few lines: its main pipe lists `count` devices,
    dev0 and on, and each device pipe takes connections and never answers a
    request on them."""

    def __init__(self, count):
        self.prefix = f"nqsilent{uuid.uuid4().hex[:8]}_"
        self.stopping = threading.Event()
        self.held = []
        self.threads = [self.serve("quendal", self.list_devices(count))]
        self.threads += [self.serve(f"quendal_dev{i}", self.held.append) for i in range(count)]

    def serve(self, name, answer):
        # An abstract Unix socket of message packets; each connection is
        # accepted with one byte before the protocol starts.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        listener.bind("\0" + self.prefix + name)
        listener.listen(128)
        listener.settimeout(0.05)

        def accept():
            with listener:
                while not self.stopping.is_set():
                    try:
                        connection, _ = listener.accept()
                    except socket.timeout:
                        continue
                    connection.setblocking(True)
                    connection.send(b"\x01")
                    answer(connection)

        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        return thread

    @staticmethod
    def list_devices(count):
        entries = b"".join(struct.pack("<I64s", i, f"dev{i}".encode()) for i in range(count))

        def answer(connection):
            with connection:
                connection.recv(4)
                connection.send(struct.pack("<I", count) + entries)
        return answer

    def close(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()
        for connection in self.held:
            connection.close()


SILENT_SCAN = "scanServiceDevices: the USB host service's pipe '{prefix}quendal_dev0' did not answer " \
              "IOC_DRIVER_INFO within the 5 s that one scan or open may wait; QUENDAL device #0 and those after it " \
              "are left out."


@pytest.mark.parametrize("count, call, result", [
    (8, "nq.get_available_devices()", "[]"),
    (4, "opened('quendal-ra-usb')", "Driver_NotInitialized"),
], ids=["get_available_devices-8", "Accelerator-4"])
def test_a_scan_of_devices_that_never_answer_ends_at_its_deadline(count, call, result):
    # Every wait of the scan ends at the one deadline the scan has, 5 s, and
    # one warning says which pipe did not answer what.
    service = SilentDevices(count)
    try:
        child = run_child(f"""
        import time
        import nqruntime as nq
        def opened(name):
            try:
                nq.Accelerator(name)
            except nq.NqRuntimeError as error:
                return str(error).split("\\n")[0].removesuffix(" occurred.")
            return "opened"
        start = time.monotonic()
        result = {call}
        print("RESULT", result, time.monotonic() - start)
        """, {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": service.prefix})
    finally:
        service.close()
    assert child.returncode == 0, child.stderr
    [line] = child_results(child)
    found, took = line.rsplit(" ", 1)
    assert found == result
    assert 5 <= float(took) < 8
    warnings = [line for line in child.stdout.splitlines() if line[:1] == "W" and line[1:5].isdigit()]
    assert len(warnings) == 1, child.stdout
    assert warnings[0].endswith(SILENT_SCAN.format(prefix=service.prefix)), warnings[0]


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


# What numpy.dtype() reads as float32 or uint8, as source text a child evaluates too, and the class it gives.
PINNED_SPELLINGS = [
    ("np.float32", "PinnedMemoryFloat"), ("'float32'", "PinnedMemoryFloat"), ("'<f4'", "PinnedMemoryFloat"),
    ("np.single", "PinnedMemoryFloat"), ("np.dtype(np.float32)", "PinnedMemoryFloat"),
    ("np.uint8", "PinnedMemoryUint8"), ("'uint8'", "PinnedMemoryUint8"), ("'B'", "PinnedMemoryUint8"),
    ("np.dtype('uint8')", "PinnedMemoryUint8"),
]


@pytest.mark.parametrize("spelling", [s for s, _ in PINNED_SPELLINGS])
def test_pinned_memory_takes_numpys_spellings(accelerator, spelling):
    # They reach the device, which has no pinned memory.
    dtype = eval(spelling)
    assert status_of(accelerator.allocate_pinned_memory, [1, 3], dtype) == "Model_IsNotSupportedHardware"


def test_pinned_memory_of_each_spelling_on_a_card_of_the_usb_service(card_service):
    child = run_child(f"""
    import numpy as np
    import nqruntime as nq
    accelerator = nq.Accelerator("quendal-rb")
    for spelling in {[s for s, _ in PINNED_SPELLINGS]!r}:
        memory = accelerator.allocate_pinned_memory([1, 4, 4, 3], eval(spelling))
        print("RESULT", spelling, type(memory).__name__, memory.shape(), np.asarray(memory).dtype)
    """, {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": card_service})
    assert child.returncode == 0, child.stderr
    assert child_results(child) == [
        f"{spelling} {cls} [1, 4, 4, 3] {'float32' if cls == 'PinnedMemoryFloat' else 'uint8'}"
        for spelling, cls in PINNED_SPELLINGS]


PINNED_TAKES = "Accelerator.allocate_pinned_memory: dtype takes float32 or uint8"


@pytest.mark.parametrize("dtype, error, line", [
    (np.int8, nq.NqRuntimeError, f"{PINNED_TAKES} (numpy's own, in native byte order, without metadata), "
                                 "not dtype('int8')"),
    ("float64", nq.NqRuntimeError, f"{PINNED_TAKES} (numpy's own, in native byte order, without metadata), "
                                   "not dtype('float64')"),
    (">f4", nq.NqRuntimeError, f"{PINNED_TAKES} (numpy's own, in native byte order, without metadata), "
                               "not dtype('>f4')"),
    (None, nq.NqRuntimeError, f"{PINNED_TAKES} (numpy's own, in native byte order, without metadata), "
                              "not dtype('float64')"),
    ("nonesuch", TypeError, f"{PINNED_TAKES}, not 'nonesuch'"),
    (42, TypeError, f"{PINNED_TAKES}, not 42"),
    (nq.DataType.Float32, TypeError, f"{PINNED_TAKES}, not <DataType.Float32: 0>"),
], ids=["np.int8", "float64", ">f4", "None", "nonesuch", "42", "DataType.Float32"])
def test_pinned_memory_refuses_other_types_with_one_line(accelerator, dtype, error, line):
    # NqRuntimeError: the status line, this line, the documentation's; TypeError: this line alone.
    with pytest.raises(error) as caught:
        accelerator.allocate_pinned_memory([1, 3], dtype)
    lines = str(caught.value).split("\n")
    assert lines == (["Model_DtypeMismatched occurred.", line, lines[-1]] if error is nq.NqRuntimeError else [line])
