"""Which objects are taken in, how every layout is read, and the result arrays."""
import gc
import mmap

import numpy as np
import pytest

import vorelkan
from conftest import SANITIZED, failure_of, run_fresh

RNG = np.random.default_rng(7)
BASE = RNG.random((6, 5, 3), dtype=np.float32)

# Equal sizes keep every value for both functions (cubic with one tap of
# weight 1, dpid with l = 0), so a wrong read shows up as a wrong value.
IDENTITY = [
    ("cubic", lambda a: vorelkan.cubic_resize(a, a.shape[0], a.shape[1])),
    ("dpid", lambda a: vorelkan.dpid_resize(a, a.shape[0], a.shape[1], 0.0)),
]


def packed_field(values):
    """A float32 field of a packed record array: byte stride 6."""
    records = np.zeros(values.shape, dtype=np.dtype([("pad", "u1", 2), ("x", "<f4")]))
    records["x"] = values
    return records["x"]


def at_odd_address(values):
    raw = np.zeros(values.size * 4 + 1, np.uint8)
    out = raw[1:].view(np.float32).reshape(values.shape)
    out[...] = values
    return out


LAYOUTS = {
    "reversed rows": lambda: BASE[::-1],
    "reversed both": lambda: BASE[::-1, ::-1],
    "every second column": lambda: RNG.random((6, 10, 3), dtype=np.float32)[:, ::2],
    "transposed": lambda: BASE.transpose(1, 0, 2),
    "column-major": lambda: np.asfortranarray(BASE),
    "channel-first transposed": lambda: np.ascontiguousarray(BASE.transpose(2, 0, 1)).transpose(1, 2, 0),
    "broadcast rows": lambda: np.broadcast_to(BASE[:1], (6, 5, 3)),
    "broadcast scalar": lambda: np.broadcast_to(np.float32(0.25), (4, 3)),
    "packed record field": lambda: packed_field(BASE[:, :, 0]),
    "odd address": lambda: at_odd_address(BASE),
    "2-D view of 3-D": lambda: BASE[:, :, 1],
    "single row reversed": lambda: BASE[:1, ::-1],
    "read-only": lambda: _read_only(BASE.copy()),
}


def _read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
@pytest.mark.parametrize("name, resize", IDENTITY, ids=[n for n, _ in IDENTITY])
def test_layouts_read_like_a_contiguous_copy(layout, name, resize):
    array = LAYOUTS[layout]()
    before = array.copy()
    out = resize(array)
    expected = np.ascontiguousarray(array)
    assert out.tobytes() == resize(expected).tobytes()
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(array, before)  # the input is never written


def test_layout_of_a_shrink_matches_the_contiguous_copy():
    # A real resize, so strides reach the algorithms and not just a copy.
    array = LAYOUTS["transposed"]()
    for call in (lambda a: vorelkan.cubic_resize(a, 2, 3), lambda a: vorelkan.dpid_resize(a, 2, 3, 0.7)):
        assert call(array).tobytes() == call(np.ascontiguousarray(array)).tobytes()


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.asmatrix(BASE[:, :, 0]),
        lambda: np.ma.masked_array(BASE[:, :, 0], mask=BASE[:, :, 0] > 0.5),
        lambda: BASE.view(type("Sub", (np.ndarray,), {})),
    ],
    ids=["matrix", "masked", "subclass"],
)
def test_subclasses_are_read_as_plain_arrays(make):
    array = make()
    out = vorelkan.cubic_resize(array, 3, 2)
    assert type(out) is np.ndarray
    assert out.tobytes() == vorelkan.cubic_resize(np.asarray(array).view(np.ndarray).copy(), 3, 2).tobytes()


def test_memory_mapped_input(tmp_path):
    path = tmp_path / "image.f32"
    BASE.tofile(path)
    mapped = np.memmap(path, dtype=np.float32, mode="r", shape=BASE.shape)
    assert vorelkan.cubic_resize(mapped, 3, 2).tobytes() == vorelkan.cubic_resize(BASE, 3, 2).tobytes()


