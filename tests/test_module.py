"""The module object, argument binding, argument conversion and InternalFailure."""
import concurrent.futures
import inspect
import multiprocessing
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorelkan
from conftest import Index, Raises, failure_of, not_under_sanitizer, run_fresh

IMAGE = np.arange(16, dtype=np.float32).reshape(4, 4) / 16


def test_module_surface():
    assert vorelkan.__all__ == ["dpid_resize", "cubic_resize"]
    assert vorelkan.__doc__ == ""
    public = {name for name in dir(vorelkan) if not name.startswith("__")}
    # The one private name is the opt-in of tests/test_read_in_place.py.
    assert public == {"dpid_resize", "cubic_resize", "_read_in_place"}
    for function, signature in [(vorelkan.dpid_resize, "(input, h, w, l)"),
                                (vorelkan.cubic_resize, "(input, h, w)")]:
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ is None
        assert function.__module__ == vorelkan.__name__
        assert function.__self__ is vorelkan


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vorelkan.cubic_resize(IMAGE, 1, 2, 3),
         "cubic_resize() takes 3 positional arguments but 4 were given"),
        (lambda: vorelkan.cubic_resize(IMAGE, 1, 2, 3, h=4),
         "cubic_resize() takes 3 positional arguments but 4 were given"),
        (lambda: vorelkan.cubic_resize(IMAGE, 1, x=2),
         "cubic_resize() got an unexpected keyword argument 'x'"),
        (lambda: vorelkan.dpid_resize(IMAGE, 1, 2, 3, h=5),
         "dpid_resize() got multiple values for argument 'h'"),
        (lambda: vorelkan.dpid_resize(IMAGE, 1, w=2, h=5),
         "dpid_resize() got multiple values for argument 'h'"),
        (lambda: vorelkan.cubic_resize(),
         "cubic_resize() missing 3 required positional arguments: 'input', 'h', and 'w'"),
        (lambda: vorelkan.dpid_resize("not an array", 1),
         "dpid_resize() missing 2 required positional arguments: 'w' and 'l'"),
        (lambda: vorelkan.dpid_resize(IMAGE, 1, 2),
         "dpid_resize() missing 1 required positional argument: 'l'"),
        (lambda: vorelkan.dpid_resize(IMAGE, w=2),
         "dpid_resize() missing 2 required positional arguments: 'h' and 'l'"),
        (lambda: vorelkan.dpid_resize(**{"input": IMAGE, "h": 1, "w": 1, "l": 0, "\udcff": 1}),
         "dpid_resize() got an unexpected keyword argument '\udcff'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_in_any_order_are_the_same_call():
    by_keyword = vorelkan.dpid_resize(l=0.5, w=3, h=2, input=IMAGE)
    by_position = vorelkan.dpid_resize(IMAGE, 2, 3, 0.5)
    assert by_keyword.tobytes() == by_position.tobytes()


@pytest.mark.parametrize(
    "h, rows",
    [(True, 1), (np.int64(3), 3), (np.uint8(2), 2), (Index(2), 2), (0, 0)],
)
def test_sizes_accept_integers(h, rows):
    assert vorelkan.cubic_resize(IMAGE, h, 2).shape == (rows, 2)


@pytest.mark.parametrize(
    "kwargs, error, prefix",
    [
        (dict(h=2.0, w=1), TypeError, "argument 'h': "),
        (dict(h="2", w=1), TypeError, "argument 'h': "),
        (dict(h=None, w=1), TypeError, "argument 'h': "),
        (dict(h=1, w=np.float32(1)), TypeError, "argument 'w': "),
        (dict(h=Raises(TypeError("mine")), w=1), TypeError, "argument 'h': mine"),
        (dict(h=-1, w=1), OverflowError, "can't convert negative int to unsigned"),
        (dict(h=2**64, w=1), OverflowError, ""),
        (dict(h=Raises(ValueError("nonsense")), w=1), ValueError, "nonsense"),
        # The first bad argument wins, in parameter order.
        (dict(h="x", w=2.0), TypeError, "argument 'h': "),
        (dict(h=1, w=-1), OverflowError, ""),
    ],
)
def test_size_conversion_errors(kwargs, error, prefix):
    with pytest.raises(error) as info:
        vorelkan.cubic_resize(IMAGE, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(prefix)
    if error is not TypeError:
        assert "'h'" not in str(info.value)


def test_wrapped_type_error_keeps_the_original_cause():
    cause = KeyError("root")
    inner = TypeError("inner")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        vorelkan.cubic_resize(IMAGE, Raises(inner), 1)
    assert str(info.value) == "argument 'h': inner"
    assert info.value is not inner
    assert info.value.__cause__ is cause


def test_type_error_subclass_is_not_wrapped():
    class Mine(TypeError):
        pass

    with pytest.raises(Mine, match="^own$"):
        vorelkan.cubic_resize(IMAGE, Raises(Mine("own")), 1)


def test_largest_size_passes_conversion_and_fails_in_the_computation():
    failure = failure_of(lambda: vorelkan.cubic_resize(IMAGE, 2**64 - 1, 1))
    assert "overflow" in str(failure).lower() or "too large" in str(failure).lower()


@pytest.mark.parametrize(
    "l, same_as",
    [(1, 1.0), (True, 1.0), (np.float32(0.5), 0.5), (1e39, float("inf")), (-1e39, float("-inf")),
     (Index(2), 2.0), (np.float64(1 + 2**-30), 1.0)],
)
def test_exponent_is_rounded_to_float32(l, same_as):
    assert vorelkan.dpid_resize(IMAGE, 2, 2, l).tobytes() == \
        vorelkan.dpid_resize(IMAGE, 2, 2, same_as).tobytes()


@pytest.mark.parametrize(
    "l, error, prefix",
    [("0.5", TypeError, "argument 'l': "), (None, TypeError, "argument 'l': "),
     (10**400, OverflowError, "int too large")],
)
def test_exponent_conversion_errors(l, error, prefix):
    with pytest.raises(error) as info:
        vorelkan.dpid_resize(IMAGE, 1, 1, l)
    assert type(info.value) is error and str(info.value).startswith(prefix)


def test_input_error_comes_before_size_errors():
    with pytest.raises(TypeError, match="^argument 'input': 'list' object"):
        vorelkan.cubic_resize([[1.0]], "bad", "bad")


def test_internal_failure_class(internal_failure):
    failure = failure_of(lambda: vorelkan.dpid_resize(np.zeros((1, 1, 1, 1), np.float32), 1, 1, 0))
    assert type(failure) is internal_failure
    assert internal_failure.__bases__ == (BaseException,)
    assert not issubclass(internal_failure, Exception)
    assert internal_failure.__module__ == "vorelkan_runtime"
    assert internal_failure.__name__ == "InternalFailure"
    assert internal_failure.__doc__.startswith("\n")
    assert "BaseException" in internal_failure.__doc__
    assert len(failure.args) == 1 and str(failure) == failure.args[0]
    assert str(failure).endswith("incompatible shapes")
    assert not hasattr(vorelkan, "InternalFailure")


def test_internal_failure_writes_a_diagnostic(capfd):
    failure_of(lambda: vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1))
    err = capfd.readouterr().err
    assert "incompatible shapes" in err
    assert "src/" in err and "thread" in err


def test_internal_failure_from_a_callback_is_resumed(internal_failure, capfd):
    raised = internal_failure("raised by a callback")
    failure = failure_of(lambda: vorelkan.cubic_resize(IMAGE, Raises(raised), 1))
    assert type(failure) is internal_failure
    assert failure is not raised
    assert str(failure) == "raised by a callback"
    err = capfd.readouterr().err
    assert "resuming an internal failure" in err
    assert "Traceback" in err


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


def test_import_without_numpy_then_retry():
    result = run_python("""
        import sys
        sys.modules["numpy"] = None          # makes "import numpy" fail
        import vorelkan
        assert vorelkan.__all__ == ["dpid_resize", "cubic_resize"]
        for attempt in range(2):
            try:
                vorelkan.cubic_resize(object(), 1, 1)
            except BaseException as e:
                assert type(e).__name__ == "InternalFailure", repr(e)
                assert str(e).startswith("Failed to access NumPy array API capsule: "), str(e)
                assert "numpy" in str(e)
        del sys.modules["numpy"]
        import numpy as np
        out = vorelkan.cubic_resize(np.ones((2, 2), np.float32), 1, 1)
        assert out.shape == (1, 1) and out[0, 0] == 1.0
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_fresh_import_makes_new_functions():
    result = run_python("""
        import sys, numpy as np
        import vorelkan as first
        del sys.modules["vorelkan"]
        import vorelkan as second
        assert first is not second and first.cubic_resize is not second.cubic_resize
        assert second.__all__ == ["dpid_resize", "cubic_resize"]
        failures = []
        for module in (first, second):
            try:
                module.cubic_resize(np.zeros(2, np.float32), 1, 1)
            except BaseException as e:
                failures.append(type(e))
        assert failures[0] is failures[1]      # one class per process
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


# Each case needs far more than the limit leaves: the result, the copy of an
# input (a zero-stride view whose copy is huge, and a contiguous array that
# was never touched), the contribution tables and the footprint tables.
MEMORY_CASES = {
    "cubic result": "vorelkan.cubic_resize(small, 40000, 40000)",
    "dpid result": "vorelkan.dpid_resize(small, 40000, 40000, 0.0)",
    "gathered copy, cubic": "vorelkan.cubic_resize(broadcast, 2, 2)",
    "gathered copy, dpid": "vorelkan.dpid_resize(broadcast, 2, 2, 0.5)",
    "block copy": "vorelkan.cubic_resize(untouched, 2, 2)",
    "copy before the shape test": "vorelkan.dpid_resize(broadcast[None, None], 2, 2, 0.5)",
    "contribution tables": "vorelkan.cubic_resize(small, 0, 2**28)",
    "footprint tables": "vorelkan.dpid_resize(small, 1, 2**27, 0.0)",
}


@not_under_sanitizer
def test_memory_exhaustion_raises_memory_error():
    # Under a lowered address-space limit none of these can be had; each call
    # raises MemoryError, the process survives, and later calls work.
    result = run_python("""
        import resource, numpy as np, vorelkan
        small = np.ones((4, 4), np.float32)
        broadcast = np.broadcast_to(np.float32(0.5), (30000, 30000))
        untouched = np.empty((24000, 16000), np.float32)
        pages, = (int(field) for field in open("/proc/self/statm").read().split()[:1])
        limit = pages * resource.getpagesize() + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for name, call in %r.items():
            try:
                eval(call)
                print(name, "no error")
            except BaseException as e:
                print(name, type(e).__name__)
        assert vorelkan.cubic_resize(small, 2, 2).shape == (2, 2)
        assert vorelkan.dpid_resize(small, 3, 3, 0.5).shape == (3, 3)
        print("ok")
    """ % MEMORY_CASES)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "ok", result.stderr
    assert lines[:-1] == [f"{name} MemoryError" for name in MEMORY_CASES]


# The first call is made on a thread and held up inside the making of the
# process-wide objects (NumPy's version is read through a slowed-down
# NumpyVersion), while another thread waits for them; the main thread forks
# meanwhile, and the child calls.  No thread of the child is making them.
FORK_DURING_FIRST_CALL = r"""
import os, threading, time
import numpy as np
import numpy.lib
import vorelkan

image = np.ones((4, 4), np.float32)
original = numpy.lib.NumpyVersion.__init__
inside = threading.Event()

def slow(self, version):
    inside.set()
    time.sleep(0.5)
    original(self, version)

numpy.lib.NumpyVersion.__init__ = slow
threads = [threading.Thread(target=vorelkan.cubic_resize, args=(image, 2, 2)) for _ in range(2)]
threads[0].start()
inside.wait(30)
threads[1].start()   # finds the objects being made, and waits
time.sleep(0.1)
pid = os.fork()
if pid == 0:
    try:
        ok = vorelkan.cubic_resize(image, 2, 2).shape == (2, 2)
    except BaseException:
        ok = False
    os._exit(0 if ok else 3)
for thread in threads:
    thread.join(60)
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status))
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("hung")
        break
    time.sleep(0.02)
"""


def test_fork_while_another_thread_makes_the_process_objects():
    assert run_fresh(FORK_DURING_FIRST_CALL, timeout=300).strip() == "0"


def test_internal_failure_can_be_named_and_pickled(internal_failure):
    import vorelkan_runtime

    assert vorelkan_runtime.InternalFailure is internal_failure
    failure = failure_of(lambda: vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1))
    copy = pickle.loads(pickle.dumps(failure))
    assert type(copy) is internal_failure and copy.args == failure.args
    with pytest.raises(vorelkan_runtime.InternalFailure):
        vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1)


