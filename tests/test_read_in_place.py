"""The process-wide opt-in to reading inputs in place of the copy: for a
process whose other threads need not run during a call, each call reads a
row-major input where it lies, with the interpreter lock held, instead of
copying it first.  Results keep their bits, failures their order and text,
and the copy's memory is no longer taken."""
import sys
import sysconfig
import threading
import time
from contextlib import contextmanager

import numpy as np
import pytest

import vorelkan
from conftest import SANITIZED, Raises, assert_same_bits, run_fresh

RNG = np.random.default_rng(29)
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@contextmanager
def reading_in_place(enabled):
    previous = vorelkan._read_in_place(enabled)
    try:
        yield
    finally:
        vorelkan._read_in_place(previous)


def noise(*shape):
    return RNG.random(shape, dtype=np.float32)


# Inputs, by how they are laid out and how large they are; the copy's old
# threshold for reading in place is 2**22 elements (16 MiB).
INPUTS = {
    "2-D": lambda: noise(37, 53),
    "3 channels": lambda: noise(41, 29, 3),
    "4 channels": lambda: noise(30, 44, 4),
    "one channel in three axes": lambda: noise(23, 31, 1),
    "rows of a larger array (row-major, offset)": lambda: noise(60, 40, 3)[7:47],
    "transposed (copied)": lambda: noise(40, 36, 3).transpose(1, 0, 2),
    "every second column (copied)": lambda: noise(30, 80)[:, ::2],
    "reversed rows (copied)": lambda: noise(33, 27, 3)[::-1],
    "2-D above the old threshold": lambda: noise(2048, 2100),
    "3 channels above the old threshold": lambda: noise(1200, 1300, 3),
}

