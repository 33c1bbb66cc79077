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


DRIVER_INFO, HOST_DRIVER_INFO, VERSION = 0x80605213, 0x80244800, 0x00005201


class FakeService:
    """A USB host service in a few lines: its main pipe lists one device per
    entry of `kinds`, dev0 and on, in that order. A "silent" device's pipe
    takes connections and never answers a request on them; a "healthy" one is
    an ra USB device that answers the requests of a scan and an open, and
    notes the devices opened (asked for their version)."""

    def __init__(self, kinds):
        self.prefix = f"nqfake{uuid.uuid4().hex[:8]}_"
        self.stopping = threading.Event()
        self.held = []
        self.opened = []
        self.threads = [self.serve("quendal", self.list_devices(len(kinds)))]
        for i, kind in enumerate(kinds):
            answer = self.held.append if kind == "silent" else self.answer_requests(f"dev{i}")
            self.threads.append(self.serve(f"quendal_dev{i}", answer))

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

    def answer_requests(self, device):
        replies = {
            # NPU driver revision 1, target word of an ra chip, a USB device.
            DRIVER_INFO: struct.pack("<6xH16xII64x", 1, 1, 0),
            # Host driver revision 0, requiring NPU driver revision 1.
            HOST_DRIVER_INFO: struct.pack("<6xH24xH2x", 0, 1),
            VERSION: struct.pack("<II", 0x00010003, 0),
        }

        def serve(connection):
            with connection:
                while not self.stopping.is_set():
                    try:
                        request = connection.recv(256)
                    except OSError:
                        return
                    if len(request) < 4:
                        return
                    code = struct.unpack_from("<I", request)[0]
                    if code == VERSION:
                        self.opened.append(device)
                    connection.send(replies.get(code, struct.pack("<I", 0xBEEF)))

        def answer(connection):
            connection.settimeout(0.2)
            threading.Thread(target=serve, args=(connection,), daemon=True).start()
        return answer

    def close(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()
        for connection in self.held:
            connection.close()


def ignored(prefix, device):
    """The warning of a device a scan leaves out after waiting 5 s for its driver information."""
    return f"Failed to query driver info of QUENDAL device #{device}: the USB host service's pipe " \
           f"'{prefix}quendal_dev{device}' did not answer IOC_DRIVER_INFO within 5 s; ignoring."


# Each row: the devices of the service; what the child calls, twice, and
# what it gives; the devices left out; and the device each call opens.
LAYOUTS = [
    (["silent"] + ["healthy"] * 15, "nq.get_available_devices()", "['quendal-ra-usb']", [0], None),
    (["silent"] + ["healthy"] * 15, "nq.get_available_device_numbers('quendal-ra-usb')", str(list(range(15))), [0],
     None),
    (["healthy", "healthy", "silent", "healthy"], "opened('quendal-ra-usb', 2)", "quendal-ra-usb", [2], "dev3"),
    (["silent", "healthy"], "opened('quendal-ra-usb')", "quendal-ra-usb", [0], "dev1"),
    (["silent"] * 8, "nq.get_available_devices()", "[]", list(range(8)), None),
]


@pytest.fixture(scope="module")
def layouts():
    """Each layout's service and child, all started at once: every scan waits 5 s for its silent devices."""
    services = [FakeService(kinds) for kinds, *_ in LAYOUTS]
    children = [start_child(f"""
        import time
        import nqruntime as nq
        def opened(*args):
            try:
                return nq.Accelerator(*args).get_device_name()
            except nq.NqRuntimeError as error:
                return str(error).split("\\n")[0].removesuffix(" occurred.")
        for _ in range(2):
            start = time.monotonic()
            result = {call}
            print("RESULT", result, time.monotonic() - start)
        """, {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": service.prefix})
        for service, (_, call, *_) in zip(services, LAYOUTS)]
    def finished(child):
        stdout, stderr = child.communicate(timeout=60)
        return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)

    try:
        yield [(service, finished(child)) for service, child in zip(services, children)]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
        for service in services:
            service.close()


@pytest.mark.parametrize("row", range(len(LAYOUTS)), ids=["devices-silent-then-15", "numbers-silent-then-15",
                                                          "open-2-past-a-silent-one", "open-0-past-a-silent-one",
                                                          "8-silent"])
def test_a_scan_lists_every_device_that_answers(layouts, row):
    # Each device is asked on its own, side by side: a silent one costs the
    # scan its 5 s and a warning, the others are listed in the service's
    # order on every call, and an open after the scan has its own waits.
    service, child = layouts[row]
    _, _, result, silent, opened = LAYOUTS[row]
    assert child.returncode == 0, child.stderr
    results = child_results(child)
    assert len(results) == 2
    for line in results:
        found, took = line.rsplit(" ", 1)
        assert found == result
        assert 5 <= float(took) < 8
    warnings = [line for line in child.stdout.splitlines() if line[:1] == "W" and line[1:5].isdigit()]
    expected = [ignored(service.prefix, device) for device in silent] * 2
    assert len(warnings) == len(expected), child.stdout
    for line, want in zip(warnings, expected):
        assert line.endswith(want), line
    assert service.opened == ([opened] * 2 if opened else [])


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
