"""A process that forks after opening a card, on an emulated card and on a card
of the simulated USB host service: the child ends in every way, refuses a call
on the model it inherited at once with the line, and opens and runs its own,
while the parent goes on; a parent killed while it holds the service card's
core, with an idle child alive, leaves the core to the next client; and a
future that a thread of the parent is taking refuses at once in the child."""

import os
import signal
import textwrap

import pytest

from conftest import child_results, error_lines, run_child, serve, start_child
from test_card_clients import NEXT_REQUEST
from test_pinned_infer import on_card, results_of

# How a child interpreter opens the card: open_own() gives an accelerator and
# a model of float input (1, 4, 4, 3), with an asynchronous pipeline, launched
# on it on Core0; expected(x) is what the card hands back for x (the echo
# model's input, or the resident program's input + 1).
OPEN_ON = """
def open_own():
    core = nq.CoreId()
    core.cluster, core.core = nq.Cluster.Cluster0, nq.Core.Core0
    config = nq.ModelConfig()
    config.set_single_core_mode([core])
    config.set_async_pipeline_enabled(True)
    accelerator = nq.Accelerator({device})
    model = nq.Model({{path!r}}, config)
    model.launch(accelerator)
    return accelerator, model
def expected(x):
    return x{plus}
"""
OPEN = {
    "emulated": OPEN_ON.format(device="", plus=""),
    "service": OPEN_ON.format(device='"quendal-rb"', plus=" + 1"),
    "usb": OPEN_ON.format(device='"quendal-rb-usb"', plus=" + 1"),
}

COMMON = """
import os, sys, threading, time
import numpy as np
import nqruntime as nq
{open}
def right(model, offset):
    x = (np.arange(48, dtype=np.float32) + offset).reshape(1, 4, 4, 3)
    return bool(np.array_equal(np.asarray(model.infer([x])[0]), expected(x)))
# Waits, within 5 s, until every other thread sleeps, as between requests:
# under the address sanitizer a lock of its allocator that a thread held at
# the fork stays held in the child.
def quiet():
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/self/task"):
            if int(task) != threading.get_native_id():
                try:
                    with open("/proc/self/task/" + task + "/stat") as stat:
                        states.append(stat.read().rsplit(")", 1)[1].split()[0])
                except (FileNotFoundError, ProcessLookupError):
                    pass
        if all(state == "S" for state in states):
            return
        time.sleep(0.001)
# The exit code of the child `pid`, or "hung" when it did not end within
# `bound` seconds (it is killed then).
def ended_within(pid, bound):
    deadline = time.monotonic() + bound
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.002)
    if ended[0] != 0:
        return os.waitstatus_to_exitcode(ended[1])
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
accelerator, m = open_own()
"""

# The parent's side around a child that runs `child` (a block of source).
FORKED = COMMON + """
print("RESULT parent before", right(m, 1), flush=True)
quiet()
pid = os.fork()
if pid == 0:
{child}
else:
    print("RESULT child", ended_within(pid, 20), flush=True)
    print("RESULT parent after", right(m, 2), flush=True)
"""

INHERITED_LINE = ("Model::infer: this Model was opened by another process, of which this process is a fork; "
                  "open it again in this process.")


@pytest.fixture(params=["emulated", "service"])
def card(request, models):
    """(kind, source of OPEN with the model's path, environment) of a card."""
    if request.param == "emulated":
        yield request.param, OPEN["emulated"].format(path=models("echo")), {}
        return
    path = models("resident", target=4, options=("--float-input",))
    for prefix in serve("0:card0:rb:pcie", options=("--resident", "4,4,3:float")):
        yield request.param, OPEN["service"].format(path=path), {
            "NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": prefix}


def forked(card, child):
    """Runs FORKED on `card` with the child's block `child`; the finished process."""
    _, source, env = card
    return run_child(FORKED.format(open=source, child=textwrap.indent(textwrap.dedent(child), "    ")), env)


def message(line):
    return line.split("] ", 1)[1]