# A pickled failure unpickles in an interpreter that has not used vorelkan,
# as the class that vorelkan raises there, with the same name and base.
UNPICKLE_FRESH = r"""
import pickle, sys
import numpy as np
made_at_import = "vorelkan_runtime" in sys.modules
failure = pickle.loads(bytes.fromhex(sys.argv[1]))
import vorelkan
try:
    vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1)
except BaseException as raised:
    same = type(raised) is type(failure)
cls = type(failure)
print(made_at_import, same, cls.__module__, cls.__qualname__, cls.__bases__ == (BaseException,),
      repr(str(failure)), hasattr(vorelkan, "InternalFailure"))
# Imported again after removal, the module finds the class that exists.
del sys.modules["vorelkan_runtime"]
import vorelkan_runtime
print(vorelkan_runtime.InternalFailure is cls)
"""


def test_internal_failure_unpickles_in_a_fresh_process():
    failure = failure_of(lambda: vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1))
    lines = run_fresh(UNPICKLE_FRESH, pickle.dumps(failure).hex()).splitlines()
    assert lines == [f"False True vorelkan_runtime InternalFailure True {str(failure)!r} False", "True"]


def test_internal_failure_crosses_a_process_pool(internal_failure):
    failure = failure_of(lambda: vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1))
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        # Raised in the worker, unpickled here; and unpickled in the worker.
        raised = pool.submit(vorelkan.cubic_resize, np.zeros(3, np.float32), 1, 1).exception(timeout=300)
        assert type(raised) is internal_failure and str(raised) == str(failure)
        assert pool.submit(str, failure).result(timeout=300) == str(failure)
