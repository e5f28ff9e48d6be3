"""The command's own process: `vorelkan-resize`, or python -m vorelkan_cli."""

import atexit
import os
import sys


def run() -> int:
    # NumPy's BLAS starts a thread per CPU that spins for about a second of
    # CPU time when NumPy is imported; the tool does no linear algebra, and
    # its worker processes would compete with those threads. Set only here,
    # before NumPy is imported, and not for a program that imports the
    # package, whose own NumPy may need its threads.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from . import main

    status = main()
    atexit.register(_end_without_teardown, status)
    return status


def _end_without_teardown(status: int) -> None:
    """At the exit of the command's own process (the first exit handler to
    run, being registered last): flush the standard streams and end, without
    tearing down NumPy, Pillow and every other module object by object, which
    every run, even of one tiny file, would otherwise wait for. By then the
    command has written and closed every output and joined every worker, so
    the handlers it skips (multiprocessing's, which ends and joins workers)
    have nothing left to do. A worker still alive (a run stopped by a signal
    in the middle of starting one) or a stream that cannot be flushed is left
    to the ordinary exit, which ends the one and reports the other; so is a
    run on a Dask cluster, whose client library cleans up at its own exit."""
    if "distributed" in sys.modules:
        return
    multiprocessing = sys.modules.get("multiprocessing")
    if multiprocessing is not None and multiprocessing.active_children():
        return
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        return
    os._exit(status)


if __name__ == "__main__":
    sys.exit(run())
