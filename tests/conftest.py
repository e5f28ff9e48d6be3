import ctypes
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorelkan

REGISTRY_NAME = "_vorelkan_hold_registry"

# Set by the sanitizer run.  AddressSanitizer reserves terabytes of address
# space for its shadow memory, so a lowered RLIMIT_AS breaks the runtime
# itself, and its allocator quarantine makes resident memory meaningless.
SANITIZED = bool(os.environ.get("VORELKAN_SANITIZED"))
not_under_sanitizer = pytest.mark.skipif(SANITIZED, reason="address-space limits and memory "
                                         "measurements do not work under AddressSanitizer")


TESTS = os.path.dirname(os.path.abspath(__file__))


def run_fresh(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter that can import this file, where a
    crash, a hang or a process left unusable cannot take the suite down, and
    returns its standard output; any exit but 0 fails the test."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], cwd=TESTS,
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def assert_same_bits(actual, expected):
    """Equal bit patterns, except that NaNs only have to sit at the same places:
    their sign and payload depend on the hardware and on operand order."""
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    nan_actual, nan_expected = np.isnan(actual), np.isnan(expected)
    np.testing.assert_array_equal(nan_actual, nan_expected, err_msg="NaN positions differ")
    a = actual.view(np.uint32)[~nan_actual]
    e = expected.view(np.uint32)[~nan_expected]
    bad = np.flatnonzero(a != e)
    assert bad.size == 0, (
        f"{bad.size} elements differ; first: got {a[bad[0]]:#010x}, want {e[bad[0]]:#010x}"
    )


class Index:
    """An argument that is an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Real:
    """An argument that is a number only through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


class Raises:
    """An argument whose conversion raises the given error."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error

    def __repr__(self):
        return f"Raises({self.error!r})"


def failure_of(call):
    """Run `call`, which must fail internally, and return the exception."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure", repr(info.value)
    return info.value


@pytest.fixture(scope="session")
def internal_failure():
    """The InternalFailure class, obtained the way a user meets it."""
    return type(failure_of(lambda: vorelkan.cubic_resize(np.zeros(3, np.float32), 1, 1)))


def multiarray_module():
    major = int(np.__version__.split(".")[0])
    return importlib.import_module("numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray")


class _Record(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire_shared", ctypes.c_void_p),
        ("acquire_exclusive", ctypes.c_void_p),
        ("release_shared", ctypes.c_void_p),
        ("release_exclusive", ctypes.c_void_p),
    ]


# The entry points read array objects, so they are called with the
# interpreter lock held, as another extension module would call them.
_ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
_RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class Registry:
    """The published hold registry, reached through ctypes like a peer module."""

    def __init__(self):
        capsule = getattr(multiarray_module(), REGISTRY_NAME)
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        record = _Record.from_address(get_pointer(capsule, REGISTRY_NAME.encode()))
        self.version = record.version
        self._state = record.state
        self._acquire_shared = _ACQUIRE(record.acquire_shared)
        self._acquire_exclusive = _ACQUIRE(record.acquire_exclusive)
        self._release_shared = _RELEASE(record.release_shared)
        self._release_exclusive = _RELEASE(record.release_exclusive)

    def acquire_shared(self, array):
        return self._acquire_shared(self._state, array)

    def acquire_exclusive(self, array):
        return self._acquire_exclusive(self._state, array)

    def release_shared(self, array):
        self._release_shared(self._state, array)

    def release_exclusive(self, array):
        self._release_exclusive(self._state, array)


@pytest.fixture(scope="session")
def registry():
    # Any call that gets past the input test finds or publishes the registry.
    failure_of(lambda: vorelkan.dpid_resize(np.zeros(3, np.float32), 1, 1, 0.0))
    return Registry()


@pytest.fixture(scope="session")
def dask_cluster():
    """A dask.distributed cluster of two worker processes of two threads,
    listening on the loopback interface only, with no dashboard."""
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def sent_by_value(request):
    """Lets the calling test module's functions travel to worker processes,
    which cannot import it, by value."""
    cloudpickle = pytest.importorskip("cloudpickle")
    cloudpickle.register_pickle_by_value(request.module)
    try:
        yield
    finally:
        cloudpickle.unregister_pickle_by_value(request.module)
