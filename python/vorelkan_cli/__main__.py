"""The command's own process: `vorelkan-resize`, or python -m vorelkan_cli."""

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

    return main()


if __name__ == "__main__":
    sys.exit(run())
