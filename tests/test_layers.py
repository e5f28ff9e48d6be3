"""The library's folders are layers: each includes only from its own floor
and the floors below it, so the core and the lane toolkit build and read
without the algorithms, the algorithms without the dispatch, and only the
binding sees Python.  The native benchmarks and tools stand on the library
without the binding, as the native tests do."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
# Folder -> the folders it may include from, itself included.  The two
# families stand side by side: neither includes the other.
ALLOWED = {
    "core": {"core"},
    "simd": {"core", "simd"},
    "cubic": {"core", "simd", "cubic"},
    "dpid": {"core", "simd", "dpid"},
    "kernel_sets": {"core", "simd", "cubic", "dpid", "kernel_sets"},
    "binding": {"core", "simd", "cubic", "dpid", "kernel_sets", "binding"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PYTHON = re.compile(r'^\s*#\s*include\s+[<"]Python\.h[>"]', re.M)
# What the programs outside src/ may include: any layer but the binding,
# never a kernel body (each is compiled once per kernel set, inside that
# set's own translation unit), and the native tests' helper that reads
# VORELKAN_KERNEL_SET.
OUTSIDE = ["benchmarks", "tools"]
LIBRARY = set(ALLOWED) - {"binding"}
HELPERS = {"kernel_choice.hpp"}


def test_every_folder_is_a_known_layer():
    assert {path.name for path in SRC.iterdir() if path.is_dir()} == set(ALLOWED)


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_includes_run_only_down(folder):
    upward = [
        f"{source.relative_to(SRC)} includes {included}/"
        for source in sorted((SRC / folder).iterdir())
        if source.suffix in {".hpp", ".cpp"}
        for included in INCLUDE.findall(source.read_text())
        if included not in ALLOWED[folder]
    ]
    assert not upward, "\n".join(upward)


def outside_includes_refused(included):
    """Why a program outside src/ may not include `included`, or None."""
    if included in HELPERS:
        return None
    layer, _, name = included.partition("/")
    if layer not in LIBRARY:
        return f"includes {included}, which is neither a library layer below the binding nor {sorted(HELPERS)}"
    if name.endswith("_body.hpp"):
        return f"includes the kernel body {included}"
    return None


@pytest.mark.parametrize("included, refused", [
    ("kernel_choice.hpp", False),
    ("dpid/pow_forms.hpp", False),
    ("kernel_sets/kernel_set.hpp", False),
    ("binding/python_ref.hpp", True),
    ("dpid/pass_body.hpp", True),
    ("harness.hpp", True),
])
def test_the_rule_for_programs_outside_src(included, refused):
    assert (outside_includes_refused(included) is not None) == refused


@pytest.mark.parametrize("folder", OUTSIDE)
def test_benchmarks_and_tools_stand_on_the_library_alone(folder):
    sources = [path for path in sorted((ROOT / folder).rglob("*")) if path.suffix in {".hpp", ".cpp", ".c"}]
    assert sources, f"{folder}/ has no C or C++ source"
    refused = [
        f"{source.relative_to(ROOT)} {reason}"
        for source in sources
        for included in QUOTED.findall(source.read_text())
        if (reason := outside_includes_refused(included)) is not None
    ]
    assert not refused, "\n".join(refused)


def test_only_the_binding_includes_python():
    sources = [path for folder in [SRC, ROOT / "tests" / "native", *(ROOT / name for name in OUTSIDE)]
               for path in sorted(folder.rglob("*")) if path.suffix in {".hpp", ".cpp", ".c"}]
    seeing = [str(source.relative_to(ROOT)) for source in sources
              if PYTHON.search(source.read_text()) and source.parent != SRC / "binding"]
    assert seeing == []
