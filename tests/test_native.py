"""The C++ unit tests, built and run from the suite: the bicubic contribution
tables against hand-worked values, and every kernel set that this processor
runs against a scalar rendition of the passes, bit for bit; the
downscaler's worked results and failures, every kernel set against a scalar
rendition, and its batched power at every kernel set against the C
library's powf; and the bits corpus, whose outputs at every kernel set must
hash to the committed tests/bits_corpus.sha256; and the intake copy of
strided memory, and the same bits whatever floating-point environment the
calling thread has; and the books of released mappings kept for the next
buffer of their length.

The build leaves the extension module out, so it also shows that the core
and the algorithms build without Python's headers; the native benchmarks
and tools are built too, so that they keep compiling."""

import os
import platform
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# One program per source, as the build makes them: a new native test runs
# here without being named twice.
PROGRAMS = sorted(source.stem for source in (ROOT / "tests" / "native").glob("test_*.cpp"))


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, f"{' '.join(command)}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def native_build(tmp_path_factory):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    build = tmp_path_factory.mktemp("native")
    run([cmake, "-S", str(ROOT), "-B", str(build), "-DVORELKAN_BUILD_NATIVE_TESTS=ON",
         "-DVORELKAN_BUILD_TOOLS=ON", "-DVORELKAN_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"])
    run([cmake, "--build", str(build), "--parallel", "4"])
    return build


@pytest.mark.parametrize("program", PROGRAMS)
def test_native_program_passes(native_build, program):
    run([str(native_build / program)])


# (environment variable, its value, the flag named in the refusal).  The
# compiler variable reaches CMake as the compiler plus a first argument, and
# LDFLAGS as the link flags: a fast-math flag there links start-up code that
# sets flush-to-zero for the whole process.
REFUSED = [
    ("CXXFLAGS", "-O2 -ffast-math", "-ffast-math"),
    ("CXXFLAGS", "-Ofast", "-Ofast"),
    ("CXXFLAGS", "-O2 -funsafe-math-optimizations", "-funsafe-math-optimizations"),
    ("CXXFLAGS", "-O2 -fno-signed-zeros", "-fno-signed-zeros"),
    ("CXXFLAGS", "-ffinite-math-only", "-ffinite-math-only"),
    ("CXXFLAGS", "-O2 -mfpmath=both", "-mfpmath=both"),
    ("CXXFLAGS", "-mfpmath=sse,387", "-mfpmath=sse,387"),
    ("CXXFLAGS", "-mpc32", "-mpc32"),
    ("CXX", "{cxx} -mfpmath=387", "-mfpmath=387"),
    ("CXX", "{cxx} -ffast-math", "-ffast-math"),
    ("LDFLAGS", "-ffast-math", "-ffast-math"),
    ("LDFLAGS", "-Wl,-O1 -Ofast", "-Ofast"),
]


@pytest.mark.parametrize("variable, value, flag", REFUSED)
def test_configure_refuses_flags_that_change_bits(tmp_path, variable, value, flag):
    cmake = shutil.which("cmake")
    cxx = shutil.which(os.environ.get("CXX", "c++").split()[0])
    if cmake is None or cxx is None:
        pytest.skip("cmake or a C++ compiler is not on PATH")
    env = {**os.environ, variable: value.format(cxx=cxx)}
    result = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DVORELKAN_BUILD_MODULE=OFF"],
        capture_output=True, text=True, timeout=300, env=env)
    message = " ".join(result.stderr.split())  # CMake wraps its messages
    assert result.returncode != 0
    assert f"built without {flag}: it changes the bits of float results" in message


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x87 flags are x86's")
@pytest.mark.parametrize("flag", ["-mfpmath=387", "-mfpmath=both"])
def test_headers_refuse_x87_arithmetic_past_configure(flag):
    # Flags that reach the compiler some way CMake does not see (a wrapper
    # script as the compiler, say) still stop the build.
    cxx = shutil.which(os.environ.get("CXX", "c++").split()[0])
    if cxx is None:
        pytest.skip("no C++ compiler on PATH")
    result = subprocess.run(
        [cxx, "-std=c++17", "-fsyntax-only", flag, "-x", "c++", str(ROOT / "src/core/float_rules.hpp")],
        capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "float arithmetic in float" in result.stderr
