"""vorelkan-resize: files that need no resizing, what is walked, signals, limits."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time
import warnings
from importlib.metadata import version
from pathlib import Path

import numpy as np
import pytest

from test_cli import HEIGHT, WIDTH, files_under, make_image, noise, run

Image = pytest.importorskip("PIL.Image")

MARKER = ".vorelkan-resize-output"


@pytest.mark.parametrize("options, left_alone", [
    (["--width", "60"], True),                   # already that width
    (["--size", "60x40!"], True),
    (["--width", "60", "--height", "50"], True),  # already fits the box exactly by width
    (["--size", "100x100>"], True),              # inside the box: only larger ones shrink
    (["--size", "60x40>"], True),
    (["--size", "30x100>"], False),              # wider than the box: shrunk to 30x20
    (["--scale", "1"], False),                   # a factor always goes through the resize
    (["--width", "60", "--format", "png"], False),  # a conversion is asked for
    (["--width", "60", "--strip"], False),          # so is dropping the metadata
])
@pytest.mark.parametrize("choice, copy", [([], True), (["--copy-unchanged"], True), (["--skip-unchanged"], False)])
def test_a_file_needing_no_resizing_is_copied_or_left_out_never_reencoded(tmp_path, options,
                                                                          left_alone, choice, copy):
    # Copied by default, so that every input has its output.
    source = tmp_path / "in" / "shot.jpg"
    source.parent.mkdir()
    Image.fromarray(noise(HEIGHT, WIDTH, 3)).save(source, quality=80)
    result = run(source, "-o", tmp_path / "out", *options, *choice, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    last = result.stderr.splitlines()[-1]
    written = files_under(tmp_path / "out")
    if not left_alone:
        assert last.startswith("vorelkan-resize: 1 resized, 0 failed"), last
        assert len(written) == 1
    elif copy:
        assert last == "vorelkan-resize: 0 resized, 0 failed, 1 copied unchanged (no resizing needed)"
        assert (tmp_path / "out" / "shot.jpg").read_bytes() == source.read_bytes()
    else:
        assert last == "vorelkan-resize: 0 resized, 0 failed, 1 left out (no resizing needed, --skip-unchanged)"
        assert written == []


def test_help_says_that_size_now_fits_inside_the_box(tmp_path):
    result = run("--help", cwd=tmp_path)
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert "--size WxH fits the image inside the box" in text
    assert "stretched it to exactly WxH, which is now WxH!" in text


def test_every_option_of_the_help_is_in_the_documentation():
    # The help and docs/cli.md are one account of the options: an option
    # added to the parser and left out of the page fails here.
    from vorelkan_cli.command import build_parser

    page = (Path(__file__).parent.parent / "docs" / "cli.md").read_text(encoding="utf-8")
    shown = [option for action in build_parser()._actions if action.help != argparse.SUPPRESS
             for option in action.option_strings if option.startswith("--") and option != "--help"]
    assert "--dry-run" in shown
    assert [option for option in shown if not re.search(rf"{option}(?![\w-])", page)] == []


def test_version(tmp_path):
    result = run("--version", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout.strip() == f"vorelkan-resize {version('vorelkan')}"


@pytest.mark.parametrize("inputs, resized", [
    (["photos/a.png", "photos/a.png"], 1),
    (["photos/a.png", "./photos/../photos/a.png"], 1),
    (["photos", "photos/a.png"], 2),       # a.png is also in the folder
    (["photos", "link.png"], 2),           # a symlink to photos/a.png
])
def test_a_file_named_twice_is_done_once(tmp_path, inputs, resized):
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "photos" / "b.png", "L")
    (tmp_path / "link.png").symlink_to("photos/a.png")
    result = run(*inputs, "-o", "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[-1] == f"vorelkan-resize: {resized} resized, 0 failed"


def test_symlinked_folders_are_skipped_and_counted(tmp_path):
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "elsewhere" / "b.png", "RGB")
    (tmp_path / "photos" / "more").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "photos" / "loop").symlink_to(tmp_path / "photos")
    result = run("photos", "-o", "out", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[-1] == \
        "vorelkan-resize: 1 resized, 0 failed, 2 symlinked folders not followed"
    assert files_under(tmp_path / "out") == ["a.png"]


def test_an_earlier_output_folder_is_not_walked_by_a_run_with_another_outdir(tmp_path):
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "photos" / "b" / "c.png", "L")
    first = run("photos", "-o", "photos/small", "--scale", "0.5", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    second = run("photos", "-o", "photos/smaller", "--scale", "0.25", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert second.stderr.splitlines()[-1] == \
        "vorelkan-resize: 2 resized, 0 failed, 1 earlier output folders not walked"
    assert files_under(tmp_path / "photos" / "smaller") == [MARKER, "a.png", "b/c.png"]


def test_an_outdir_inside_the_input_that_holds_inputs_is_refused(tmp_path):
    # photos/sub/cat.png is a real input; with -o photos/sub it would be
    # left out without a word, since OUTDIR is not walked.
    make_image(tmp_path / "photos" / "a.png", "RGB")
    make_image(tmp_path / "photos" / "sub" / "cat.png", "RGB")
    before = files_under(tmp_path)
    result = run("photos", "-o", "photos/sub", "--scale", "0.5", cwd=tmp_path)
    assert result.returncode == 2
    assert "photos/sub/cat.png" in result.stderr and "would be left out" in result.stderr
    assert files_under(tmp_path) == before


def test_max_pixels_is_the_tools_own_check(tmp_path, capsys):
    # Pillow's own limit is lowered below this image: the tool must neither
    # warn in Pillow's words nor refuse by Pillow's limit, only by its own.
    import PIL.Image

    import vorelkan_cli

    Image.fromarray(noise(100, 120)).save(tmp_path / "big.png")
    saved = PIL.Image.MAX_IMAGE_PIXELS
    try:
        for limit, status in ((11_999, 1), (12_000, 0)):
            PIL.Image.MAX_IMAGE_PIXELS = 1000
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                got = vorelkan_cli.main([str(tmp_path / "big.png"), "-o", str(tmp_path / f"out{limit}"),
                                         "--scale", "0.5", "--max-pixels", str(limit)])
            assert got == status
            errors = capsys.readouterr().err.splitlines()
            if status:
                assert errors[0] == (f"vorelkan-resize: [1/1] error: {tmp_path / 'big.png'}: is 120x100, "
                                     "12000 pixels, more than the 11999 that --max-pixels allows")
            else:
                assert errors == ["vorelkan-resize: 1 resized, 0 failed"]
    finally:
        PIL.Image.MAX_IMAGE_PIXELS = saved


PHOTOS = 80


@pytest.fixture(scope="module")
def many_photos(tmp_path_factory):
    """A folder of PNGs of 900x600, enough that a run is stopped midway even
    when the test itself is slow to send the signal on a loaded machine."""
    folder = tmp_path_factory.mktemp("forty") / "in"
    folder.mkdir()
    pixels = noise(600, 900, 3)
    for i in range(PHOTOS):
        Image.fromarray(np.roll(pixels, i, axis=1)).save(folder / f"{i:02}.png", compress_level=1)
    return folder


@pytest.mark.slow
@pytest.mark.parametrize("signum, whole_group, workers, status", [
    (signal.SIGTERM, False, "1", 143),
    (signal.SIGTERM, False, "4", 143),
    (signal.SIGTERM, True, "4", 143),   # as a service manager stops every process
    (signal.SIGINT, True, "4", 130),    # Ctrl-C reaches the terminal's whole group
    (signal.SIGINT, False, "1", 130),
])
def test_a_signal_mid_run_leaves_only_whole_outputs(tmp_path, many_photos, signum, whole_group, workers,
                                                    status):
    out = tmp_path / "out"
    process = subprocess.Popen([sys.executable, "-m", "vorelkan_cli", many_photos, "-o", "out", "--scale", "0.5",
                                "--method", "cubic", "--workers", workers], cwd=tmp_path,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    deadline = time.monotonic() + 60
    while not (out.exists() and any(p.suffix == ".png" for p in out.iterdir())):
        assert process.poll() is None and time.monotonic() < deadline, "no output appeared"
        time.sleep(0.01)
    if whole_group:
        os.killpg(process.pid, signum)
    else:
        process.send_signal(signum)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == status, stderr
    assert stderr.decode().splitlines()[-1] == ("vorelkan-resize: terminated" if status == 143
                                                else "vorelkan-resize: interrupted")
    names = files_under(out)
    assert [n for n in names if not n.endswith(".png")] == []  # no .tmp left behind
    assert 0 < len(names) < PHOTOS
    for name in names:
        with Image.open(out / name) as image:
            image.load()
            assert image.size == (450, 300)


DYING_WORKER = """
import os, signal, sys
import vorelkan, vorelkan_cli
real = vorelkan.dpid_resize
def dying(plane, h, w, l):
    if plane.shape[0] == 30:  # the doomed file's worker is killed, as the OOM killer would
        os.kill(os.getpid(), signal.SIGKILL)
    return real(plane, h, w, l)
