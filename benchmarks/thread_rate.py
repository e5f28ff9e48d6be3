"""Calls per second of threads that start together, one per input."""
from __future__ import annotations

import threading
import time
from typing import Any, Callable, Sequence


def calls_per_second(call: Callable[[Any], object], inputs: Sequence[Any], calls: int) -> float:
    """Runs one thread per input, each calling call(input) `calls` times, and
    returns the calls made per second from the moment all were released."""
    barrier = threading.Barrier(len(inputs) + 1)

    def work(item: Any) -> None:
        barrier.wait()
        for _ in range(calls):
            call(item)

    workers = [threading.Thread(target=work, args=(item,)) for item in inputs]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return len(inputs) * calls / (time.perf_counter() - start)
