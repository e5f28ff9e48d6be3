"""Any input either gives the result of a contiguous copy of the same values or
the error that the rules name for it; huge requests fail cleanly.

`predict` is an independent model of the rules: which argument is tested
first, how each is converted, and which array limit or shape rule refuses a
call.  Hypothesis throws arbitrary layouts and argument objects at both
functions and compares every outcome with it.
"""
import contextlib
import math
import operator
import os
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import vorelkan
from conftest import Index, Raises, Real

# Modest counts for CI; VORELKAN_HYPOTHESIS=fuzz for a long local hunt.
settings.register_profile("vorelkan", max_examples=150, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("fuzz", parent=settings.get_profile("vorelkan"), max_examples=20000)
settings.load_profile(os.environ.get("VORELKAN_HYPOTHESIS", "vorelkan"))

SIGNED_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
FLOAT32_SIZE = 4
# Sizes above this are only used where the model says the call is refused
# before anything of that size is allocated: a huge allocation may succeed
# lazily under overcommit and then really be touched.
SMALL_WORK = 1 << 16

INCOMPATIBLE = "incompatible shapes"
SHAPE_TOO_LARGE = "exceeds 2^63 - 1"
CAPACITY = "capacity overflow"
REMAINDER = "attempt to calculate the remainder with a divisor of zero"
OUT_OF_BOUNDS = "index out of bounds"
NUMPY_REFUSED = "PyObject pointer is null"


class Outcome(Exception):
    """A predicted failure: the exception class, and a text that its message
    must equal, start with, end with or contain."""

    def __init__(self, kind, text, match="equals"):
        super().__init__(kind, text)
        self.kind, self.text, self.match = kind, text, match

    def matches(self, message):
        return {"equals": message == self.text, "starts": message.startswith(self.text),
                "ends": message.endswith(self.text), "contains": self.text in message}[self.match]


class Internal(Outcome):
    def __init__(self, text, match="contains"):
        super().__init__("InternalFailure", text, match)


class TooMuchWork(Exception):
    """The call would really allocate or compute something huge: not run."""


# ---------------------------------------------------------------------------
# The model


def convert_size(obj, name):
    # The index protocol, which leaves an int subclass's own __index__ alone.
    try:
        value = operator.index(obj)
    except TypeError as error:
        raise Outcome(TypeError, f"argument '{name}': {error}")
    except Exception as error:
        raise Outcome(type(error), str(error))
    if value < 0:
        raise Outcome(OverflowError, "can't convert negative int to unsigned")
    if value > U64_MAX:
        raise Outcome(OverflowError, "int too big to convert")
    return value


def convert_exponent(obj):
    # The interpreter's real-number protocol: __float__, else __index__; text
    # is not parsed.  The TypeError texts of float() and of the C protocol
    # differ, so only the argument's name is checked for them.
    if isinstance(obj, (str, bytes, bytearray)):
        raise Outcome(TypeError, "argument 'l': ", "starts")
    try:
        value = float(obj)
    except TypeError:
        raise Outcome(TypeError, "argument 'l': ", "starts")
    except Exception as error:
        raise Outcome(type(error), str(error))
    with np.errstate(over="ignore"):
        return np.float32(value)  # nearest, ties to even, overflow to infinity


def array_limit(shape):
    nonzero = math.prod(e for e in shape if e)
    if nonzero > SIGNED_MAX:
        raise Internal(SHAPE_TOO_LARGE)
    count = 0 if 0 in shape else nonzero
    if count * FLOAT32_SIZE > SIGNED_MAX:
        raise Internal(CAPACITY, "equals")
    return count


def allocate(shape, budget):
    count = array_limit(shape)
    if count > budget:
        raise TooMuchWork
    return count


def hand_over(shape):
    # NumPy itself refuses a shape whose non-empty axes need more than 2^63 - 1
    # bytes, even when another axis is empty.
    if math.prod(e for e in shape if e) * FLOAT32_SIZE > SIGNED_MAX:
        raise Internal(NUMPY_REFUSED, "equals")
    return shape


def dpid_model(shape, h, w):
    if len(shape) == 2:
        out = (h, w)
    elif len(shape) == 3:
        out = (h, w, 3)
    else:
        raise Internal(INCOMPATIBLE, "ends")
    allocate(out, SMALL_WORK)
    if h == 0 or w == 0:
        return hand_over(out)
    if max(h, w) > SMALL_WORK:  # per-axis footprint tables
        raise TooMuchWork
    if len(shape) == 3 and shape[0] and shape[1] and shape[2] < 3:
        raise Internal(OUT_OF_BOUNDS)
    return hand_over(out)


def cubic_model(shape, h, w):
    out = (h, w, 3) if len(shape) == 3 else (h, w)
    allocate(out, SMALL_WORK)
    if len(shape) not in (2, 3):
        raise Internal(INCOMPATIBLE, "ends")
    rows, cols = shape[0], shape[1]
    # Both contribution tables are built, the rows' first, also for an empty
    # output axis.
    if max(h, w) > SMALL_WORK:
        raise TooMuchWork
    if h and not rows:
        raise Internal(REMAINDER, "equals")
    if w and not cols:
        raise Internal(REMAINDER, "equals")
    if len(shape) == 3 and shape[2] not in (1, 3):
        raise Internal(f"could not broadcast array from shape: [{h}, {w}, {shape[2]}] to: [{h}, {w}, 3]",
                       "equals")
    return hand_over(out)


def predict(function, array, h, w, l=None):
    """The result shape and converted arguments, or raises the predicted Outcome."""
    if not (isinstance(array, np.ndarray) and array.dtype == np.float32):
        name = "None' is not" if array is None else f"{type(array).__qualname__}' object is not"
        raise Outcome(TypeError, f"argument 'input': '{name} an instance of 'ndarray'")
    h = convert_size(h, "h")
    w = convert_size(w, "w")
    if function is vorelkan.dpid_resize:
        l = convert_exponent(l)
        return dpid_model(array.shape, h, w), (h, w, float(l))
    return cubic_model(array.shape, h, w), (h, w)


@contextlib.contextmanager
def unraisable_reports():
    """Collects what the interpreter reports as unraisable meanwhile."""
    reports, hook = [], sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(report.exc_type)
    try:
        yield reports
    finally:
        sys.unraisablehook = hook


def check(function, array, *args):
    try:
        shape, converted = predict(function, array, *args)
    except TooMuchWork:
        assume(False)
    except Outcome as expected:
        event(f"{getattr(expected.kind, '__name__', expected.kind)}: {expected.text[:40]}")
        with unraisable_reports() as reports, pytest.raises(BaseException) as info:
            function(array, *args)
        error = info.value
        # NumPy's own error is reported as unraisable before the failure.
        assert reports == ([ValueError] if expected.text == NUMPY_REFUSED else [])
        if expected.kind == "InternalFailure":
            assert type(error).__name__ == "InternalFailure", repr(error)
        else:
            assert type(error) is expected.kind, repr(error)
        assert expected.matches(str(error)), (expected.match, expected.text, str(error))
        return None
    event("result " + ("empty" if 0 in shape else "computed"))
    before = array.tobytes()
    out = function(array, *args)
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == shape
    assert out.flags.c_contiguous
    # The same values in a fresh row-major array, with the converted arguments.
    reference = function(np.ascontiguousarray(array), *converted)
    assert out.view(np.uint32).tobytes() == reference.view(np.uint32).tobytes()
    assert array.tobytes() == before
    return out


# ---------------------------------------------------------------------------
# Inputs

SPECIAL_VALUES = [0.0, -0.0, 1.0, -1.5, 0.25, np.nan, np.inf, -np.inf, 1e-45, 3.4e38, 7.0]
values = st.one_of(st.sampled_from(SPECIAL_VALUES),
                   st.floats(width=32, allow_nan=True, allow_infinity=True))


@st.composite
def arrays(draw, min_axes=0, max_axes=4, foreign_order=True):
    """Float32 arrays of every layout: any strides in bytes (negative, zero,
    odd), any alignment, both byte orders, over one shared byte buffer."""
    ndim = draw(st.integers(min_axes, max_axes))
    shape = tuple(draw(st.lists(st.sampled_from([0, 1, 1, 2, 3, 4, 5]), min_size=ndim, max_size=ndim)))
    layout = draw(st.sampled_from(["contiguous", "strided", "strided"]))
    if layout == "contiguous":
        strides = np.empty(shape, np.float32).strides
    else:
        strides = tuple(draw(st.lists(st.integers(-40, 40), min_size=ndim, max_size=ndim)))
    misalign = draw(st.integers(0, 3))
    dtype = np.dtype(np.float32)
    if foreign_order and draw(st.integers(0, 19)) == 0:
        dtype = dtype.newbyteorder()  # refused: only the native order is float32

    empty = 0 in shape
    low = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides) if n)
    high = sum(max(0, (n - 1) * s) for n, s in zip(shape, strides) if n)
    span = 0 if empty else high - low + FLOAT32_SIZE
    words = (misalign + span) // FLOAT32_SIZE + 2
    fill = draw(st.lists(values, min_size=1, max_size=8))
    raw = bytearray(np.resize(np.array(fill, np.float32), words).tobytes())
    offset = misalign + (0 if empty else -low)
    array = np.ndarray(shape, dtype, buffer=raw, offset=offset, strides=strides)
    if draw(st.integers(0, 9)) == 0:
        array.flags.writeable = False
    return array


