"""How many worker processes a run starts by default.

As many as the CPUs this process may run on (its affinity, which `taskset`
and container runtimes narrow), and no more than a container's CPU quota
(the cgroup's cpu.max, or cpu.cfs_quota_us under cgroup v1) lets run at
once: `os.cpu_count()` counts every CPU of the machine, and a worker past
the quota only waits for its turn while holding an image in memory.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

CGROUP_ROOT = Path("/sys/fs/cgroup")
PROC_CGROUP = Path("/proc/self/cgroup")


def default_workers() -> int:
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    quota = cpu_quota()
    if quota is not None:
        # A quota of 2.5 CPUs is used in full by 3 workers.
        cpus = min(cpus, math.ceil(quota))
    return max(1, cpus)


def cpu_quota(root: Path = CGROUP_ROOT, proc_cgroup: Path = PROC_CGROUP) -> float | None:
    """The CPUs' worth of time this process's cgroup and every cgroup above
    it allow (the least of them), or None without a quota."""
    try:
        lines = proc_cgroup.read_text().splitlines()
    except OSError:
        return None
    found: list[float] = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, where = parts
        if controllers == "":  # cgroup v2: one tree
            for folder in _up_from(root, where):
                found += _v2_quota(folder / "cpu.max")
        elif "cpu" in controllers.split(","):  # cgroup v1: the cpu controller's tree
            base = next((root / name for name in (controllers, "cpu", "cpu,cpuacct") if (root / name).is_dir()),
                        None)
            if base is not None:
                for folder in _up_from(base, where):
                    found += _v1_quota(folder)
    return min(found) if found else None


def _up_from(base: Path, where: str) -> list[Path]:
    """`base`/`where` and each folder above it up to `base`."""
    parts = [part for part in where.strip("/").split("/") if part and part != ".."]
    return [base.joinpath(*parts[:length]) for length in range(len(parts), -1, -1)]


def _v2_quota(path: Path) -> list[float]:
    try:
        fields = path.read_text().split()
    except OSError:
        return []
    if len(fields) != 2 or fields[0] == "max":
        return []
    try:
        quota, period = int(fields[0]), int(fields[1])
    except ValueError:
        return []
    return [quota / period] if quota > 0 and period > 0 else []


def _v1_quota(folder: Path) -> list[float]:
    try:
        quota = int((folder / "cpu.cfs_quota_us").read_text())
        period = int((folder / "cpu.cfs_period_us").read_text())
    except (OSError, ValueError):
        return []
    return [quota / period] if quota > 0 and period > 0 else []
