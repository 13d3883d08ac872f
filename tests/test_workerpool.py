"""Worker pools: real child processes that answer JSON lines."""

import os
import sys
import time
from contextlib import contextmanager

import pytest

from qel_plyx.common.workerpool import Pools, Worker, WorkerEnded, WorkerError, WorkerPool

# The test programs import this package as the tests do.
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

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


def pool(size=2, idle_seconds=600.0, program=PROGRAM):
    return WorkerPool(lambda: Worker([sys.executable, "-u", "-c", program], env=ENV), size,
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


class CannotStart(RuntimeError):
    pass


@pytest.mark.parametrize("program, error, words", [
    # what its start does wrong: the pool's own way to say it
    ("import sys; sys.exit(3)", CannotStart, "the worker process ended"),
    ("print('{\"ready\": false, \"error\": \"no SDK\"}', flush=True)", CannotStart, "no SDK"),
    # something ended it as it started: a worker that ended, no fault of its start
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", WorkerEnded, "ended by signal 9 as it started"),
], ids=["exits", "not ready", "killed"])
def test_a_worker_that_does_not_start_is_reported_by_why(program, error, words):
    broken = WorkerPool(lambda: Worker([sys.executable, "-c", program], unavailable=CannotStart), 1)
    with pytest.raises(error, match=words):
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


# A worker program that either doubles a number (after a pause) or asks the
# pool of another kind for many doublings and adds their answers up.
NESTED = (
    "import time\n"
    "from qel_plyx.common import workerpool\n"
    "def setup():\n"
    "    def handle(request):\n"
    "        if 'double' in request:\n"
    "            time.sleep(request.get('pause', 0))\n"
    "            return request['double'] * 2\n"
    "        asked = [workerpool.pool(request['kind']).submit(r) for r in request['fan']]\n"
    "        return sum(f.result() for f in asked) if request.get('wait', True) else None\n"
    "    return handle\n"
    "workerpool.serve(setup)\n"
)


@contextmanager
def nested_pools(sizes, calls, programs=None):
    """Pools of the kinds in `sizes`, running NESTED unless `programs` names
    another program for a kind (its worker gets the kind as its argument);
    `calls`: the kinds that a kind's workers may ask for. Every pool is
    closed when the block ends."""
    programs = programs or {}
    pools = Pools(sizes)
    for kind in sizes:
        pools.offer(kind, lambda kind=kind: Worker(
            [sys.executable, "-u", "-c", programs.get(kind, NESTED), kind], env=ENV,
            calls=calls.get(kind, ()), pools=pools))
    try:
        yield pools
    finally:
        for kind in sizes:
            pools.pool(kind).close()


def test_work_asked_by_workers_queues_on_the_shared_pool_within_its_size():
    from concurrent.futures import wait

    from proctree import TreeSampler

    # Many more requests than workers, each fanning out more work than the
    # inner pool has workers: all of it waits for a worker, none starts one.
    requests = [{"kind": "inner", "fan": [{"double": n, "pause": 0.01} for n in range(12)]}
                for _ in range(6)]
    with nested_pools({"outer": 2, "inner": 3}, {"outer": ("inner",)}) as pools:
        with TreeSampler(os.getpid(), every=0.02) as sampler:
            futures = [pools.pool("outer").submit(r) for r in requests]
            wait(futures, timeout=60)
        assert [f.result() for f in futures] == [132] * 6
        kinds = [c.split()[-1] for c in sampler.seen.values() if "workerpool.serve(setup)" in c]
        assert 1 <= kinds.count("outer") <= 2 and 1 <= kinds.count("inner") <= 3


def test_a_worker_may_ask_only_for_the_kinds_below_it():
    with nested_pools({"outer": 1, "inner": 1}, {"outer": ("inner",)}) as pools:
        with pytest.raises(WorkerError, match="may not ask for 'outer' workers"):
            pools.pool("outer").call({"kind": "outer", "fan": [{"double": 1}]})
        with pytest.raises(WorkerError, match="may not ask for 'inner' workers"):
            pools.pool("inner").call({"kind": "inner", "fan": [{"double": 1}]})
        assert pools.pool("outer").call({"kind": "inner", "fan": [{"double": 4}]}) == 8


def test_work_still_queued_when_its_request_ends_is_dropped():
    with nested_pools({"outer": 1, "inner": 1}, {"outer": ("inner",)}) as pools:
        # 40 pauses of 0.25 s asked for, not waited for: the request ends at
        # once and its queued work is cancelled rather than run for 10 s.
        slow = [{"double": n, "pause": 0.25} for n in range(40)]
        assert pools.pool("outer").call({"kind": "inner", "fan": slow, "wait": False}) is None
        start = time.monotonic()
        # The next request of the same worker gets its own answers only.
        assert pools.pool("outer").call({"kind": "inner", "fan": [{"double": 5}, {"double": 6}]}) == 22
        assert time.monotonic() - start < 5


# A worker that says it is ready, then answers its first request with the
# text of argv[1] as it stands (no newline added) and ends.
SAYS = (
    "import json, sys\n"
    "print(json.dumps({'ready': True}), flush=True)\n"
    "sys.stdin.readline()\n"
    "sys.stdout.write(sys.argv[1]); sys.stdout.flush()\n"
)

# A doubling worker whose first answer is a line that is no JSON, though it
# looks like an object.
GARBLES_ONCE = (
    "import json, sys\n"
    "print(json.dumps({'ready': True}), flush=True)\n"
    "for n, line in enumerate(sys.stdin):\n"
    "    double = json.loads(line)['double'] * 2\n"
    "    print(json.dumps({'ok': True, 'result': double}) if n else '{\"ok\": tr}', flush=True)\n"
)


@pytest.mark.parametrize("said, error", [
    ('{"ok": true, "result": "cut off', "the worker process ended"),
    ('{"call": "inner", "id": 1}\t[7, {"ok": true}]\n', "the worker sent a call of no known form"),
    ('{"call": "inner", "id": "x"}\t{"double": 1}\n', "the worker sent a call of no known form"),
], ids=["answer broken off", "call that is an answer", "call without a number"])
def test_a_worker_whose_output_cannot_be_trusted_is_ended(said, error):
    worker = Worker([sys.executable, "-u", "-c", SAYS, said], calls=("inner",))
    with pytest.raises(WorkerError, match=error):
        worker.call(1)
    assert not worker.alive()  # never handed back to a pool


def test_an_answer_a_worker_cannot_read_fails_its_call_alone():
    # The outer worker's call whose answer it cannot read fails; its next
    # request, whose inner answer is sound, gets exactly its own answer.
    with nested_pools({"outer": 1, "inner": 1}, {"outer": ("inner",)},
                      programs={"inner": GARBLES_ONCE}) as pools:
        with pytest.raises(WorkerError, match="the answer could not be read"):
            pools.pool("outer").call({"kind": "inner", "fan": [{"double": 1}]})
        assert pools.pool("outer").call({"kind": "inner", "fan": [{"double": 4}]}) == 8


# A worker that notes each request's "mark" in a file as it starts on it,
# then pauses and doubles.
MARKS = (
    "import time\n"
    "from qel_plyx.common.workerpool import serve\n"
    "def setup():\n"
    "    def handle(request):\n"
    "        open(request['mark'], 'w').close()\n"
    "        time.sleep(request.get('pause', 0))\n"
    "        return request['double'] * 2\n"
    "    return handle\n"
    "serve(setup)\n"
)


def until(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "not within the time"
        time.sleep(0.01)


def pids(workers):
    return [w.process.pid for w in workers._idle.queue]


def test_a_request_given_up_never_starts_when_queued_and_ends_its_worker_when_running(tmp_path):
    from qel_plyx.common.workerpool import WorkDropped

    workers = pool(size=1, program=MARKS)
    try:
        assert workers.call({"double": 1, "mark": str(tmp_path / "warm")}) == 2
        [first_pid] = pids(workers)
        running = workers.submit({"double": 2, "pause": 60, "mark": str(tmp_path / "running")})
        queued = workers.submit({"double": 3, "mark": str(tmp_path / "queued")})
        until((tmp_path / "running").exists)
        queued.drop()
        running.drop()
        with pytest.raises(WorkDropped):
            running.result(timeout=10)
        assert queued.cancelled()
        # The next request gets a new worker, and the queued one never ran.
        assert workers.call({"double": 4, "mark": str(tmp_path / "next")}) == 8
        assert pids(workers) != [first_pid]
        assert not (tmp_path / "queued").exists()
    finally:
        workers.close()


def test_work_past_its_time_limit_ends_its_worker_and_work_within_it_keeps_it(tmp_path):
    from qel_plyx.common.workerpool import TimeLimitExceeded

    workers = pool(size=1, program=MARKS)
    try:
        quick = workers.submit({"double": 1, "mark": str(tmp_path / "a")}, time_limit=0.5)
        assert quick.result(timeout=30) == 2
        [kept] = pids(workers)
        time.sleep(1)  # past the limit of the request that was answered
        assert pids(workers) == [kept] and workers.call({"double": 2, "mark": str(tmp_path / "b")}) == 4

        started = time.monotonic()
        slow = workers.submit({"double": 3, "pause": 60, "mark": str(tmp_path / "c")}, time_limit=0.5)
        with pytest.raises(TimeLimitExceeded, match="more than 0.5 seconds") as stopped:
            slow.result(timeout=30)
        assert stopped.value.seconds == 0.5 and time.monotonic() - started < 20
        assert workers.call({"double": 5, "mark": str(tmp_path / "d")}) == 10
        assert pids(workers) != [kept]
    finally:
        workers.close()


@pytest.mark.parametrize("killed", ["outer", "inner"])
def test_a_worker_killed_mid_request_is_told_as_ended_through_the_chain(killed):
    # Killed itself or while its work's call ran in a worker of another
    # kind: the request fails as a worker that ended, not as a refusal.
    import signal

    from proctree import below, command

    def kinds():
        return {pid: command(pid).split()[-1] for pid in below(os.getpid())
                if "workerpool.serve(setup)" in command(pid)}

    with nested_pools({"outer": 1, "inner": 1}, {"outer": ("inner",)}) as pools:
        # (A killed outer worker's call runs on to its end: a short one.)
        asked = pools.pool("outer").submit({"kind": "inner", "fan": [{"double": 1, "pause": 3}]})
        # The inner worker starts only once the outer one asks for it.
        until(lambda: "inner" in kinds().values())
        for pid, kind in kinds().items():
            if kind == killed:
                os.kill(pid, signal.SIGKILL)
        with pytest.raises(WorkerEnded) as ended:
            asked.result(timeout=30)
        assert ended.value.words("export") == (
            "The export's worker process ended unexpectedly before the export was finished. "
            "The export can be asked for again.")
        assert pools.pool("outer").call({"kind": "inner", "fan": [{"double": 4}]}) == 8
