"""Requests under a limit on the address space, as a user meets memory that
runs out: each fails with MemoryError or goes through, and the model is
right afterwards and disposes. Not in the sanitizers' trees, which reserve
terabytes of address space (see tests/python/CMakeLists.txt)."""

import subprocess

import pytest

from conftest import child_results, run_child


# Requests of 400,000 samples, each under an address-space limit of what the
# process maps plus one headroom after another (lifted after each), as a user
# meets memory that runs out; then an ordinary request, then dispose, which
# must return.
HEADROOM_STEPS = """
import re, resource
import numpy as np
import nqruntime as nq
model = nq.Model(MODEL)
model.launch(nq.Accelerator())
big = np.zeros((400000, 4, 4, 3), dtype=np.float32)
small = (6.5 * np.arange(48) - 150).astype(np.float32).reshape(1, 4, 4, 3)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for headroom in (120, 200, 250, 300):
    with open("/proc/self/status") as status:
        mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", status.read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (headroom << 20), hard))
    try:
        model.infer([big])
        print("RESULT no error", flush=True)
    except MemoryError as error:
        print("RESULT MemoryError " + str(error).split("\\n")[0], flush=True)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
[y] = model.infer([small])
right = np.clip(np.floor(small + 0.5), -128, 127)
print("RESULT " + ("right" if np.array_equal(np.asarray(y), right) else "wrong"), flush=True)
model.dispose()
print("RESULT disposed", flush=True)
"""


def test_dispose_returns_after_requests_under_shrinking_address_space(models):
    code = HEADROOM_STEPS.replace("MODEL", repr(models("echo")))
    try:
        child = run_child(code, timeout=180)
    except subprocess.TimeoutExpired as expired:
        stdout = expired.stdout.decode() if isinstance(expired.stdout, bytes) else expired.stdout or ""
        pytest.fail("the child did not end within 180 s; it printed:\n" + stdout[-3000:])
    assert child.returncode == 0, child.stderr[-3000:]
    results = child_results(child)
    assert len(results) == 6, child.stdout[-3000:]
    statuses = ("BadAlloc", "Driver_FailedToAllocateHostMemory")
    for line in results[:4]:
        assert line == "no error" or line in [f"MemoryError {status} occurred." for status in statuses], line
    assert results[4:] == ["right", "disposed"]
    assert "unreleased buffer" not in child.stdout
