"""A process whose threads are at work (requests of every kind, log lines)
forks again and again, on an emulated card and on a card and a USB device of
the simulated USB host service: each child refuses the model and the future it
inherited at once, even a future a thread of the parent is taking, opens its
own and runs requests right, and ends within its bound. Not in the sanitizers'
trees (see tests/python/CMakeLists.txt)."""

import pytest

from conftest import child_results, run_child, serve
from test_fork import COMMON, OPEN


@pytest.fixture(params=["emulated", "service", "usb"])
def busy_card(request, models):
    """(kind, source of OPEN with the model's path, environment) of an emulated
    card, a card of the USB service or a USB device of it."""
    if request.param == "emulated":
        yield request.param, OPEN["emulated"].format(path=models("echo")), {}
        return
    device, target = ("0:card0:rb:pcie", 4) if request.param == "service" else ("0:usb0:rb", 7)
    path = models("resident", target=target, options=("--float-input",))
    for prefix in serve(device, options=("--resident", "4,4,3:float")):
        yield request.param, OPEN[request.param].format(path=path), {
            "NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": prefix}


FORKS = 40

# Threads run requests (synchronous, asynchronous and, on the service's card,
# pinned) and write log lines into standard output, made a pipe of one page
# that another process empties a page a millisecond, so a line is being
# written most of the time. Meanwhile the process forks FORKS times, at
# random moments, and waits for each child within 30 s, until one fails. A
# child refuses the inherited model and the future the asynchronous thread is
# taking within a second, opens its own and runs requests on it, and ends with
# 0, or with the number of the check that failed. The results go to the
# original standard output.
BUSY = COMMON + """
import fcntl, random, subprocess, traceback
report = os.fdopen(os.dup(1), "w")
read_end, write_end = os.pipe()
fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
# A process of its own drains the pipe: a thread here would need the
# interpreter's lock, which a line written with it held keeps.
subprocess.Popen([sys.executable, "-c", "import os, time\\nwhile os.read(0, 4096):\\n    time.sleep(0.001)"],
                 stdin=read_end, stdout=subprocess.DEVNULL)
os.close(read_end)
os.dup2(write_end, 1)
os.close(write_end)

def values(offset):
    return (np.arange(48, dtype=np.float32) + offset).reshape(1, 4, 4, 3)
taken = [nq.FutureFloat()]
def take(model, offset, into):
    x = values(offset)
    into[0] = model.infer_async([x])
    return bool(np.array_equal(np.asarray(into[0].get()[0]), expected(x)))
steps = {{
    "sync": lambda k: right(m, k % 11),
    "async": lambda k: take(m, k % 13, taken),
    "log": lambda k: not nq.FutureFloat().wait_for(1),
}}
if {pinned}:
    pinned_in = accelerator.allocate_pinned_memory([1, 4, 4, 3], np.dtype(np.float32))
    pinned_out = accelerator.allocate_pinned_memory([1, 4, 4, 3], np.dtype(np.float32))
    def pinned_step(k):
        np.asarray(pinned_in)[...] = values(k % 7)
        m.infer_pinned_memory([pinned_in], [pinned_out])
        return bool(np.array_equal(np.asarray(pinned_out), expected(values(k % 7))))
    steps["pinned"] = pinned_step
stop = threading.Event()
failed = []
rounds = [0]
def loop(name, step):
    k = 0
    while not stop.is_set():
        try:
            done = step(k)
        except Exception:
            traceback.print_exc()
            done = False
        if not done:
            failed.append(name)
            return
        k += 1
        rounds[0] += 1
threads = [threading.Thread(target=loop, args=item) for item in steps.items()]
for thread in threads:
    thread.start()

def refused(call):
    try:
        call()
    except nq.NqRuntimeError as error:
        return str(error).split("\\n")[0].removesuffix(" occurred.")
    return "no error"
def checks():
    start = time.monotonic()
    if refused(lambda: m.infer([values(0)])) != "Model_NotAlive":
        return 1
    if refused(taken[0].get) != "Future_NotValid":
        return 2
    if time.monotonic() - start > 1:
        return 3
    own_accelerator, own = open_own()
    if not right(own, 5):
        return 4
    return 0 if take(own, 6, [None]) else 5
def child():
    # Its lines go nowhere, so that they never wait for the drain behind the
    # parent's own lines.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    code = 99
    try:
        code = checks()
    except BaseException:
        traceback.print_exc()
    finally:
        sys.stderr.flush()
        os._exit(code)

random.seed({forks})
warmed = time.monotonic() + 10
while rounds[0] < 20 and time.monotonic() < warmed:
    time.sleep(0.001)
codes = []
for _ in range({forks}):
    time.sleep(random.random() * 0.003)
    pid = os.fork()
    if pid == 0:
        child()
    codes.append(ended_within(pid, 30))
    if codes[-1] != 0:
        break
stop.set()
for thread in threads:
    thread.join()
print("RESULT children", codes.count(0), [code for code in codes if code != 0], file=report)
print("RESULT failed", failed, file=report)
print("RESULT parent after", right(m, 2), file=report, flush=True)
"""


def test_each_child_of_a_busy_parent_refuses_what_it_inherited_and_runs_its_own(busy_card):
    kind, source, env = busy_card
    child = run_child(BUSY.format(open=source, forks=FORKS, pinned=kind == "service"), env, timeout=400)
    assert child.returncode == 0, child.stderr
    assert child_results(child) == [f"children {FORKS} []", "failed []", "parent after True"], child.stderr
