"""The README's Dask example on a dask.distributed cluster of worker processes.

The cluster listens on the loopback interface only, has no dashboard, and is
started and stopped here. The calls release the interpreter lock, so threads
are what the README recommends; worker processes are what a distributed
cluster has, and what must cope with results and failures crossing a process
boundary.
"""
import importlib

import numpy as np
import pytest

import vorelkan
from conftest import failure_of

distributed = pytest.importorskip("dask.distributed")
da = pytest.importorskip("dask.array")
cloudpickle = pytest.importorskip("cloudpickle")

pytestmark = pytest.mark.slow  # a few seconds to start the worker processes

TIMEOUT = 60


@pytest.fixture(scope="module")
def client(dask_cluster, sent_by_value):
    with distributed.Client(dask_cluster, timeout=TIMEOUT) as connection:
        connection.wait_for_workers(2, timeout=TIMEOUT)
        addresses = list(connection.scheduler_info()["workers"]) + [dask_cluster.scheduler_address]
        assert len(addresses) == 3
        assert all(a.startswith("tcp://127.0.0.1:") for a in addresses), addresses
        yield connection


def shrink(block):
    # As in the README.
    return np.stack([vorelkan.dpid_resize(frame, 27, 48, 0.5) for frame in block])


def rgba_into_cubic():
    return vorelkan.cubic_resize(np.zeros((6, 6, 4), np.float32), 3, 3)


def test_map_blocks_on_worker_processes_gives_the_same_bits(client):
    frames = da.random.default_rng(5).random((8, 108, 192, 3), chunks=(2, -1, -1, -1)).astype(np.float32)
    small = frames.map_blocks(shrink, chunks=(2, 27, 48, 3), dtype=np.float32)
    remote = client.compute(small).result(timeout=TIMEOUT)
    local = shrink(frames.compute(scheduler="sync"))
    assert remote.shape == (8, 27, 48, 3) and remote.dtype == np.float32
    np.testing.assert_array_equal(remote.view(np.uint32), local.view(np.uint32))


def test_a_failure_wrapped_by_the_task_reaches_compute(client):
    # What the README recommends: the client's result(), gather() and
    # compute() wait on for ever on a task that raised a BaseException, so
    # the task turns an InternalFailure into an ordinary exception.
    def task(_):
        try:
            return rgba_into_cubic()
        except BaseException as exc:
            if type(exc).__name__ != "InternalFailure":
                raise
            raise RuntimeError(f"vorelkan: {exc}") from None

    message = str(failure_of(rgba_into_cubic))
    with pytest.raises(RuntimeError) as info:
        client.submit(task, 0, pure=False).result(timeout=TIMEOUT)
    assert str(info.value) == f"vorelkan: {message}"
    assert client.submit(lambda: 42, pure=False).result(timeout=TIMEOUT) == 42  # workers live on


def test_an_internal_failure_reaches_the_client_as_itself(client):
    try:
        runtime = importlib.import_module("vorelkan_runtime")
    except ImportError as exc:
        pytest.skip(f"vorelkan_runtime cannot be imported ({exc}), so InternalFailure "
                    "cannot be unpickled as the same type in another process")
    message = str(failure_of(rgba_into_cubic))
    future = client.submit(rgba_into_cubic, pure=False)
    distributed.wait(future, timeout=TIMEOUT)
    assert future.status == "error"
    error = future.exception(timeout=TIMEOUT)
    assert type(error) is runtime.InternalFailure
    assert str(error) == message