@pytest.mark.parametrize(
    "value, type_name",
    [
        ([[1.0]], "list"),
        (np.float32(1.0), "float32"),
        (np.zeros((2, 2)), "ndarray"),
        (np.zeros((2, 2), np.float16), "ndarray"),
        (np.zeros((2, 2), np.int32), "ndarray"),
        (np.zeros((2, 2), np.float32).astype(">f4" if np.little_endian else "<f4"), "ndarray"),
        (np.asmatrix(np.zeros((2, 2))), "matrix"),
        (memoryview(b"abcd"), "memoryview"),
    ],
)
def test_refused_inputs(value, type_name):
    for call in (lambda: vorelkan.cubic_resize(value, 1, 1), lambda: vorelkan.dpid_resize(value, 1, 1, 0)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"argument 'input': '{type_name}' object is not an instance of 'ndarray'"


def test_none_input():
    with pytest.raises(TypeError, match=r"^argument 'input': 'None' is not an instance of 'ndarray'$"):
        vorelkan.cubic_resize(None, 1, 1)


@pytest.mark.parametrize("shape", [(), (3,), (2, 2, 2, 2), (1,) * 32])
@pytest.mark.parametrize("function", ["dpid", "cubic"])
def test_wrong_number_of_axes_fails_after_the_copy(shape, function):
    array = np.zeros(shape, np.float32)
    if function == "dpid":
        failure = failure_of(lambda: vorelkan.dpid_resize(array, 1, 1, 0.0))
    else:
        failure = failure_of(lambda: vorelkan.cubic_resize(array, 1, 1))
    assert str(failure).endswith("incompatible shapes")


def test_more_than_32_axes_fails_when_viewed():
    try:
        array = np.zeros((1,) * 33, np.float32)
    except ValueError:
        pytest.skip("this NumPy limits arrays to 32 axes")
    failure = failure_of(lambda: vorelkan.cubic_resize(array, 1, 1))
    assert "32 or fewer dimensions" in str(failure)


def test_empty_input_is_not_read():
    # An extent of 0 with strides that would point anywhere.
    array = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(0, 4), strides=(1 << 40, 4))
    out = vorelkan.dpid_resize(array, 2, 2, 0.5)
    assert out.shape == (2, 2) and not out.any()


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: vorelkan.cubic_resize(BASE, 3, 4), (3, 4, 3)),
        (lambda: vorelkan.cubic_resize(BASE[:, :, 0], 7, 2), (7, 2)),
        (lambda: vorelkan.dpid_resize(BASE, 2, 3, 0.5), (2, 3, 3)),
        (lambda: vorelkan.dpid_resize(BASE, 0, 3, 0.5), (0, 3, 3)),
        (lambda: vorelkan.cubic_resize(BASE[:, :, 0], 5, 0), (5, 0)),
    ],
)
def test_result_arrays(call, shape):
    out = call()
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == shape
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.owndata
    assert type(out.base).__name__ == "BufferOwner"
    if 0 in shape:
        assert all(stride == 0 for stride in out.strides)
    else:
        assert out.strides == np.empty(shape, np.float32).strides
    out[...] = 1.5  # writing into a result is allowed
    assert (out == 1.5).all()


def test_buffer_owner_cannot_be_made_from_python():
    owner_type = type(vorelkan.cubic_resize(BASE, 2, 2).base)
    with pytest.raises(TypeError):
        owner_type()


def test_a_view_keeps_the_buffer_alive():
    out = vorelkan.cubic_resize(BASE, 6, 5)
    view = out[2:, 1]
    expected = view.copy()
    del out
    gc.collect()
    for _ in range(20):  # reuse freed memory, if it had been freed
        vorelkan.cubic_resize(BASE, 6, 5)[...] = -7.0
    np.testing.assert_array_equal(view, expected)


def test_non_array_base_with_offset():
    buffer = mmap.mmap(-1, 4 * 64)
    array = np.frombuffer(buffer, np.float32, count=48, offset=8).reshape(6, 8)
    array_copy = array.copy()
    assert vorelkan.cubic_resize(array, 3, 4).tobytes() == vorelkan.cubic_resize(array_copy, 3, 4).tobytes()
    del array