# Each call with the output size it asks as fractions of the input's.
CALLS = {
    "dpid l=0 whole factors": lambda a: vorelkan.dpid_resize(a, a.shape[0] // 2, a.shape[1] // 2, 0.0),
    "dpid l=0 other factors": lambda a: vorelkan.dpid_resize(a, a.shape[0] * 2 // 5, a.shape[1] // 3, 0.0),
    "dpid l=0.5": lambda a: vorelkan.dpid_resize(a, a.shape[0] * 2 // 5, a.shape[1] // 3, 0.5),
    "dpid l=1 halved": lambda a: vorelkan.dpid_resize(a, a.shape[0] // 2, a.shape[1] // 2, 1.0),
    "dpid l=-0.5 one axis": lambda a: vorelkan.dpid_resize(a, a.shape[0], a.shape[1] // 4, -0.5),
    "dpid enlarged": lambda a: vorelkan.dpid_resize(a, a.shape[0] + 3, a.shape[1] * 2, 0.5),
    "cubic reduced": lambda a: vorelkan.cubic_resize(a, a.shape[0] * 2 // 5, a.shape[1] // 3),
    "cubic enlarged one axis": lambda a: vorelkan.cubic_resize(a, a.shape[0], a.shape[1] * 2 + 1),
}
LARGE = {"2-D above the old threshold", "3 channels above the old threshold"}


def outcome(call):
    """The result of `call`, or the type and text of its failure."""
    try:
        return call()
    except BaseException as error:
        return type(error).__name__, str(error)


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("layout", INPUTS)
def test_reading_in_place_keeps_every_bit(layout, call):
    if layout in LARGE and "enlarged" in call:
        pytest.skip("a large enlargement adds time and no path")
    image = INPUTS[layout]()
    resize = CALLS[call]
    with reading_in_place(False):
        copied = outcome(lambda: resize(image))
    with reading_in_place(True):
        read = outcome(lambda: resize(image))
    if isinstance(copied, tuple):
        # Four channels for cubic, one in three axes for dpid.
        assert read == copied
    else:
        assert_same_bits(read, copied)


# Calls that fail, each for one reason or for two at once, where the order
# of the checks decides the text.
FAILURES = {
    "cubic result too large": lambda: vorelkan.cubic_resize(noise(8, 9, 3), 2**40, 2**40),
    "dpid result too large": lambda: vorelkan.dpid_resize(noise(8, 9), 2**40, 2**40, 0.5),
    "cubic four channels": lambda: vorelkan.cubic_resize(noise(8, 9, 4), 4, 4),
    "dpid two channels": lambda: vorelkan.dpid_resize(noise(8, 9, 2), 4, 4, 0.5),
    "dpid four axes": lambda: vorelkan.dpid_resize(noise(4, 4, 3, 1), 2, 2, 0.5),
    "cubic empty axis": lambda: vorelkan.cubic_resize(noise(0, 9, 3), 4, 4),
    "cubic empty axis, result too large": lambda: vorelkan.cubic_resize(noise(0, 9, 3), 2**40, 2**40),
    "cubic too many channels, result too large": lambda: vorelkan.cubic_resize(noise(8, 9, 5), 2**40, 2**40),
    "dpid l not a number": lambda: vorelkan.dpid_resize(noise(8, 9), 4, 4, "half"),
    "dpid negative h": lambda: vorelkan.dpid_resize(noise(8, 9), -1, 4, 0.5),
    "cubic w raises": lambda: vorelkan.cubic_resize(noise(8, 9), 4, Raises(ZeroDivisionError("w"))),
    "large dpid l raises": lambda: vorelkan.dpid_resize(noise(1200, 1300, 3), 600, 650,
                                                        Raises(ValueError("l"))),
}


@pytest.mark.parametrize("case", FAILURES)
def test_failures_keep_their_order_and_text(case):
    with reading_in_place(False):
        copied = outcome(FAILURES[case])
    with reading_in_place(True):
        read = outcome(FAILURES[case])
    assert isinstance(copied, tuple) and read == copied


def test_the_opt_in_is_private_and_says_what_it_was():
    assert "_read_in_place" not in vorelkan.__all__
    with reading_in_place(False):
        assert vorelkan._read_in_place(True) is False
        assert vorelkan._read_in_place(True) is True
        assert vorelkan._read_in_place(False) is True
        for wrong in (1, None, np.bool_(True)):
            with pytest.raises(TypeError, match="is not an instance of 'bool'"):
                vorelkan._read_in_place(wrong)
        assert vorelkan._read_in_place(False) is False


# The growth of the peak resident size during one call, in a fresh process
# (so that no memory kept from an earlier call serves it), as a fraction of
# the input's bytes: the copy costs a whole input more than reading in place.
PEAK_OF_ONE_CALL = r"""
import sys
import numpy as np
import vorelkan

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field))

vorelkan._read_in_place(sys.argv[1] == "on")
image = np.random.default_rng(1).random((1500, 2000, 3), dtype=np.float32)
warm = vorelkan.dpid_resize(np.ones((4, 4), np.float32), 2, 2, 0.5)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")                       # the peak starts again from here
before = status("VmRSS:")
if sys.argv[2] == "dpid":
    result = vorelkan.dpid_resize(image, 500, 666, 0.5)
else:
    result = vorelkan.cubic_resize(image, 500, 666)
print((status("VmHWM:") - before) * 1024 / image.nbytes)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or SANITIZED,
                    reason="reads the peak from /proc; sanitizers add their own memory")
@pytest.mark.parametrize("function", ["dpid", "cubic"])
def test_reading_in_place_takes_no_copy(function):
    copied = float(run_fresh(PEAK_OF_ONE_CALL, "off", function))
    read = float(run_fresh(PEAK_OF_ONE_CALL, "on", function))
    # The result is a ninth of the input, the rows read at once a few
    # percent of it.
    assert read < 0.4, f"peak growth {read:.2f} of the input when reading in place"
    if FREE_THREADED:
        # No copy with or without the opt-in.
        assert copied < 0.4, f"peak growth {copied:.2f} of the input without the opt-in"
    else:
        assert copied - read > 0.8, f"the copy cost {copied:.2f}, reading in place {read:.2f}"


@pytest.mark.skipif(FREE_THREADED, reason="no lock to hold")
@pytest.mark.parametrize("resize", [lambda a: vorelkan.dpid_resize(a, 500, 666, 0.5),
                                    lambda a: vorelkan.cubic_resize(a, 500, 666)],
                         ids=["dpid", "cubic"])
def test_reading_in_place_holds_the_lock_while_it_reads(resize):
    # What makes the reading safe: no other thread runs Python code (a
    # writer to the array, say) while the input is read.  A thread that
    # notes the time as often as it may run shows the longest stretch for
    # which the call held the lock.
    image = noise(1500, 2000, 3)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    thread = threading.Thread(target=ticker)
    try:
        with reading_in_place(True):
            thread.start()
            while not ticks:
                time.sleep(0.001)
            start = time.perf_counter()
            resize(image)
            end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    during = [start] + [t for t in ticks if start < t < end] + [end]
    longest = max(b - a for a, b in zip(during, during[1:]))
    assert longest > 0.6 * (end - start), f"held {longest * 1e3:.1f} of {(end - start) * 1e3:.1f} ms"