class OwnInt(int):
    def __index__(self):  # never consulted for an int subclass
        raise AssertionError("__index__ of an int subclass was called")


class OwnFloat(float):
    pass


def mostly(common, rare, odds=4):
    """`common` about `odds` times as often as `rare` (one_of alone would
    merge repeated alternatives)."""
    return st.integers(0, odds).flatmap(lambda pick: rare if pick == 0 else common)


ERRORS = st.sampled_from([TypeError("bad type"), ValueError("nonsense"), OverflowError("too big"),
                          ZeroDivisionError("no"), KeyError("key")])
HUGE = [2**31, 2**40, 2**61 - 1, 2**61, 2**62, SIGNED_MAX, 2**63, U64_MAX]
OUT_OF_RANGE = [-1, -(2**63), 2**64, 2**70]

valid_sizes = st.one_of(
    st.integers(0, 5),
    st.sampled_from(HUGE),
    st.booleans(),
    st.integers(0, 5).map(Index),
    st.sampled_from(HUGE).map(Index),
    st.integers(0, 5).map(OwnInt),
    st.integers(0, 5).map(np.int64),
    st.sampled_from([np.uint64(U64_MAX), np.uint8(4), np.int16(2)]),
)
invalid_sizes = st.one_of(
    st.sampled_from(OUT_OF_RANGE),
    st.sampled_from(OUT_OF_RANGE + ["3", 2.5, None]).map(Index),
    st.sampled_from([np.int8(-1), np.bool_(True), np.float32(2)]),
    ERRORS.map(Raises),
    st.sampled_from([2.0, float("nan"), OwnFloat(1), "2", None, b"2", [2], 1j]),
)
# Mostly valid, so that most calls get as far as the computation.
sizes = mostly(valid_sizes, invalid_sizes)

