"""What callers and the process around a call can do without ending, freezing
or breaking the process: interpreter exit with calls running on daemon
threads, signals while a call waits, a standard error nobody reads, forks
with calls running on other threads, converters raising odd exceptions, and
sub-interpreters.  Each runs in a fresh interpreter, since the faults these
tests guard against abort, hang or poison the process."""
import os
import selectors
import subprocess
import sys
import textwrap

import pytest

from conftest import TESTS, run_fresh

# Daemon threads keep calling while the main thread ends the interpreter.
# `kind` chooses where the threads are when finalisation stops them: in the
# computation (the lock released), or in Python code that the call runs.
DAEMONS_AT_EXIT = r"""
import sys, threading, time
import numpy as np
import vorelkan
from conftest import Index

a = np.random.default_rng(0).random((300, 300), dtype=np.float32)
size = Index(299) if sys.argv[1] == "converter" else 299

def work():
    while True:
        vorelkan.cubic_resize(a, size, 299)

for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("kind", ["computation", "converter"])
def test_interpreter_exit_with_calls_on_daemon_threads(kind):
    for _ in range(2):  # the process aborted every time
        run_fresh(DAEMONS_AT_EXIT, kind)


# A daemon thread's call is running Python code of the caller's, at one of
# the places where the module calls into the interpreter, when the main
# thread ends the interpreter; the thread stays there until it is ended.
STALLED_AT_EXIT = r"""
import gc, sys, threading, time
import numpy as np
import vorelkan

started = threading.Event()
def stall():
    started.set()
    while True:
        time.sleep(0.001)

x = np.zeros((8, 8), np.float32)
vorelkan.cubic_resize(x, 4, 4)

class Slow:
    def __str__(self): stall()
class Dropped:
    def __str__(self): return "dropped"
    def __del__(self): stall()
class Raises:
    def __init__(self, make): self.make = make
    def __index__(self): raise TypeError(self.make())
class Meta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__": stall()
        return super().__getattribute__(name)
class Odd(metaclass=Meta): pass
class Exporter:
    def __init__(self): self.data, self.calls = bytearray(64), 0
    def __buffer__(self, flags):
        self.calls += 1
        if self.calls > 1: stall()
        return memoryview(self.data)
class Cycle:
    def __init__(self): self.me = self
    def __del__(self): stall()

def error_text(): vorelkan.cubic_resize(x, Raises(Slow), 4)
def dropped_error(): vorelkan.cubic_resize(x, Raises(Dropped), 4)
def type_name(): vorelkan.cubic_resize(Odd(), 4, 4)
def owner_export(): vorelkan.cubic_resize(np.frombuffer(Exporter(), np.float32).reshape(4, 4), 2, 2)
def collection():  # no hostile argument: a collection's finaliser, in an allocation of ours
    gc.set_threshold(1)
    wrong = np.zeros(3)
    while True:
        Cycle()
        try:
            vorelkan.cubic_resize(wrong, 1, 1)
        except TypeError:
            pass

threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
assert started.wait(30)
sys.exit(0)
"""
STALLS = {
    "error_text": "str() of a converter's error",
    "dropped_error": "__del__ of a dropped error's argument",
    "type_name": "a metaclass's __qualname__ for a non-array input",
    "owner_export": "the owner's __buffer__ during the owner walk",
    "collection": "a collection's finaliser",
}


@pytest.mark.parametrize("stall", STALLS, ids=list(STALLS.values()))
def test_interpreter_exit_with_a_daemon_call_running_python_code(stall):
    if stall == "owner_export" and sys.version_info < (3, 12):
        pytest.skip("classes export buffers in Python from 3.12 on")
    run_fresh(STALLED_AT_EXIT, stall, timeout=60)     # aborted every time


# A thread is stuck making the process-wide NumPy objects (its NumPy version
# lookup blocks); the main thread's call waits for them and gets SIGINT.
INTERRUPTED_WAIT = r"""
import os, signal, threading, time
import numpy as np
import numpy.lib
import vorelkan

entered, gate = threading.Event(), threading.Event()
real = numpy.lib.NumpyVersion
def stuck(version):
    entered.set()
    gate.wait(20)
    return real(version)
numpy.lib.NumpyVersion = stuck

a = np.ones((4, 4), np.float32)
maker = threading.Thread(target=lambda: vorelkan.cubic_resize(a, 2, 2))
maker.start()
entered.wait(10)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    vorelkan.cubic_resize(a, 2, 2)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - start, 1))
gate.set()
maker.join(20)
print(vorelkan.cubic_resize(a, 2, 2).tolist())
"""


def test_ctrl_c_ends_a_wait_for_the_process_objects():
    interrupted, after = run_fresh(INTERRUPTED_WAIT, timeout=60).splitlines()
    assert interrupted.startswith("interrupted after "), interrupted
    assert float(interrupted.split()[-1]) < 5
    assert after == "[[1.0, 1.0], [1.0, 1.0]]"     # the objects were made after all


# Standard error is a pipe that is full and that nobody reads; a failing call
# on one thread blocks writing its diagnostic.  The other threads must run on.
FULL_STDERR = r"""
import os, threading, time
import numpy as np
import vorelkan