# Each ending with the exit status it must give: the end of the script,
# sys.exit, an exception, and os._exit, with the inherited objects in place.
ENDINGS = {
    "end of script": ("pass", 0),
    "sys.exit": ("sys.exit(3)", 3),
    "exception": ("raise RuntimeError('the child ends')", 1),
    "os._exit": ("os._exit(4)", 4),
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_child_ends_in_every_way(card, ending):
    source, status = ending
    child = forked(card, source)
    assert child.returncode == 0, child.stderr
    assert child_results(child) == ["parent before True", f"child {status}", "parent after True"]


def test_an_inherited_model_refuses_at_once_with_the_line(card):
    child = forked(card, """
    start = time.monotonic()
    try:
        m.infer([np.zeros((1, 4, 4, 3), np.float32)])
        print("RESULT no error", flush=True)
    except nq.NqRuntimeError as error:
        print("RESULT", str(error).split("\\n")[0], time.monotonic() - start < 1, flush=True)
    sys.exit(0)
    """)
    assert child.returncode == 0, child.stderr
    assert child_results(child) == ["parent before True", "Model_NotAlive occurred. True", "child 0",
                                    "parent after True"]
    assert [message(line) for line in error_lines(child.stdout)] == [INHERITED_LINE]


def test_a_child_opens_and_runs_its_own(card):
    child = forked(card, """
    own_accelerator, own = open_own()
    print("RESULT child's own", right(own, 5), flush=True)
    sys.exit(0)
    """)
    assert child.returncode == 0, child.stderr
    assert child_results(child) == ["parent before True", "child's own True", "child 0", "parent after True"]


@pytest.fixture
def slow_card(models):
    """The service's card with runs of 20 ms, so that a process looping requests
    holds its core most of the time: (kind, OPEN's source, environment)."""
    path = models("resident", target=4, options=("--float-input",))
    for prefix in serve("0:card0:rb:pcie", options=("--resident", "4,4,3:float", "--run-us", "20000")):
        yield "service", OPEN["service"].format(path=path), {
            "NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": prefix}


# Two threads loop requests, each on a model of its own, so that one holds
# the core while the other waits for it; the process forks an idle child amid
# them (one that does nothing may fork at any time) and, once both run again
# (the fork held them back at the interpreter's lock), says the child's pid
# and waits to be killed.
HOLDING = """
second_accelerator, second = open_own()
done = [0, 0]
def loop(k, model):
    while right(model, 1):
        done[k] += 1
for k, model in enumerate((m, second)):
    threading.Thread(target=loop, args=(k, model), daemon=True).start()
while min(done) < 3:
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    time.sleep(600)
    os._exit(0)
forked = list(done)
while min(now - then for now, then in zip(done, forked)) < 2:
    time.sleep(0.001)
print("RESULT idle", pid, flush=True)
time.sleep(600)
"""


def test_a_parent_killed_holding_the_core_leaves_it_while_its_idle_child_lives(models, slow_card):
    _, source, env = slow_card
    parent = start_child(COMMON.format(open=source) + HOLDING, env)
    idle = None
    try:
        for line in parent.stdout:
            if line.startswith("RESULT idle "):
                idle = int(line.split()[2])
                break
        assert idle is not None, parent.stderr.read() if parent.poll() is not None else "no idle child"
        parent.send_signal(signal.SIGKILL)
        assert parent.wait(timeout=60) == -signal.SIGKILL
        prefix = env["NQRUNTIME_DEV_PLATFORM_PREFIX"]
        assert results_of(on_card(models, prefix, NEXT_REQUEST)) == ["True"]
        os.kill(idle, 0)
    finally:
        parent.kill()
        if idle is not None:
            try:
                os.kill(idle, signal.SIGKILL)
            except ProcessLookupError:
                pass
        parent.stdout.close()
        parent.stderr.close()


# A thread takes the result of a request whose run lasts 1.5 s (get() holds
# the future's turn while it waits), and the process forks meanwhile: the
# child's get() and wait_for() on that future refuse at once.
TAKEN = COMMON + """
x = np.arange(48, dtype=np.float32).reshape(1, 4, 4, 3)
f = m.infer_async([x])
def take():
    print("RESULT parent takes", bool(np.array_equal(np.asarray(f.get()[0]), expected(x))), flush=True)
taker = threading.Thread(target=take)
taker.start()
time.sleep(0.3)
quiet()
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    try:
        f.get()
        print("RESULT child took it", flush=True)
    except nq.NqRuntimeError as error:
        print("RESULT child", str(error).split("\\n")[0], flush=True)
    print("RESULT child waits", f.wait_for(1000), time.monotonic() - start < 1, flush=True)
    os._exit(0)
print("RESULT child", ended_within(pid, 20), flush=True)
taker.join()
"""


def test_a_future_a_thread_of_the_parent_is_taking_refuses_at_once(models):
    path = models("resident", target=4, options=("--float-input",))
    for prefix in serve("0:card0:rb:pcie", options=("--resident", "4,4,3:float", "--run-us", "1500000")):
        child = run_child(TAKEN.format(open=OPEN["service"].format(path=path)),
                          {"NQRUNTIME_DEV_EMULATED_PCIE": "0", "NQRUNTIME_DEV_PLATFORM_PREFIX": prefix})
    assert child.returncode == 0, child.stderr
    assert child_results(child) == ["child Future_NotValid occurred.", "child waits False True", "child 0",
                                    "parent takes True"]
    assert [message(line) for line in error_lines(child.stdout)] == [
        "Future::get: this Future was opened by another process, of which this process is a fork; "
        "open it again in this process."]
