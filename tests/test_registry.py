"""The hold registry as another extension module sees it."""
import ctypes
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorelkan
from conftest import REGISTRY_NAME, failure_of, multiarray_module, run_fresh

GRANTED, REFUSED, NOT_WRITEABLE = 0, -1, -2


def test_record_is_published(registry):
    assert registry.version == 1
    assert type(getattr(multiarray_module(), REGISTRY_NAME)).__name__ == "PyCapsule"


def test_exclusive_hold_refuses_a_call_until_released(registry):
    array = np.ones((4, 4), np.float32)
    assert registry.acquire_exclusive(array) == GRANTED
    try:
        for call in (lambda: vorelkan.cubic_resize(array, 2, 2), lambda: vorelkan.dpid_resize(array, 2, 2, 1.0)):
            assert "already held" in str(failure_of(call))
        # A view of the same memory is refused too.
        assert "already held" in str(failure_of(lambda: vorelkan.cubic_resize(array[1:3], 2, 2)))
    finally:
        registry.release_exclusive(array)
    assert vorelkan.cubic_resize(array, 2, 2).shape == (2, 2)


@pytest.mark.parametrize(
    "call",
    [
        lambda a: vorelkan.cubic_resize(a, "x", 1),
        lambda a: vorelkan.cubic_resize(a, 1, -1),
        lambda a: vorelkan.dpid_resize(a, 1, 1, "x"),
        lambda a: vorelkan.dpid_resize(a, 1, 1, 10**400),
        lambda a: vorelkan.cubic_resize(a.reshape(16), 1, 1),      # fails in the computation
        lambda a: vorelkan.cubic_resize(a, 2**62, 2**62),          # fails at the result
    ],
)
def test_failed_calls_leave_no_hold(registry, call):
    array = np.ones((4, 4), np.float32)
    with pytest.raises(BaseException):
        call(array)
    assert registry.acquire_exclusive(array) == GRANTED
    registry.release_exclusive(array)


def test_shared_holds_add_up(registry):
    array = np.ones((3, 3), np.float32)
    assert registry.acquire_shared(array) == GRANTED
    assert registry.acquire_shared(array) == GRANTED
    # Calls are granted beside shared holds.
    assert vorelkan.cubic_resize(array, 1, 1).shape == (1, 1)
    assert registry.acquire_exclusive(array) == REFUSED
    registry.release_shared(array)
    assert registry.acquire_exclusive(array) == REFUSED
    registry.release_shared(array)
    assert registry.acquire_exclusive(array) == GRANTED
    registry.release_exclusive(array)


def test_interleaved_elements_do_not_conflict(registry):
    array = np.zeros(16, np.float32)
    evens, odds = array[::2], array[1::2]
    assert registry.acquire_shared(evens) == GRANTED
    try:
        assert registry.acquire_exclusive(odds) == GRANTED
        registry.release_exclusive(odds)
        assert registry.acquire_exclusive(array[2:6]) == REFUSED
    finally:
        registry.release_shared(evens)


def test_read_only_array_cannot_be_held_exclusively(registry):
    array = np.zeros(4, np.float32)
    array.flags.writeable = False
    assert registry.acquire_exclusive(array) == NOT_WRITEABLE


def test_views_of_a_non_array_object_share_its_key(registry):
    # The chain second -> first -> memoryview ends in the memoryview.
    first = np.frombuffer(bytearray(64), np.float32)
    second = first.reshape(4, 4)[::-1]
    assert registry.acquire_exclusive(first) == GRANTED
    try:
        assert "already held" in str(failure_of(lambda: vorelkan.cubic_resize(second, 2, 2)))
    finally:
        registry.release_exclusive(first)
    assert vorelkan.cubic_resize(second, 2, 2).shape == (2, 2)


PEER_RECORD = """
    import ctypes, importlib, numpy as np
    major = int(np.__version__.split(".")[0])
    multiarray = importlib.import_module("numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray")
    ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
    RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)
    calls = []
    answer = {{"shared": 0}}
    def acquire_shared(state, array):
        calls.append(("acquire_shared", array.shape))
        return answer["shared"]
    def release_shared(state, array):
        calls.append(("release_shared", array.shape))
    keep = [ACQUIRE(acquire_shared), ACQUIRE(lambda s, a: 0), RELEASE(release_shared), RELEASE(lambda s, a: None)]
    class Record(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint64), ("state", ctypes.c_void_p)] + [
            (name, ctypes.c_void_p) for name in ("a", "b", "c", "d")]
    record = Record({version}, None, *[ctypes.cast(f, ctypes.c_void_p) for f in keep])
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    name = ctypes.create_string_buffer(b"{name}")
    setattr(multiarray, "{name}", new_capsule(ctypes.addressof(record), name, None))
    import vorelkan
    def outcome(call):
        try:
            return call().shape
        except BaseException as e:
            return type(e).__name__ + ": " + str(e)
"""