valid_exponents = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, math.nan, math.inf, -math.inf, 1e39, -1e39,
                     2.0**-150, 3.4028235677973366e38, 3.4028235677973362e38]),
    st.integers(-3, 3),
    st.booleans(),
    st.sampled_from([np.float32(0.5), np.float64(-2.0), np.int64(2), np.float16(1.5), OwnFloat(0.75)]),
    st.sampled_from([0.5, math.nan, -0.0]).map(Real),
    st.sampled_from([1, -2]).map(Index),
)
invalid_exponents = st.one_of(
    st.sampled_from([10**400, -(10**400)]),
    st.sampled_from(["x", None, 3]).map(Real),   # __float__ returning nonsense
    st.just(Index(10**400)),
    ERRORS.map(Raises),
    st.sampled_from(["0.5", None, b"1", 1j, [1.0]]),
)
exponents = mostly(valid_exponents, invalid_exponents)

not_float32_arrays = st.sampled_from([None, [[1.0]], np.float32(1.0), np.zeros((2, 2)),
                                      np.zeros((2, 2), np.int32), np.zeros((2, 2), np.float16)])
inputs = mostly(arrays(), not_float32_arrays, odds=9)


@given(array=inputs, h=sizes, w=sizes, l=exponents)
def test_dpid_resize_follows_the_rules(array, h, w, l):
    check(vorelkan.dpid_resize, array, h, w, l)


