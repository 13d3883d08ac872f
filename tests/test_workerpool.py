"""Worker pools: real child processes that answer JSON lines."""

import sys
import time

import pytest

from qel_plyx.common.workerpool import Worker, WorkerError, WorkerPool

# A worker program of the serving loop: doubles numbers, refuses anything else.
PROGRAM = (
    "from qel_plyx.common.workerpool import serve\n"
    "def setup():\n"
    "    def handle(request):\n"
    "        if not isinstance(request, int):\n"
    "            raise ValueError('numbers only')\n"
    "        return request * 2\n"
    "    return handle\n"
    "serve(setup)\n"
)


def pool(size=2, idle_seconds=600.0):
    import os

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return WorkerPool(lambda: Worker([sys.executable, "-u", "-c", PROGRAM], env=env), size,
                      idle_seconds)


def test_answers_failures_and_replacement():
    workers = pool()
    try:
        assert workers.call(21) == 42
        with pytest.raises(WorkerError, match="numbers only"):
            workers.call("x")
        [worker] = list(workers._idle.queue)  # a refused request keeps its worker
        worker.process.kill()
        worker.process.wait()
        assert workers.call(2) == 4
        assert [w.process.pid for w in workers._idle.queue] != [worker.process.pid]
    finally:
        workers.close()


def test_a_worker_that_cannot_start_is_reported():
    broken = WorkerPool(lambda: Worker([sys.executable, "-c", "import sys; sys.exit(3)"]), 1)
    with pytest.raises(WorkerError, match="ended"):
        broken.call(1)
    assert broken._started == 0


def test_idle_workers_are_ended():
    workers = pool(idle_seconds=0.2)
    assert workers.call(1) == 2
    [worker] = list(workers._idle.queue)
    for _ in range(100):
        if not worker.alive():
            break
        time.sleep(0.05)
    assert not worker.alive() and workers._started == 0 and workers._idle.empty()
    assert workers.call(3) == 6  # and a new one starts when needed
    workers.close()
