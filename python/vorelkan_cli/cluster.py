"""Running the jobs on a Dask distributed cluster whose workers share the
file system with this process."""

from __future__ import annotations

import os
from dataclasses import replace
from pathlib import Path
from typing import Any, Callable

from .escaping import shown
from .jobs import Job, Outcome, Settings, leftover_temporary_files, process

# How long to wait for the scheduler to answer.
CONNECT_TIMEOUT = 30


class ClusterUnreachable(Exception):
    """No scheduler answered at the address given."""


def cluster_missing() -> str | None:
    """Why --scheduler cannot be used here, or None if it can."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        return "--scheduler needs dask.distributed: pip install \"dask[distributed]\""
    return None


def run_job(job: Job, settings: Settings) -> Outcome:
    """One file on a worker: every failure, an internal one or an ending
    included, comes back as its Outcome, since a task that raises a
    BaseException leaves the client waiting for ever."""
    try:
        return process(job, settings)
    except BaseException as exc:
        return Outcome(job, "failed", f"resize failed on the cluster: {type(exc).__name__}: {exc}")


def _absolute(job: Job) -> Job:
    # The workers' working folders are not this one: they are sent whole paths.
    return Job(Path(os.path.abspath(job.source)), tuple(Path(os.path.abspath(d)) for d in job.dests))


def _as_given(outcome: Outcome, job: Job) -> Outcome:
    """The outcome of `job`'s whole-path form, with the paths in its message
    and its skipped outputs as the command line gave them."""
    remote = outcome.job
    given_by = dict(zip((remote.source, *remote.dests), (job.source, *job.dests)))
    message = outcome.message
    # Longest first, so that a path is never replaced inside a longer one.
    for absolute in sorted(given_by, key=lambda path: len(str(path)), reverse=True):
        message = message.replace(shown(absolute), shown(given_by[absolute]))
    skipped = tuple(given_by.get(dest, dest) for dest in outcome.skipped)
    return replace(outcome, job=job, message=message, skipped=skipped)


def run_on_cluster(address: str, jobs: list[Job], settings: Settings,
                   on_outcome: Callable[[Outcome], None]) -> None:
    """Resize the jobs on the cluster at `address`, one task a file. A task
    whose worker dies is run again on another (by the scheduler), and one
    that kills its workers again and again is failed; outputs are written
    atomically by the workers as by local ones. Once every task has ended,
    the temporary files that killed workers left beside this run's outputs
    are removed."""
    from distributed import Client, as_completed

    sent = {_absolute(job): job for job in jobs}
    try:
        client = Client(address, timeout=CONNECT_TIMEOUT)  # type: ignore[no-untyped-call]
    except (OSError, ValueError) as exc:
        raise ClusterUnreachable(f"cannot reach the scheduler at {address}: {exc}") from None
    with client:
        futures: dict[Any, Job] = {client.submit(run_job, remote, settings, pure=False): remote
                                   for remote in sent}
        try:
            for future in as_completed(futures):  # type: ignore[no-untyped-call]
                remote = futures[future]
                try:
                    outcome = future.result()
                except Exception as exc:
                    # Such as KilledWorker, after the task's workers died
                    # more times than the scheduler allows.
                    outcome = Outcome(remote, "failed", f"its cluster task failed ({type(exc).__name__}: {exc})")
                on_outcome(_as_given(replace(outcome, job=remote), sent[remote]))
        except BaseException:
            # A task that is running goes on; none is started any more.
            client.cancel(list(futures))  # type: ignore[no-untyped-call]
            raise
    # Every task has ended, so no writer is left whose file this could be.
    for remote in sent:
        for dest in remote.dests:
            for leftover in leftover_temporary_files(dest):
                leftover.unlink(missing_ok=True)