@given(array=inputs, h=sizes, w=sizes)
def test_cubic_resize_follows_the_rules(array, h, w):
    check(vorelkan.cubic_resize, array, h, w)


# Layouts with real work: 2-D and 3-D inputs resized to small non-empty sizes,
# so the comparison with a contiguous copy covers the computed values, not
# mostly the errors.
image_arrays = arrays(min_axes=2, max_axes=3, foreign_order=False)


@given(array=image_arrays, h=st.integers(1, 6), w=st.integers(1, 6),
       l=st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0, math.nan, math.inf]), st.floats(-4, 4)))
def test_strided_layouts_compute_like_a_contiguous_copy(array, h, w, l):
    check(vorelkan.dpid_resize, array, h, w, l)
    check(vorelkan.cubic_resize, array, h, w)


# ---------------------------------------------------------------------------
# Huge requests


SMALL_2D = np.ones((3, 4), np.float32)
SMALL_3D = np.ones((3, 4, 3), np.float32)


@pytest.mark.parametrize("function", [
    lambda a, h, w: vorelkan.dpid_resize(a, h, w, 0.5),
    vorelkan.cubic_resize,
], ids=["dpid", "cubic"])
@pytest.mark.parametrize("array", [SMALL_2D, SMALL_3D], ids=["2-D", "3-D"])
@pytest.mark.parametrize("h, w", [
    (2**31, 2**31), (2**40, 2**40), (2**61, 1), (1, 2**62), (2**63, 1), (0, 2**63),
    (2**63, 0), (U64_MAX, U64_MAX), (2**32, 2**30), (2**21, 2**40),
])
def test_huge_requests_fail_on_the_array_limits(function, array, h, w):
    out = (h, w) if array.ndim == 2 else (h, w, 3)
    with pytest.raises(BaseException) as info:
        function(array, h, w)
    assert type(info.value).__name__ == "InternalFailure"
    nonzero = math.prod(e for e in out if e)
    expected = SHAPE_TOO_LARGE if nonzero > SIGNED_MAX else CAPACITY
    assert expected in str(info.value)
    # Nothing is left held or half-made: the same array works at once.
    assert function(array, 2, 2).shape[:2] == (2, 2)


@pytest.mark.parametrize("function", [
    lambda a, h, w: vorelkan.dpid_resize(a, h, w, 0.5),
    vorelkan.cubic_resize,
], ids=["dpid", "cubic"])
@pytest.mark.parametrize("array, h, w", [
    (SMALL_2D, 2**61 - 1, 1), (SMALL_2D, 1, 2**61 - 1), (SMALL_3D, 2**44, 2**15),
    (SMALL_3D, (2**61 - 1) // 3, 1),
], ids=["2-D tall", "2-D wide", "3-D", "3-D at the limit"])
def test_requests_just_inside_the_limits_run_out_of_memory(function, array, h, w):
    # The limits let these through, and no machine has the petabytes: the
    # allocation fails at once, whatever the kernel's overcommit policy.
    with pytest.raises(MemoryError):
        function(array, h, w)
    assert function(array, 2, 2).shape[:2] == (2, 2)


def test_empty_result_that_numpy_cannot_describe():
    # The limits allow (2^61, 0), but NumPy refuses arrays whose non-empty axes
    # need 2^63 bytes or more; the call then fails as an internal failure
    # rather than handing out a broken array.
    with unraisable_reports() as reports, pytest.raises(BaseException) as info:
        vorelkan.dpid_resize(SMALL_2D, 2**61, 0, 0.0)
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value) == NUMPY_REFUSED
    assert reports == [ValueError]  # NumPy's refusal, reported as unraisable
    assert vorelkan.dpid_resize(SMALL_2D, 2**60 - 1, 0, 0.0).shape == (2**60 - 1, 0)
