"""The results do not depend on the calling thread's rounding mode, which the
call leaves as it found it (flush-to-zero and the other modes are covered by
the native test_float_environment)."""
import ctypes
import ctypes.util
import platform

import numpy as np
import pytest

import vorelkan

# <fenv.h> rounding-mode values of the C library, by processor.
ROUNDING = {
    "x86_64": {"nearest": 0x000, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00},
    "aarch64": {"nearest": 0x000000, "upward": 0x400000, "downward": 0x800000,
                "toward zero": 0xC00000},
}.get(platform.machine())

pytestmark = pytest.mark.skipif(ROUNDING is None, reason="rounding-mode values unknown here")


@pytest.fixture(scope="module")
def libm():
    return ctypes.CDLL(ctypes.util.find_library("m"))


@pytest.mark.parametrize("mode", ["downward", "upward", "toward zero"])
@pytest.mark.parametrize("call", [
    lambda a: vorelkan.cubic_resize(a, 23, 31),
    lambda a: vorelkan.dpid_resize(a, 13, 17, 0.0),
    lambda a: vorelkan.dpid_resize(a, 13, 17, 0.7),
], ids=["cubic", "dpid l=0", "dpid l=0.7"])
def test_rounding_mode_changes_no_bit(libm, mode, call):
    image = np.random.default_rng(3).random((40, 50, 3), dtype=np.float32)
    image[::7, ::5] *= np.float32(1e-39)  # subnormals among the pixels
    expected = call(image)
    libm.fesetround(ROUNDING[mode])
    try:
        got = call(image)
        after = libm.fegetround()
    finally:
        libm.fesetround(ROUNDING["nearest"])
    assert after == ROUNDING[mode]
    assert got.tobytes() == expected.tobytes()