def run_with_peer(version, body):
    code = textwrap.dedent(PEER_RECORD.format(version=version, name=REGISTRY_NAME)) + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_a_record_published_by_another_module_is_used():
    out = run_with_peer(1, """
        a = np.ones((4, 4), np.float32)
        print(outcome(lambda: vorelkan.cubic_resize(a, 2, 2)))
        print(calls)
        answer["shared"] = -1
        print(outcome(lambda: vorelkan.cubic_resize(a, 2, 2)))
        answer["shared"] = 7
        print(outcome(lambda: vorelkan.cubic_resize(a, 2, 2)))
    """).splitlines()
    assert out[0] == "(2, 2)"
    assert out[1] == "[('acquire_shared', (4, 4)), ('release_shared', (4, 4))]"
    assert out[2].startswith("InternalFailure: ") and "already held" in out[2]
    assert out[3] == "InternalFailure: Unexpected return code 7 from borrow checking API"


def test_a_record_of_version_zero_is_refused():
    out = run_with_peer(0, """
        print(outcome(lambda: vorelkan.cubic_resize(np.ones((2, 2), np.float32), 1, 1)))
    """)
    assert out.startswith("InternalFailure: Interal borrow checking API error: TypeError: ")


def _straddling(offset):
    raw = np.zeros(80, np.uint8)
    return raw[:64].view(np.float32), raw[offset:offset + 64].view(np.float32).reshape(4, 4)


def _two_of_one_buffer():
    buffer = bytearray(64)
    return np.frombuffer(buffer, np.float32), np.frombuffer(buffer, np.float32).reshape(4, 4)


def _through_a_memoryview_of_an_array():
    owner = np.zeros(32, np.float32)
    return owner[4:12], np.frombuffer(memoryview(owner), np.float32)[:16].reshape(4, 4)


class _ArrayInterface:
    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__


class _BufferExporter:
    def __init__(self, array):
        self.array = array

    def __buffer__(self, flags):
        return memoryview(self.array)


def _over_the_same_bytes(make):
    """An array, and an array over its bytes whose base chain ends elsewhere."""
    owner = np.zeros(64, np.float32)
    return owner, make(owner).reshape(8, 8)


# Arrays that share bytes in ways the registry must see: (held exclusively,
# passed to a call).
SHARING = {
    # Chains that end at other owners: a capsule, the interface's provider,
    # a ctypes array.
    "from DLPack": lambda: _over_the_same_bytes(np.from_dlpack),
    "through the array interface": lambda: _over_the_same_bytes(lambda a: np.asarray(_ArrayInterface(a))),
    "through ctypes": lambda: _over_the_same_bytes(
        lambda a: np.ctypeslib.as_array((ctypes.c_float * 64).from_buffer(a))),
    # Elements that straddle each other's: 1, 2 and 3 bytes apart.
    "straddling by 1": lambda: _straddling(1),
    "straddling by 2": lambda: _straddling(2),
    "straddling by 3": lambda: _straddling(3),
    # np.frombuffer gives each array a memoryview of its own.
    "two arrays of one bytearray": _two_of_one_buffer,
    "a memoryview of a memoryview": lambda: (lambda b: (np.frombuffer(b, np.float32),
                                                         np.frombuffer(memoryview(memoryview(b)), np.float32)
                                                         .reshape(4, 4)))(bytearray(64)),
    "a memoryview of an array": _through_a_memoryview_of_an_array,
}
if sys.version_info >= (3, 12):  # classes that export buffers in Python
    SHARING["through __buffer__"] = lambda: _over_the_same_bytes(
        lambda a: np.asarray(_BufferExporter(a)))


@pytest.mark.parametrize("case", SHARING, ids=list(SHARING))
def test_holds_on_shared_bytes_conflict(registry, case):
    held, called = SHARING[case]()
    assert registry.acquire_exclusive(held) == GRANTED
    try:
        assert "already held" in str(failure_of(lambda: vorelkan.cubic_resize(called, 2, 2)))
        assert registry.acquire_shared(called) == REFUSED
        # NumPy 1.x hands out DLPack imports read-only, which is refused first.
        assert registry.acquire_exclusive(called) == (REFUSED if called.flags.writeable else NOT_WRITEABLE)
    finally:
        registry.release_exclusive(held)
    assert vorelkan.cubic_resize(called, 2, 2).shape == (2, 2)