vorelkan.dpid_resize = dying
sys.exit(vorelkan_cli.main(sys.argv[1:]))
"""


# The worker of the doomed file is killed outright, as the kernel's
# out-of-memory killer would, in the middle of writing: first one output
# whole, then, inside the writing of a second, while a third is half
# written. The main process must remove both temporary files left open.
KILLED_WHILE_WRITING = """
import os, signal, sys
from pathlib import Path
import vorelkan_cli
from vorelkan_cli import command, jobs

real = command.process

def process(job, settings):
    if job.source.name != "doomed.png":
        return real(job, settings)
    def die(stream):
        stream.write(b"half an image")
        stream.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    def second(stream):
        stream.write(b"another half")
        stream.flush()
        jobs.write_atomically(die, job.dest.with_name("third.png"), False, 0o644)
    jobs.write_atomically(lambda stream: stream.write(b"whole"), job.dest.with_name("first.png"), False, 0o644)
    jobs.write_atomically(second, job.dest.with_name("second.png"), False, 0o644)

command.process = process
sys.exit(vorelkan_cli.main(sys.argv[1:]))
"""


# A job of two outputs, whose worker is killed while it writes the second:
# the first stays, whole; the second's temporary file is removed.
KILLED_IN_ITS_SECOND_OUTPUT = """
import os, signal, sys
import vorelkan_cli
from vorelkan_cli import jobs

