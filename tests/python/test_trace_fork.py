"""A process records trace events while one thread runs requests and another
starts recording into a new file every 20 ms, and forks children at random
moments that end in every way a Python process ends: sys.exit, the end of the
script, a flush of every C stream and os._exit, and os._exit alone. No child
writes a byte of its parent's trace: every file the parent wrote is a JSON
array. Forks while threads work: not in the sanitizers' trees (see
tests/python/CMakeLists.txt)."""

from conftest import child_results, run_child
from test_fork import COMMON, OPEN

FORKS = 80
ENDINGS = ["sys.exit", "end of script", "fflush(NULL) and os._exit", "os._exit"]

# Each child tries to start a trace of its own, which it must not, and ends
# as its turn says; the parent waits for each within 30 s and in the end
# reads every file it wrote.
RECORDING_PARENT = COMMON + """
import ctypes, json, random
stop = threading.Event()
wrong, unstarted, files = [], [], []
def requests():
    k = 0
    while not stop.is_set():
        if not right(m, k % 7):
            wrong.append(k)
        k += 1
def restarts():
    while not stop.is_set():
        files.append(os.path.join(DIRECTORY, f"t{{len(files)}}.json"))
        if not nq.start_tracing_events(files[-1]):
            unstarted.append(files[-1])
        time.sleep(0.02)
        nq.stop_tracing_events()
threads = [threading.Thread(target=requests), threading.Thread(target=restarts)]
for thread in threads:
    thread.start()
child_trace = os.path.join(DIRECTORY, "child.json")

def valid(path):
    try:
        with open(path) as f:
            return isinstance(json.load(f), list)
    except ValueError:
        return False

# The parent's part; in a child, the way it is to end.
def parent():
    random.seed({forks})
    codes = {{ending: [] for ending in ENDINGS}}
    for i in range({forks}):
        time.sleep(random.random() * 0.004)
        ending = ENDINGS[i % len(ENDINGS)]
        pid = os.fork()
        if pid == 0:
            return ending
        codes[ending].append(ended_within(pid, 30))
    stop.set()
    for thread in threads:
        thread.join()
    print("RESULT", {{ending: [c for c in got if c != 0] for ending, got in codes.items()}}, flush=True)
    print("RESULT", [os.path.basename(f) for f in files if not valid(f)], "of", len(files), flush=True)
    print("RESULT", wrong, unstarted, os.path.exists(child_trace), flush=True)
    return None

ENDINGS = {endings}
ending = parent()
if ending is not None:
    code = 1 if nq.start_tracing_events(child_trace) else 0
    if ending == "sys.exit":
        sys.exit(code)
    if ending == "fflush(NULL) and os._exit":
        ctypes.CDLL(None).fflush(None)
        os._exit(code)
    if ending == "os._exit":
        os._exit(code)
# The parent, and a child whose script ends here.
"""


def test_no_child_writes_into_its_parents_trace(models, tmp_path):
    code = (RECORDING_PARENT.format(open=OPEN["emulated"].format(path=models("echo")), forks=FORKS,
                                    endings=repr(ENDINGS)).replace("DIRECTORY", repr(str(tmp_path))))
    child = run_child(code, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    codes, broken, rest = child_results(child)
    assert codes == repr({ending: [] for ending in ENDINGS})
    assert broken.startswith("[] of "), broken
    assert rest == "[] [] False"
