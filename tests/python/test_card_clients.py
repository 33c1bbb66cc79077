"""Client processes of one card of the simulated USB host service that end
while they hold its core: the service gives the core back, the next client's
request goes through, and no thread of the service stays behind for them. And
a service that ends under its client."""

import os
import signal
import subprocess
import time
import uuid

import pytest

from conftest import SERVICE_PIDS, USB_SERVICE_SIM, error_lines, serve
from test_pinned_infer import on_card, results_of


@pytest.fixture
def slow_card_service():
    """The card of `resident_card_service` with runs of 20 ms, so that a
    client looping requests holds the core most of the time."""
    yield from serve("0:card0:rb:pcie", options=("--resident", "4,4,3:float", "--run-us", "20000"))

# Two threads loop pinned requests, each on a model of its own, so that one
# holds the core while the other waits for it. Once both have run, the child
# makes the file `flag` and then ends as `ending` says, amid the requests.
LOOPING = """
import os, threading, time
models = [m, nq.Model({path!r}, config)]
models[1].launch(accelerator)
done = [0, 0]
def loop(k):
    x, y = pinned(float(k)), pinned(0.0)
    while True:
        models[k].infer_pinned_memory([x], [y])
        done[k] += 1
for k in range(2):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
while min(done) < 10:
    time.sleep(0.001)
open({flag!r}, "w").close()
{ending}
"""

# One pinned request, given 20 s; the child leaves at once whatever happened.
NEXT_REQUEST = """
import os, sys, threading, time
x = np.arange(48, dtype=np.float32).reshape(1, 4, 4, 3)
a, b = pinned(x), pinned(0.0)
request = threading.Thread(target=m.infer_pinned_memory, args=([a], [b]), daemon=True)
request.start()
request.join(20)
print("RESULT", "still waiting" if request.is_alive() else np.array_equal(np.asarray(b), x + 1))
sys.stdout.flush()
os._exit(0)
"""


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def wait_for(condition, bound):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("ending", ["os._exit", "SIGKILL"])
def test_a_client_that_dies_holding_the_core(models, slow_card_service, tmp_path, ending):
    service = SERVICE_PIDS[slow_card_service]
    idle = threads_of(service)
    flag = str(tmp_path / "looping")
    dying = on_card(models, slow_card_service, LOOPING.format(
        path=models("resident", target=4, options=("--float-input",)), flag=flag,
        ending="time.sleep(0.05); os._exit(4)" if ending == "os._exit" else "time.sleep(600)"))
    try:
        assert wait_for(lambda: os.path.exists(flag) or dying.poll() is not None, 120), "the requests did not run"
        if ending == "SIGKILL":
            dying.send_signal(signal.SIGKILL)
        _, err = dying.communicate(timeout=60)
    finally:
        dying.kill()
    assert dying.returncode == (4 if ending == "os._exit" else -signal.SIGKILL), err

    assert results_of(on_card(models, slow_card_service, NEXT_REQUEST)) == ["True"]
    assert wait_for(lambda: threads_of(service) == idle, 10), f"{threads_of(service)} threads, {idle} before"


# Two threads loop pinned requests, each on a model of its own, until one
# fails; once both have run, the child makes the file `flag`. Then one more
# request on buffers allocated before, timed.
UNTIL_FAILED = """
import threading, time
models = [m, nq.Model({path!r}, config)]
models[1].launch(accelerator)
done = [0, 0]
failed = [None, None]
def loop(k):
    x, y = pinned(float(k)), pinned(0.0)
    try:
        while True:
            models[k].infer_pinned_memory([x], [y])
            done[k] += 1
    except nq.NqRuntimeError as error:
        failed[k] = str(error).split("\\n")[0]
threads = [threading.Thread(target=loop, args=(k,)) for k in range(2)]
later = [pinned(1.0), pinned(0.0)]
for thread in threads:
    thread.start()
while min(done) < 10 and any(thread.is_alive() for thread in threads):
    time.sleep(0.001)
open({flag!r}, "w").close()
for thread in threads:
    thread.join(60)
print("RESULT", [thread.is_alive() for thread in threads])
start = time.monotonic()
try:
    m.infer_pinned_memory([later[0]], [later[1]])
    print("RESULT", "went through")
except nq.NqRuntimeError as error:
    print("RESULT", "failed", time.monotonic() - start < 1)
"""


def test_a_service_killed_under_its_client(models, tmp_path):
    # The service ends (SIGKILL) amid two threads' requests and is not started
    # again: the device is lost, and the lines that say so name the pipe that
    # nobody listens on; none says that a core timed out, as nothing waited,
    # and a later request fails at once.
    prefix = f"nqkill{uuid.uuid4().hex[:8]}_"
    service = subprocess.Popen([USB_SERVICE_SIM, "--prefix", prefix, "--resident", "4,4,3:float",
                                "--device", "0:card0:rb:pcie"], stdout=subprocess.PIPE, text=True)
    flag = tmp_path / "looping"
    child = None
    try:
        assert service.stdout.readline().strip() == "ready"
        path = models("resident", target=4, options=("--float-input",))
        child = on_card(models, prefix, UNTIL_FAILED.format(path=path, flag=str(flag)))
        assert wait_for(lambda: flag.exists() or child.poll() is not None, 120), "the requests did not run"
        service.kill()
        out, err = child.communicate(timeout=120)
    finally:
        for process in (service, child):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        # A killed service leaves its section behind.
        section = f"/dev/shm/{prefix}QuendalSharedMem_card0"
        if os.path.exists(section):
            os.unlink(section)
    assert child.returncode == 0, err
    assert [line[len("RESULT "):] for line in out.splitlines() if line.startswith("RESULT ")] == [
        "[False, False]", "failed True"]
    errors = error_lines(out)
    gone = f"QUENDAL device card0 is lost: its USB host service is gone: nothing listens on pipe " \
           f"'{prefix}quendal_card0'; open the device again."
    assert any(line.endswith(gone) for line in errors), out
    assert not [line for line in errors if "Timeout" in line or "shared memory" in line], out