real = jobs.encoder

def encoder(picture):
    write = real(picture)
    if picture.colour.shape[:2] != (8, 15):  # the doomed file's quarter
        return write
    def die(stream):
        stream.write(b"half an image")
        stream.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    return die

jobs.encoder = encoder
sys.exit(vorelkan_cli.main(sys.argv[1:]))
"""

FILES = [f"{i}.png" for i in range(5)]


@pytest.mark.slow
@pytest.mark.parametrize("script, sizes, left", [
    (DYING_WORKER, ["--scale", "0.5"], FILES),
    (KILLED_WHILE_WRITING, ["--scale", "0.5"], FILES + ["first.png"]),
    (KILLED_IN_ITS_SECOND_OUTPUT, ["--scale", "1/2", "--scale", "1/4"],
     [f"x2/{name}" for name in FILES + ["doomed.png"]] + [f"x4/{name}" for name in FILES]),
])
def test_a_worker_that_dies_fails_only_its_file_and_leaves_no_temporary_file(tmp_path, script, sizes, left):
    for i in range(5):
        make_image(tmp_path / "in" / f"{i}.png", "L")
    Image.fromarray(noise(30, 60)).save(tmp_path / "in" / "doomed.png")
    result = subprocess.run([sys.executable, "-c", script, "in", "-o", "out", *sizes,
                             "--workers", "2"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stderr
    errors = [line for line in result.stderr.splitlines() if "error:" in line]
    assert len(errors) == 1 and errors[0].endswith(
        "doomed.png: its worker process ended while resizing it (killed by signal 9, perhaps for lack of memory)")
    assert result.stderr.splitlines()[-1] == "vorelkan-resize: 5 resized, 1 failed"
    # Hidden files included: no temporary file is left.
    assert files_under(tmp_path / "out") == sorted(left)


# Every worker, the one started after the first died included, records how
# many objects it was forked with kept out of its collections.
FREEZE_LOGGED = """
import gc, os, signal, sys
import vorelkan_cli
from vorelkan_cli import command

real = command.process

def process(job, settings):
    with open(sys.argv[1], "a") as log:
        log.write(f"{os.getpid()} {gc.get_freeze_count()}\\n")
    if job.source.name == "a.png":
        os.kill(os.getpid(), signal.SIGKILL)
    return real(job, settings)

command.process = process
sys.exit(vorelkan_cli.main(sys.argv[2:]))
"""


@pytest.mark.slow
def test_a_worker_started_in_place_of_a_dead_one_is_forked_with_the_objects_frozen(tmp_path):
    for name in "abcdefghij":
        make_image(tmp_path / "in" / f"{name}.png", "L")
    log = tmp_path / "log"
    result = subprocess.run([sys.executable, "-c", FREEZE_LOGGED, str(log), "in", "-o", "out", "--scale", "0.5",
                             "--workers", "2"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.stderr.splitlines()[-1] == "vorelkan-resize: 9 resized, 1 failed", result.stderr
    counts = dict(line.split() for line in log.read_text().splitlines())
    assert len(counts) == 3  # the two first workers and the one that replaced the dead
    assert all(int(count) > 0 for count in counts.values()), counts