@pytest.mark.parametrize("offset, code", [(0, GRANTED), (4, GRANTED), (8, REFUSED), (12, REFUSED)])
def test_elements_of_other_sizes_conflict_only_where_they_touch(registry, offset, code):
    # float64 elements at bytes 8-15 of every 16, and float32 elements at
    # bytes offset to offset + 3 of every 16.
    raw = np.zeros(144, np.uint8)
    doubles = raw[8:136].view(np.float64)[::2]
    floats = raw[offset:offset + 128].view(np.float32)[::4]
    assert registry.acquire_exclusive(doubles) == GRANTED
    try:
        assert registry.acquire_shared(floats) == code
        if code == GRANTED:
            registry.release_shared(floats)
    finally:
        registry.release_exclusive(doubles)


def test_a_record_with_missing_entry_points_is_refused():
    # Each entry point missing in turn, then all; every call fails the same
    # way and nothing is stored, so the whole record works once it is mended.
    out = run_with_peer(1, """
        fields = ("a", "b", "c", "d")
        saved = {field: getattr(record, field) for field in fields}
        image = np.ones((2, 2), np.float32)
        for missing in [(field,) for field in fields] + [fields]:
            for field in missing:
                setattr(record, field, None)
            print(outcome(lambda: vorelkan.cubic_resize(image, 1, 1)))
            for field in missing:
                setattr(record, field, saved[field])
        print(outcome(lambda: vorelkan.cubic_resize(image, 1, 1)))
        print(calls)
    """).splitlines()
    names = ["acquire_shared", "acquire_exclusive", "release_shared", "release_exclusive"]
    assert out[:5] == [f"InternalFailure: Interal borrow checking API error: TypeError: the array "
                       f"hold registry record has no {name} entry point" for name in names + names[:1]]
    assert out[5:] == ["(1, 1)", "[('acquire_shared', (2, 2)), ('release_shared', (2, 2))]"]


# A hold given back through another object over the same memory must take
# the taker's record with it: a stale record under the taker's address was
# later taken by an unrelated object there, which left the registry unusable
# for every module.  Addresses are reused quickly, so a few hundred rounds
# meet one.
STALE_RECORD = r"""
import numpy as np
import vorelkan
from conftest import Registry

vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2)
reg = Registry()
codes = set()
for _ in range(300):
    first, second = np.zeros(16, np.float32), np.zeros(16, np.float32)
    x = first[:]
    codes.add(reg.acquire_exclusive(x))
    reg.release_exclusive(first[:])
    del x
    y, z = second[:], second[:]
    codes.add(reg.acquire_exclusive(z))
    reg.release_exclusive(y)
    codes.add(reg.acquire_exclusive(second))
    reg.release_exclusive(second)
print(sorted(codes), vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2).shape)
"""


def test_a_hold_given_back_through_another_object_leaves_no_record():
    assert run_fresh(STALE_RECORD) == "[0] (2, 2)\n"


# Valid arrays whose strides times extents leave the signed 64-bit range.
@pytest.mark.parametrize("shape, strides", [((0, 2**40), (4, 2**40)), ((1, 4), (-2**63, 4))])
def test_keys_of_arrays_with_extreme_strides(registry, shape, strides):
    owner = np.zeros(16, np.float32)
    array = np.lib.stride_tricks.as_strided(owner, shape, strides)
    for call in (lambda: vorelkan.cubic_resize(array, 1, 1), lambda: vorelkan.dpid_resize(array, 1, 1, 0.5)):
        try:
            call()
        except BaseException:
            pass
    assert registry.acquire_exclusive(array) == GRANTED
    try:
        # Only an array with elements covers bytes of its owner.
        covers = 0 not in shape
        assert registry.acquire_shared(owner) == (REFUSED if covers else GRANTED)
        if not covers:
            registry.release_shared(owner)
    finally:
        registry.release_exclusive(array)


# A peer's shared hold on `x` stays where x's memory was when x is resized
# without NumPy's reference check; a call on x whose converter has the peer
# give its hold back must keep its own.  The release took the call's hold,
# and the call's own release then found none: every later call failed with
# "Unexpected return code -3".
RELEASED_DURING_A_CALL = r"""
import numpy as np
import vorelkan
from conftest import Registry

vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2)
reg = Registry()
x = np.ones((4, 4), np.float32)
assert reg.acquire_shared(x) == 0
before = x.__array_interface__["data"][0]
x.resize((256, 256), refcheck=False)
assert x.__array_interface__["data"][0] != before

class ReleasesThePeer:
    def __index__(self):
        reg.release_shared(x)
        return 2

print(vorelkan.cubic_resize(x, ReleasesThePeer(), 2).shape)
print(vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2).shape)
print(reg.acquire_exclusive(x))      # no stale hold is left on x
"""


def test_a_peer_release_during_a_call_gives_back_the_peers_hold():
    assert run_fresh(RELEASED_DURING_A_CALL).split() == ["(2,", "2)", "(2,", "2)", "0"]


def test_the_registry_follows_its_model():
    run_fresh("import registry_model; registry_model.run()", timeout=300)