# Changes made to the input while a call holds it, from the conversion of `h`,
# `w` or `l`: (the input `a`, the change, an array over the input's memory
# afterwards, or None where it may be gone).  Where the memory stays, the call
# reads the float32 elements that the input had when it was taken in; where
# it was replaced (moved or shrunk), the call fails rather than read memory
# that is no longer the array's.  Either way the hold is given back and later
# calls work.
VALUES = "np.arange(1600, dtype=np.float32).reshape(40, 40) / np.float32(1600)"
CHANGES = {
    "dtype widened": (f"a = {VALUES}", "a.dtype = np.float64", "a"),
    "dtype narrowed": (f"a = {VALUES}", "a.dtype = np.int8", "a"),
    "reshaped": (f"a = {VALUES}", "a.shape = (1600,)", "a"),
    "memoryview released": (f"buf = bytearray(({VALUES}).tobytes())\n"
                            "a = np.frombuffer(buf, np.float32).reshape(40, 40)",
                            "a.base.base.release()", "np.frombuffer(buf, np.float32)"),
    "grown": (f"a = {VALUES}", "a.resize((80, 80), refcheck=False)", None),
    "shrunk": (f"a = {VALUES}", "a.resize((10, 10), refcheck=False)", None),
    "given new data": (f"a = {VALUES}",
                       "a.__setstate__((1, (40, 40), np.dtype(np.float32), False, bytes(6400)))", None),
}

CHANGE_DURING_CALL = r"""
import sys
import numpy as np
import vorelkan
from conftest import Registry

make, change, probe = sys.argv[1:]

class During:
    def __init__(self, value, space):
        self.value, self.space = value, space
    def __index__(self):
        exec(change, self.space)
        return self.value
    def __float__(self):
        exec(change, self.space)
        return float(self.value)

calls = {
    "cubic, h": lambda a, s: vorelkan.cubic_resize(a, During(20, s), 30),
    "cubic, w": lambda a, s: vorelkan.cubic_resize(a, 20, During(30, s)),
    "dpid, l": lambda a, s: vorelkan.dpid_resize(a, 20, 30, During(0.5, s)),
}
pristine = {"np": np}
exec(make, pristine)
expected = {
    "cubic, h": vorelkan.cubic_resize(pristine["a"], 20, 30).tobytes(),
    "cubic, w": vorelkan.cubic_resize(pristine["a"], 20, 30).tobytes(),
    "dpid, l": vorelkan.dpid_resize(pristine["a"], 20, 30, 0.5).tobytes(),
}
registry = Registry()
for name, call in calls.items():
    space = {"np": np}
    exec(make, space)
    data, size = space["a"].ctypes.data, space["a"].nbytes
    try:
        outcome = "same" if call(space["a"], space).tobytes() == expected[name] else "different"
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    # Whether the memory that the input had at intake is no longer its own.
    moved = space["a"].ctypes.data != data or space["a"].nbytes < size
    later = vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2).tolist() == [[1.0] * 2] * 2
    held = "-"
    if probe != "None":
        held = registry.acquire_exclusive(eval(probe, space))
        if held == 0:
            registry.release_exclusive(eval(probe, space))
    print(f"{name}|{outcome}|{later}|{held}|{moved}")
"""


@pytest.mark.parametrize("change", CHANGES, ids=list(CHANGES))
def test_input_changed_during_the_call(change):
    make, statement, probe = CHANGES[change]
    lines = run_fresh(CHANGE_DURING_CALL, make, statement, str(probe)).splitlines()
    assert [line.split("|")[0] for line in lines] == ["cubic, h", "cubic, w", "dpid, l"]
    for line in lines:
        name, outcome, later, held, moved = line.split("|")
        assert later == "True", line               # the registry is still usable
        if moved == "True":
            assert outcome.startswith("InternalFailure: ") and "replaced" in outcome, line
        else:
            assert outcome == "same", line         # the elements as taken in
        if probe is not None:
            assert held == "0", line               # nothing is left held
    # A resize may happen to keep its block; new data never does.
    assert change != "given new data" or all(line.endswith("|True") for line in lines)


