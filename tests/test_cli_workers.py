"""vorelkan-resize: the default worker count, and what one small job imports."""
import os
import subprocess
import sys

import pytest

from test_cli import make_image

pytest.importorskip("PIL.Image")


def cgroup(tmp_path, lines, files):
    (tmp_path / "proc").write_text("".join(line + "\n" for line in lines))
    for name, text in files.items():
        path = tmp_path / "fs" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path / "fs", tmp_path / "proc"


@pytest.mark.parametrize("lines, files, quota", [
    (["0::/"], {"cpu.max": "max 100000"}, None),
    (["0::/"], {"cpu.max": "200000 100000"}, 2.0),
    (["0::/job/step"], {"job/step/cpu.max": "max 100000", "job/cpu.max": "150000 100000",
                        "cpu.max": "max 100000"}, 1.5),   # a parent's quota binds its children
    (["0::/job"], {"job/cpu.max": "800000 100000", "cpu.max": "300000 100000"}, 3.0),  # the least
    (["0::/elsewhere"], {"cpu.max": "50000 100000"}, 0.5),  # a namespaced path: the mount's own
    (["4:memory:/x", "1:cpu,cpuacct:/x"], {"cpu,cpuacct/x/cpu.cfs_quota_us": "250000",
                                            "cpu,cpuacct/x/cpu.cfs_period_us": "100000"}, 2.5),  # v1
    (["1:cpu,cpuacct:/"], {"cpu,cpuacct/cpu.cfs_quota_us": "-1",
                           "cpu,cpuacct/cpu.cfs_period_us": "100000"}, None),
    ([], {}, None),
])
def test_cpu_quota_from_the_cgroup_files(tmp_path, lines, files, quota):
    from vorelkan_cli.workers import cpu_quota

    assert cpu_quota(*cgroup(tmp_path, lines, files)) == quota


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and two CPUs")
def test_default_workers_follow_the_cpu_affinity(tmp_path):
    two = sorted(os.sched_getaffinity(0))[:2]
    result = subprocess.run([sys.executable, "-c", "from vorelkan_cli.workers import default_workers; "
                             "print(default_workers())"], capture_output=True, text=True, check=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, two))
    # Never more than the two CPUs it may run on; fewer only under a quota.
    assert 1 <= int(result.stdout) <= 2


ONE_SMALL_JOB = """
import sys
import vorelkan_cli
status = vorelkan_cli.main(sys.argv[1:])
print(sorted(name for name in ("multiprocessing", "importlib.metadata", "tifffile", "pillow_heif")
             if name in sys.modules))
sys.exit(status)
"""


def test_one_small_file_imports_only_what_its_job_needs(tmp_path):
    make_image(tmp_path / "a.png", "RGB")
    result = subprocess.run([sys.executable, "-c", ONE_SMALL_JOB, "a.png", "-o", "out", "--scale", "0.5"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


# NumPy reads OPENBLAS_NUM_THREADS once, when it is imported: what matters is
# the value the environment holds at that moment.
BLAS_THREADS_AT_NUMPY_IMPORT = """
import builtins, os, sys
seen = []
real_import = builtins.__import__
def spying(name, *args, **kwargs):
    if name == "numpy" and not seen:
        seen.append(os.environ.get("OPENBLAS_NUM_THREADS"))
    return real_import(name, *args, **kwargs)
builtins.__import__ = spying
if sys.argv[1] == "tool":
    sys.argv = ["vorelkan-resize", "a.png", "-o", "out", "--scale", "0.5"]
    from vorelkan_cli.__main__ import run
    run()
else:
    import vorelkan_cli
    import numpy
print(seen[0])
"""


@pytest.mark.parametrize("how, threads", [("tool", "1"), ("imported", "None")])
def test_blas_threads_are_limited_in_the_tool_process_only(tmp_path, how, threads):
    make_image(tmp_path / "a.png", "RGB")
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    result = subprocess.run([sys.executable, "-c", BLAS_THREADS_AT_NUMPY_IMPORT, how], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [threads]


# More files than workers, so that each worker runs out of jobs while others
# still have results to send: by the time main returns, every one of them
# must have ended, whether it ran out early or late.
WORKERS_LEFT_AFTER_A_RUN = """
import multiprocessing, sys
import vorelkan_cli
status = vorelkan_cli.main(sys.argv[1:])
print(status, len(multiprocessing.active_children()))
"""


def test_every_worker_has_ended_when_a_run_returns(tmp_path):
    for i in range(7):
        make_image(tmp_path / "in" / f"{i}.png", "RGB")
    result = subprocess.run([sys.executable, "-c", WORKERS_LEFT_AFTER_A_RUN, "in", "-o", "out", "--scale", "0.5",
                             "--workers", "3"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "0"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [f"{i}.png" for i in range(7)]

