"""vorelkan-resize --scheduler: the same jobs on a dask.distributed cluster of
worker processes, on the loopback interface, one of them killed midway."""
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

from test_cli import files_under, noise

distributed = pytest.importorskip("dask.distributed")
Image = pytest.importorskip("PIL.Image")
import vorelkan_cli  # noqa: E402

pytestmark = pytest.mark.slow  # a few seconds to start the worker processes

TIMEOUT = 60


def stall_in_the_write(marker):
    """In a worker: the first write of slow.png's output, whoever's, leaves a
    partial temporary file, records its process in `marker` and waits to be
    killed. Later attempts write as usual."""
    from vorelkan_cli import jobs

    encoder = jobs.encoder

    def stalling(picture):
        write = encoder(picture)

        def maybe_stall(stream):
            try:
                fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return write(stream)
            stream.write(b"partial")
            stream.flush()
            os.write(fd, str(os.getpid()).encode())
            os.close(fd)
            time.sleep(TIMEOUT)

        return maybe_stall

    if not hasattr(jobs.encoder, "plain"):
        stalling.plain = encoder
        jobs.encoder = stalling


def write_plainly():
    from vorelkan_cli import jobs

    jobs.encoder = getattr(jobs.encoder, "plain", jobs.encoder)


def test_a_killed_worker_costs_no_file_and_a_second_run_resumes(dask_cluster, sent_by_value, tmp_path, capsys):
    cluster = dask_cluster
    folder = tmp_path / "in"
    for index in range(8):
        (folder / f"{index % 2}").mkdir(parents=True, exist_ok=True)
        Image.fromarray(noise(40, 60, 3)).save(folder / f"{index % 2}" / f"p{index}.png")
    Image.fromarray(noise(40, 60, 3)).save(folder / "slow.png")
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    before = {p: p.read_bytes() for p in folder.rglob("*.png")}
    marker = tmp_path / "stalled-pid"
    with distributed.Client(cluster.scheduler_address, timeout=TIMEOUT) as client:
        client.run(stall_in_the_write, str(marker))

    def kill_the_stalled_worker():
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if marker.exists() and marker.read_text():
                os.kill(int(marker.read_text()), signal.SIGKILL)
                return
            time.sleep(0.05)

    killer = threading.Thread(target=kill_the_stalled_worker)
    killer.start()
    out = tmp_path / "out"
    args = [str(folder), "-o", str(out), "--width", "30", "--width", "20", "--scheduler", cluster.scheduler_address]
    status = vorelkan_cli.main(args)
    killer.join()
    errors = capsys.readouterr().err.splitlines()
    assert marker.exists(), "the stalling write never ran"
    assert status == 1
    failures = [line.split("] ", 1)[1] for line in errors if "error:" in line]
    assert failures == [f"error: {folder / 'broken.png'}: not a readable image "
                        "(PNG, JPEG, TIFF, WebP, BMP, GIF, AVIF or HEIC expected)"]
    # The killed worker's other task may have written its outputs before
    # the kill: run again, it finds them there.
    counts = re.fullmatch(r"vorelkan-resize: (\d+) resized, 1 failed(?:, (\d+) skipped \(output exists\))?",
                          errors[-1])
    assert counts and int(counts[1]) + int(counts[2] or 0) == 9, errors[-1]
    names = [f"{i % 2}/p{i}-{w}.png" for i in range(8) for w in (20, 30)] + ["slow-20.png", "slow-30.png"]
    # Every output whole, no temporary file left, no input touched.
    assert files_under(out) == sorted(names)
    for name in names:
        assert Image.open(out / name).size[0] in (20, 30)
    assert {p: p.read_bytes() for p in folder.rglob("*.png")} == before
    # Resumed: the finished outputs are skipped without being decoded.
    (out / "slow-20.png").unlink()
    assert vorelkan_cli.main(args) == 1
    assert capsys.readouterr().err.splitlines()[-1] == "vorelkan-resize: 1 resized, 1 failed, 8 skipped (output exists)"
    assert np.asarray(Image.open(out / "slow-20.png")).shape == (13, 20, 3)
    # The cluster is the suite's: left as it was found.
    with distributed.Client(cluster.scheduler_address, timeout=TIMEOUT) as client:
        client.wait_for_workers(2, timeout=TIMEOUT)
        client.run(write_plainly)


def test_messages_name_the_files_as_the_command_line_gave_them(dask_cluster, tmp_path, monkeypatch, capsys):
    # The workers are sent whole paths; what the run prints is the user's.
    monkeypatch.chdir(tmp_path)
    for name in ("a", "b"):
        Image.fromarray(noise(40, 60, 3)).save(tmp_path / f"{name}.png")
    (tmp_path / "out").mkdir()
    for name in ("a-20.png", "b-20.png", "b-30.png"):
        (tmp_path / "out" / name).write_bytes(b"earlier")
    status = vorelkan_cli.main(["a.png", "b.png", "-o", "out", "--width", "30", "--width", "20",
                                "--scheduler", dask_cluster.scheduler_address])
    assert status == 0
    lines = sorted(line.split("] ", 1)[1] for line in capsys.readouterr().err.splitlines() if "] " in line)
    assert lines == ["skipped: out/a-20.png exists (use --overwrite to replace it)",
                     "skipped: out/b-30.png and its other 1 outputs exist (use --overwrite to replace them)"]