# Another thread changes a large input (whose copy's memory is made ready with
# the lock released) as soon as a call on it releases the lock, and changes
# it back once the call has returned.
CHANGE_FROM_A_THREAD = r"""
import sys, threading
import numpy as np
import vorelkan

kind = sys.argv[1]
# Above the size at which the copy's memory is made ready first, and for a
# read in place, the size from which it is made.
n = 2048 if kind == "resize, read in place" else 640
a = np.arange(n * n, dtype=np.float32).reshape(n, n) / np.float32(n * n)
if kind == "dtype":
    expected = vorelkan.cubic_resize(a, 64, 48).tobytes()
    def change():
        a.dtype = np.int8
    def change_back():
        a.dtype = np.float32
    def call():
        return vorelkan.cubic_resize(a, 64, 48).tobytes() == expected
else:
    def change():
        a.resize((n, n + 1), refcheck=False)
    def change_back():
        a.resize((n, n), refcheck=False)
    # l = 0 with a whole factor reads the input in place of the copy.
    size, l = (n // 2, 0.0) if kind == "resize, read in place" else (n - 1, 0.5)
    def call():
        return vorelkan.dpid_resize(a, size, size, l).shape == (size, size)

calling, returned, restored = threading.Event(), threading.Event(), threading.Event()
stop = False
def changer():
    while True:
        calling.wait(60)
        calling.clear()
        if stop:
            return
        change()           # runs once the call has released the lock
        returned.wait(60)
        returned.clear()
        change_back()
        restored.set()

thread = threading.Thread(target=changer)
thread.start()
outcomes = []
for _ in range(10 if kind == "dtype" else 3):
    calling.set()
    try:
        outcomes.append("right" if call() else "wrong")
    except BaseException as error:
        outcomes.append(f"{type(error).__name__}: {error}")
    returned.set()
    restored.wait(60)
    restored.clear()
stop = True
calling.set()
thread.join(60)
print(vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2).shape == (2, 2))
print("\n".join(outcomes))
"""


@pytest.mark.parametrize("kind", ["dtype", "resize", "resize, read in place"])
def test_input_changed_by_another_thread(kind):
    later, *outcomes = run_fresh(CHANGE_FROM_A_THREAD, kind, timeout=600).splitlines()
    assert later == "True"
    for outcome in outcomes:
        if kind == "dtype":
            # Read as it was at intake (a change before the intake is refused).
            assert outcome in ("right", "TypeError: argument 'input': 'ndarray' object is not an "
                               "instance of 'ndarray'"), outcome
        else:
            assert outcome == "right" or ("InternalFailure" in outcome and "replaced" in outcome), outcome
    assert kind != "dtype" or "right" in outcomes, outcomes


# The owner of the input's memory lies behind an array of another type or a
# memoryview, where NumPy's base collapse stops; a conversion then replaces
# that memory, or tries to.  Where it is replaced the call must fail as it
# does for a plain owner; where the owner cannot be changed while the call
# holds it, the call reads what it held.  (Making the input `x` from an
# `owner` of n x n ones, the change, what the change meets.)
OWNERS = {
    "subclass": ("owner = np.ones((n, n), np.float32).view(Sub).copy(); x = owner[:, :]",
                 "x.base.resize((2 * n, 2 * n), refcheck=False)", "changed"),
    "subclass, refcheck": ("owner = np.ones((n, n), np.float32).view(Sub).copy(); x = owner[:, :]",
                           "x.base.resize((2 * n, 2 * n))", "refused ValueError"),
    "matrix": ("owner = np.matrix(np.ones((n, n), np.float32)); x = np.asarray(owner)",
               "x.base.resize((2 * n, 2 * n), refcheck=False)", "changed"),
    "memoryview of an array": (
        "owner = np.ones(n * n, np.float32)\n"
        "x = np.frombuffer(memoryview(owner), np.float32).reshape(n, n)",
        "x.base.base.obj.resize((4 * n * n,), refcheck=False)", "changed"),
    "bytearray behind a released memoryview": (
        "owner = bytearray(np.ones(n * n, np.float32).tobytes())\n"
        "x = np.frombuffer(owner, np.float32).reshape(n, n)",
        "view = x.base.base; data = view.obj; view.release(); data.extend(bytes(16 * n * n))",
        "refused BufferError"),
}

