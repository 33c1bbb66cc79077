"""Every call a user makes around inference, under memory that runs out for
good: each row of memory_wall_rows in a child interpreter of its own that
preloads the heap wall (NQ_HEAP_WALL), with trace events recorded and
without. At each point the call gives its right result or raises
MemoryError, and the same call on the same objects is right once the wall is
lifted; every object goes within a bound; the process goes on. The
sanitizers' heaps come first: there no wall goes up and each call runs once."""

import json
import os
import subprocess
import sys

import pytest

import memory_wall_rows
from conftest import serve

WALL = os.environ.get("NQ_HEAP_WALL", "")


@pytest.fixture
def wall_service():
    """The simulated USB host service with two USB devices and a quendal-rb card
    whose runs carry out the resident program for float input of 4 x 4 x 3."""
    yield from serve("0:usb0:ra", "1:usb1:rb", "2:card0:rb:pcie", options=("--resident", "4,4,3:float"))


@pytest.fixture(scope="module")
def paths(models):
    return {"echo": models("echo"), "resident": models("resident", options=("--float-input",)),
            "kvcache": models("kvcache"), "pinned": models("resident", target=4, options=("--float-input",))}


@pytest.mark.parametrize("tracing", ["plain", "tracing"])
@pytest.mark.parametrize("name", list(memory_wall_rows.ROWS))
def test_every_call_ends_alone_wherever_memory_runs_out(request, paths, tmp_path, name, tracing):
    place = memory_wall_rows.ROWS[name][0]
    env = {"PYTHONPATH": os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]),
           "NQRUNTIME_DEV_EMULATED_PCIE": "1"}
    if WALL:
        env["LD_PRELOAD"] = WALL
    if place.startswith("usb"):
        env.update(NQRUNTIME_DEV_EMULATED_PCIE="0", NQRUNTIME_DEV_PLATFORM_PREFIX=request.getfixturevalue("wall_service"))
    elif place == "slow":
        # Runs that outlast a future's first slice of waiting.
        env["NQRUNTIME_DEV_EMULATED_PCIE_RUN_US"] = "150000"
    settings = json.dumps({"walled": bool(WALL), "paths": paths, "directory": str(tmp_path)})
    code = "import sys, memory_wall_rows; memory_wall_rows.main()"
    try:
        child = subprocess.run([sys.executable, "-c", code, name, tracing, settings], env={**os.environ, **env},
                               capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child did not end within 600 s; it printed:\n{(expired.stdout or b'')[-2000:]}")
    lines = child.stdout.splitlines()
    at = [line for line in lines if line.startswith("AT ")]
    problems = [line for line in lines if line.startswith("PROBLEM ")]
    where = f"last point: {at[-1] if at else 'none'}"
    assert child.returncode == 0, f"{where}, exit status {child.returncode}\n" + "\n".join(problems[:20]) + \
        "\n" + child.stderr[-3000:]
    assert not problems, "\n".join(problems[:30])
    assert [line for line in lines if line.startswith("RESULT ")], child.stdout[-2000:]
    assert "unreleased buffer" not in child.stdout