os.set_blocking(2, False)
for chunk in (b"x" * 4096, b"x"):
    try:
        while True:
            os.write(2, chunk)
    except BlockingIOError:
        pass
os.set_blocking(2, True)

beats = 0
def heartbeat():
    global beats
    while True:
        beats += 1
        time.sleep(0.01)
threading.Thread(target=heartbeat, daemon=True).start()
time.sleep(0.1)
def failing():  # fails with the lock held, when the view is made
    try:
        vorelkan.cubic_resize(np.zeros((1,) * 33, np.float32), 1, 1)
    except BaseException:
        pass
threading.Thread(target=failing, daemon=True).start()
time.sleep(0.2)
before = beats
time.sleep(1.0)
print(beats - before, flush=True)
os._exit(0)
"""


def test_a_full_stderr_pipe_blocks_only_the_failing_thread():
    child = subprocess.Popen([sys.executable, "-c", FULL_STDERR], cwd=TESTS, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(child.stdout, selectors.EVENT_READ)
            ready = selector.select(timeout=30)
        assert ready, "the process froze"
        beats = int(child.stdout.readline())
    finally:
        child.kill()
        child.wait(30)
        child.stdout.close()
        child.stderr.close()
    assert beats >= 20, beats                      # some 100 beats in a second


# A call on another thread holds the array (it waits in its conversion) when
# the main thread forks; that thread does not exist in the child.
FORK_DURING_A_CALL = r"""
import os, threading
import numpy as np
import vorelkan
from conftest import Registry

a = np.ones((8, 8), np.float32)
in_call, gate = threading.Event(), threading.Event()
class Waits:
    def __index__(self):
        in_call.set()
        gate.wait(30)
        return 4
vorelkan.cubic_resize(a, 2, 2)
registry = Registry()
thread = threading.Thread(target=lambda: vorelkan.cubic_resize(a, Waits(), 4))
thread.start()
in_call.wait(30)
print("parent", registry.acquire_exclusive(a), flush=True)   # refused: the call holds it
pid = os.fork()
if pid == 0:
    code = registry.acquire_exclusive(a)
    if code == 0:
        registry.release_exclusive(a)
    works = vorelkan.cubic_resize(a, 2, 2).shape == (2, 2)
    print("child", code, works, flush=True)
    os._exit(0)
os.waitpid(pid, 0)
gate.set()
thread.join(30)
code = registry.acquire_exclusive(a)
print("parent after", code)
"""


def test_a_forked_child_drops_the_holds_of_other_threads_calls():
    lines = run_fresh(FORK_DURING_A_CALL).splitlines()
    assert lines == ["parent -1", "child 0 True", "parent after 0"], lines


# The converter raises an exception that is both this module's failure and a
# SystemExit; the caller must get a fresh InternalFailure, not an exit.
BOTH_FAILURE_AND_EXIT = r"""
import numpy as np
import vorelkan
from conftest import Raises

try:
    vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1)
except BaseException as error:
    InternalFailure = type(error)

class Both(InternalFailure, SystemExit):
    pass

try:
    vorelkan.cubic_resize(np.ones((4, 4), np.float32), Raises(Both(5)), 2)
    print("no failure")
except BaseException as error:
    print(type(error).__name__, type(error) is InternalFailure, error)
"""


def test_a_failure_that_is_also_a_system_exit_does_not_end_the_process():
    result = subprocess.run([sys.executable, "-c", BOTH_FAILURE_AND_EXIT], cwd=TESTS,
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "InternalFailure True 5\n"), result
    assert "resuming an internal failure" in result.stderr
    assert "Traceback" in result.stderr             # its trace is still shown


SUBINTERPRETER_FIRST = r"""
import _testcapi
import numpy as np
assert _testcapi.run_in_subinterp("import vorelkan") == 0
import vorelkan
import vorelkan_runtime
try:
    vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1)
except vorelkan_runtime.InternalFailure as error:
    print(type(error).__module__, type(error).__qualname__)
"""


def test_runtime_module_imports_after_a_sub_interpreter_used_the_module():
    probe = subprocess.run([sys.executable, "-c", "import _testcapi"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this interpreter has no _testcapi to make a sub-interpreter with")
    assert run_fresh(SUBINTERPRETER_FIRST) == "vorelkan_runtime InternalFailure\n"