OWNER_CHANGED = r"""
import sys
import numpy as np
import vorelkan

class Sub(np.ndarray):
    pass

make, change = sys.argv[1:]
# Large enough that freed memory goes back to the system at once.
space = {"np": np, "Sub": Sub, "n": 400}
exec(make, space)
del space["owner"]
class During:
    def __index__(self):
        try:
            exec(change, space)
            print("changed")
        except Exception as error:
            print("refused", type(error).__name__)
        return 20
try:
    result = vorelkan.cubic_resize(space["x"], During(), 20)
    print("same" if np.all(result == 1) else "different")
except BaseException as error:
    print(f"{type(error).__name__}: {error}")
print(vorelkan.cubic_resize(np.ones((4, 4), np.float32), 2, 2).shape == (2, 2))
"""


@pytest.mark.parametrize("kind", OWNERS, ids=list(OWNERS))
def test_owner_behind_another_type_or_a_memoryview(kind):
    make, change, meets = OWNERS[kind]
    changed, outcome, later = run_fresh(OWNER_CHANGED, make, change).splitlines()
    assert changed == meets
    if changed == "changed":
        assert outcome.startswith("InternalFailure: ") and "replaced" in outcome, outcome
    else:
        assert outcome == "same"
    assert later == "True"


# Inputs with no elements whose other axes are huge: the outcome is that of a
# small input of the same kind, reached at once and without memory in
# proportion to those axes (the tables alone took seconds and gigabytes, and
# one of them grew until memory ran out).  Each runs in a fresh interpreter
# with its address space limited.
EMPTY_INPUTS = [
    ("dpid", (0, 2**40), (1, 1), "zeros"),
    ("dpid", (10**7, 0), (2, 3), "zeros"),
    ("dpid", (0, 10**7, 3), (1, 1), "zeros"),
    ("dpid", (10**7, 0, 1), (1, 1), "zeros"),
    ("cubic", (2 * 10**7, 0), (1, 1), "remainder with a divisor of zero"),
    ("cubic", (0, 2**40), (1, 1), "remainder with a divisor of zero"),
    ("cubic", (3, 10**7, 0), (1, 1), "could not broadcast array from shape: [1, 1, 0] to: [1, 1, 3]"),
    ("cubic", (10**7, 0), (1, 0), "zeros"),
    ("cubic", (0, 10**7), (0, 5), "zeros"),
]

EMPTY_INPUT_CALL = r"""
import ast, resource, sys, time
import numpy as np
import vorelkan

function, shape, size, limit = (ast.literal_eval(a) for a in sys.argv[1:])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
array = np.empty(shape, np.float32)
start = time.perf_counter()
try:
    if function == "dpid":
        result = vorelkan.dpid_resize(array, *size, 0.5)
    else:
        result = vorelkan.cubic_resize(array, *size)
    outcome = f"{result.shape} {'zeros' if not result.any() else 'values'}"
except BaseException as error:
    outcome = f"{type(error).__name__}: {error}"
print(time.perf_counter() - start)
print(outcome)
"""


@pytest.mark.parametrize("function, shape, size, expected", EMPTY_INPUTS)
def test_empty_inputs_cost_nothing(function, shape, size, expected):
    seconds, outcome = run_fresh(EMPTY_INPUT_CALL, repr(function), repr(shape), repr(size),
                                 repr(not SANITIZED), timeout=60).splitlines()
    if expected == "zeros":
        assert outcome == f"{size + ((3,) if len(shape) == 3 else ())} zeros", outcome
    else:
        assert outcome.startswith("InternalFailure: ") and outcome.endswith(expected), outcome
    assert float(seconds) < 0.5
