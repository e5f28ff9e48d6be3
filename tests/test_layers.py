"""The library's folders are layers: each includes only from its own floor
and the floors below it, so the core and the lane toolkit build and read
without the algorithms, the algorithms without the dispatch, and only the
binding sees Python."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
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
