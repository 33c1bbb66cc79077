"""Fixtures of the nqruntime module tests: model files from zftgen, the
simulated USB host service, and child processes for rows that need their
own environment or may crash."""

import os
import subprocess
import sys
import textwrap
import uuid

import pytest

ZFTGEN = os.environ.get("NQ_ZFTGEN", "")
USB_SERVICE_SIM = os.environ.get("NQ_USB_SERVICE_SIM", "")
# The process of each running simulated USB host service, by its prefix.
SERVICE_PIDS = {}


def pytest_sessionfinish(session, exitstatus):
    # A skipped test proves nothing: the entry fails instead of passing quietly.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None and reporter.stats.get("skipped") and session.exitstatus == 0:
        session.exitstatus = 1


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """Returns path(preset, version=0x70000, target=3, options=()), writing each
    file once; `options` are further zftgen arguments."""
    directory = tmp_path_factory.mktemp("models")
    made = {}

    def path(preset, version=0x70000, target=3, options=()):
        key = (preset, version, target, tuple(options))
        if key not in made:
            out = directory / f"{preset}_{version:x}_{target}_{len(made)}.zft"
            subprocess.run([ZFTGEN, preset, "--format", hex(version), "--target", str(target), *options,
                            "--out", str(out)], check=True)
            made[key] = str(out)
        return made[key]

    return path


def child_environment(env):
    """This process's environment plus `env` (a value of None removes the variable)."""
    child_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return child_env


def run_child(code, env=None, timeout=60):
    """Runs `code` in a new interpreter with this process's environment plus
    `env` (a value of None removes the variable); returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_environment(env),
                          capture_output=True, text=True, timeout=timeout)


def start_child(code, env=None):
    """Starts `code` as run_child does, without waiting; returns the Popen."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_environment(env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def accelerator():
    """One accelerator for a test file's models."""
    import nqruntime

    return nqruntime.Accelerator()


@pytest.fixture(scope="module")
def spare_accelerator():
    """An accelerator on the second emulated card, for a test's model beside
    the test file's models on `accelerator`: the presets' inputs and outputs
    lie at one address of Core0, which two models never share. Such a model
    is disposed by its test."""
    import nqruntime

    return nqruntime.Accelerator(1)


def serve(*devices, options=()):
    """Runs the simulated USB host service with the `--device` arguments
    `devices` and further arguments `options` under a prefix of its own;
    yields the prefix."""
    prefix = f"nqpy{uuid.uuid4().hex[:8]}_"
    arguments = [USB_SERVICE_SIM, "--prefix", prefix, *options]
    for device in devices:
        arguments += ["--device", device]
    service = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
    SERVICE_PIDS[prefix] = service.pid
    try:
        assert service.stdout.readline().strip() == "ready"
        yield prefix
    finally:
        del SERVICE_PIDS[prefix]
        service.terminate()
        assert service.wait(timeout=10) == 0


@pytest.fixture
def usb_service():
    """A simulated USB host service with an ra and an rb device; yields its prefix."""
    yield from serve("0:usb0:ra", "1:usb1:rb")


@pytest.fixture
def card_service():
    """A simulated USB host service serving a quendal-rb card whose runs change
    no memory; yields its prefix."""
    yield from serve("0:card0:rb:pcie")


@pytest.fixture
def resident_card_service():
    """A simulated USB host service serving a quendal-rb card whose runs carry
    out the program of the resident preset with float input of 4 x 4 x 3
    (each output element is its input element + 1); yields its prefix."""
    yield from serve("0:card0:rb:pcie", options=("--resident", "4,4,3:float"))


def status_name(error):
    """The status an NqRuntimeError names."""
    return str(error).split("\n")[0].removesuffix(" occurred.")


def error_lines(text):
    """The runtime's error-level log lines in captured output."""
    return [line for line in text.splitlines() if line[:1] == "E" and line[1:5].isdigit()]


# Child code that defines raise_wall(passed), lift_wall() and reached() over
# the heap wall the child preloads (heap_wall_env): the wall lets `passed`
# requests of every thread through and refuses every later one until it is
# lifted. Where there is no wall (the sanitizers' trees, whose heaps come
# first) they do nothing and reached() is 0.
HEAP_WALL_FUNCTIONS = """
    import ctypes
    if WALLED:
        wall = ctypes.CDLL(None)
        raise_wall, lift_wall, reached = wall.nq_heap_wall_raise, wall.nq_heap_wall_lift, wall.nq_heap_wall_reached
        raise_wall.argtypes, raise_wall.restype = [ctypes.c_size_t], None
        lift_wall.argtypes, lift_wall.restype = [], None
    else:
        raise_wall = lift_wall = lambda *passed: None
        reached = lambda: 0
"""


def heap_wall_env():
    """The environment of a child that preloads the heap wall, and whether it has one."""
    wall = os.environ.get("NQ_HEAP_WALL", "")
    return ({"LD_PRELOAD": wall} if wall else {}), bool(wall)


def child_results(child):
    """The lines a child printed after "RESULT " (the runtime logs to stdout too)."""
    return [line[len("RESULT "):] for line in child.stdout.splitlines() if line.startswith("RESULT ")]


def status_of(call, *args, **kwargs):
    """The status of the NqRuntimeError that call(*args, **kwargs) raises. No
    traceback is kept: one would hold the call's objects (models holding
    accelerators, which hold their cards) until a garbage collection."""
    import nqruntime
    try:
        call(*args, **kwargs)
    except nqruntime.NqRuntimeError as error:
        return status_name(error)
    raise AssertionError("no NqRuntimeError raised")
