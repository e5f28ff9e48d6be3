"""vorelkan-resize: frame and page bombs, names that carry control characters."""
import os
import shutil
import subprocess

import pytest

from conftest import not_under_sanitizer
from test_cli import files_under, make_image, run

Image = pytest.importorskip("PIL.Image")


def many_frames(path, frames, side):
    """A small file of `frames` frames (or pages) of side x side."""
    # Each frame differs from the one before, so that no encoder merges them.
    images = [Image.new("L", (side, side), 12 * (i % 20)) for i in range(frames)]
    options = {"compression": "tiff_deflate"} if path.suffix == ".tif" else {}
    images[0].save(path, save_all=True, append_images=images[1:], **options)


@pytest.mark.parametrize("name", ["anim.gif", "pages.tif", "anim.webp"])
def test_max_pixels_counts_every_frame_from_the_header(tmp_path, name):
    many_frames(tmp_path / name, 20, 50)  # 2,500 pixels a frame, 50,000 in all
    for limit, status in (("49999", 1), ("50000", 0)):
        result = run(tmp_path / name, "-o", tmp_path / limit, "--scale", "0.5", "--max-pixels", limit,
                     cwd=tmp_path)
        assert result.returncode == status, result.stderr
        if status:
            assert f"{name}: is 50x50 in 20 frames or pages, 50000 pixels, more than the 49999" in result.stderr


def limit_address_space():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


@not_under_sanitizer
@pytest.mark.slow
def test_a_frame_bomb_is_refused_before_it_is_decoded(tmp_path):
    # 200 frames of 1000x1000 in a few hundred kilobytes: decoded, they
    # would take gigabytes, far past the 1 GiB this run may take.
    many_frames(tmp_path / "bomb.gif", 200, 1000)
    assert (tmp_path / "bomb.gif").stat().st_size < 1_000_000
    result = run(tmp_path / "bomb.gif", "-o", tmp_path / "out", "--scale", "0.5", "--max-pixels", str(10**12),
                 cwd=tmp_path, preexec_fn=limit_address_space)
    assert result.returncode == 1, result.stderr
    assert "bomb.gif: 200 frames of 1000x1000 need about 6.0 GiB of memory to decode" in result.stderr, \
        result.stderr
    assert files_under(tmp_path / "out") == []


FORGED = "x.png\nvorelkan-resize: 2 resized, 0 failed\n"


def test_a_name_cannot_forge_a_line_of_the_log(tmp_path):
    make_image(tmp_path / "in" / "good.png", "L")
    (tmp_path / "in" / (FORGED + ".png")).write_bytes(b"not an image")
    result = run("in", "-o", "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 1
    lines = [line.replace("[1/2]", "[2/2]") for line in result.stderr.splitlines()]
    assert lines == [
        "vorelkan-resize: [2/2] error: 'in/x.png'$'\\n''vorelkan-resize: 2 resized, 0 failed'$'\\n''.png': "
        "not a readable image (PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF or HEIC expected)",
        "vorelkan-resize: 1 resized, 1 failed",
    ], result.stderr


@pytest.mark.parametrize("options, message", [
    # One output of two exists: the line of the one skipped.
    (["--width", "30", "--width", "20"], "skipped: 'out/a'$'\\n''b-30.png' exists (use --overwrite to replace it)"),
    # Both exist.
    (["--width", "30", "--width", "30", "--name", "{stem}-30.{ext}"],
     "error: 'in/a'$'\\n''b.png': would write 'out/a'$'\\n''b-30.png', for two of its outputs"),
    (["--width", "30", "--dry-run"], None),
])
def test_the_lines_of_several_outputs_show_names_escaped(tmp_path, options, message):
    make_image(tmp_path / "in" / "a\nb.png", "L")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a\nb-30.png").write_bytes(b"an earlier output")
    result = run("in", "-o", "out", *options, cwd=tmp_path)
    printed = result.stdout + result.stderr
    assert "a\nb" not in printed, printed
    if message is not None:
        assert f"vorelkan-resize: [1/1] {message}" in result.stderr.splitlines(), result.stderr


NAMES = ["plain.png", "with space.png", FORGED, "it's.png", "tab\there", "\x1b[31mred", "bell\a",
         "caf\udce9.png", "over\u202eride", "line\u2028break", "del\x7f", "c1\x85"]


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash to read the names back")
def test_shown_names_read_back_as_the_same_bytes(tmp_path):
    from vorelkan_cli.escaping import shown

    for name in NAMES:
        text = shown(name)
        assert text.isprintable() and "\n" not in text, text
        if name in ("plain.png", "with space.png"):
            assert text == name
            continue
        back = subprocess.run(["bash", "-c", f"printf %s {text}"], capture_output=True, check=True).stdout
        assert back == os.fsencode(name), (name, text)
