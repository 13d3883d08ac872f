"""Pools of long-lived worker processes that answer JSON requests, one line
each, on their standard input and output, and the one budget of processes
that all of the server's pools share.

The server process owns every pool, one per kind of worker. A worker never
owns a pool of its own: when its work needs workers of another kind (an
export converts components, a conversion asks the SDK), it asks the server,
which queues that work on the server's pool of that kind. So the number of
worker processes is the sum of the pools' sizes, whatever the number of
requests, and a worker only ever waits for workers of a kind below its own
(export, then conversion, then SDK): the work it waits for never needs a
worker of its kind, so it cannot wait for itself."""

import json
import os
import queue
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor

from traitlets import Integer
from traitlets.config import Configurable


# The longest line a worker may send (a compiled workflow of thousands of
# components is tens of megabytes); a longer one ends the worker.
MAX_LINE = 512 * 1024 * 1024


class WorkerError(RuntimeError):
    """A request that the worker answered with a failure."""


class WorkerEnded(WorkerError):
    """A worker process ended (or had to be ended) while it worked on a
    request: the request's own worker, or one that worked on a call of it.
    It is the server's failure, not the request's, and the request can be
    made again; `words` says so for the route's reply. Worker answers carry
    it as {"ok": false, "ended": true, ...}, so it keeps its kind across a
    chain of workers."""

    def words(self, work: str) -> str:
        """The reply text for `work` ("export", "import"), the same on every
        route that uses workers."""
        return (f"The {work}'s worker process ended unexpectedly before the {work} was finished. "
                f"The {work} can be asked for again.")


class WorkerNotStarted(WorkerError):
    """A worker process could not start (what its start said is the text).
    Like an ended one, it is the server's failure and not the request's;
    `words` says so for the route's reply."""

    def words(self, work: str) -> str:
        return (f"The {work}'s worker process could not start ({self}). "
                f"The {work} can be asked for again once the server can start processes.")


class TimeLimitExceeded(RuntimeError):
    """A request's work passed its time limit, and its worker was ended."""

    def __init__(self, seconds: float):
        super().__init__(f"the work took more than {seconds:g} seconds")
        self.seconds = seconds


class WorkDropped(RuntimeError):
    """A request that its caller gave up (PoolCall.drop) before it was answered."""


class WorkerUnavailable(RuntimeError):
    """In a worker program: the server could not have a request that the
    program made answered (no worker of that kind could start, or it ended)."""


class Worker:
    """One child process that answers JSON requests, one line each: it first
    says {"ready": true} (or false with an "error"), then answers every
    request with {"ok": true, "result": ...} or {"ok": false, "error": ...}.

    While it works on a request it may ask for work of the kinds in `calls`
    from `pools` (default: the server's), with the line {"call": kind, "id":
    number}, a tab, and the request's JSON text (JSON text holds no raw tab).
    The request goes on as that text, unread, and so does the answer of the
    worker that took it: the caller gets the JSON array [number, answer],
    the answer being that worker's answer line, or {"ok": false, "error":
    ..., "answered": false} when no worker could answer it, with "ended":
    true when that worker ended while it worked (requests are objects, so the
    two never mix). Big requests and answers thus cross the
    server without being decoded and encoded again. Answers that arrive after
    the request's own answer are dropped, and work still queued for it then
    is cancelled."""

    def __init__(self, argv, env=None, unavailable=None, calls=(), pools=None):
        self.argv = argv
        self.calls = frozenset(calls)
        self._pools = pools  # where its calls go: the server's pools unless given
        self.key = None
        self._unavailable = unavailable or WorkerNotStarted
        self._writing = threading.Lock()
        self._serial = 0  # the request in progress; answers to its calls carry it
        # Answers to its calls wait here for the worker's own writer thread:
        # the pool threads that worked them out never wait on its pipe.
        self._outbox: "queue.SimpleQueue" = queue.SimpleQueue()
        self._writer = None
        try:
            self.process = subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True, encoding="utf-8", close_fds=True, env=env)
        except (OSError, ValueError) as err:  # ValueError: a NUL in the program's path or arguments
            raise self._unavailable(err.strerror if isinstance(err, OSError) and err.strerror
                                    else str(err)) from None
        self.last_used = time.monotonic()
        try:
            hello = json.loads(self._readline())
            ready, error = hello.get("ready"), hello.get("error", "no answer")
        except WorkerEnded as err:
            if (self.process.returncode or 0) < 0:
                # Ended by a signal as it started (killed, out of memory):
                # no fault of how it is started, so not told as one.
                raise WorkerEnded(f"the worker process was ended by signal {-self.process.returncode} "
                                  "as it started") from None
            ready, error = False, str(err)  # a worker that could not start
        except (ValueError, AttributeError):
            ready, error = False, "the worker did not say that it is ready"
        if not ready:
            self.close()
            raise self._unavailable(error)

    def _readline(self) -> str:
        """The worker's next whole line. A worker whose output ended, or
        whose line breaks off or passes MAX_LINE, is ended (WorkerEnded):
        what it said is never taken for an answer."""
        line = self.process.stdout.readline(MAX_LINE + 1)
        if line.endswith("\n"):
            return line[:-1]
        if len(line) > MAX_LINE:
            self._kill()
            raise WorkerEnded("the worker sent a line longer than the pool takes")
        # Its output ended: so does the process, and its exit status is
        # what it did (a signal: something ended it), not what killing it
        # now would make it.
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._kill()
        raise WorkerEnded("the worker process ended")

    def _write(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def call(self, request, raw: bool = False):
        """`request`: a JSON-ready value, whose answer's result is returned
        (a failure raises WorkerError); with `raw`, the request's JSON text,
        and the worker's answer line is returned as it came, unread."""
        with self._writing:
            self._serial += 1
            serial = self._serial
            self._write(request if raw else json.dumps(request))
        asked = set()
        try:
            while True:
                line = self._readline()
                head, tab, payload = line.partition("\t")
                if tab:
                    future = self._forward(serial, head, payload)
                    asked.add(future)
                    future.add_done_callback(asked.discard)
                    continue
                if raw:
                    return line
                reply = json.loads(line)
                if not reply.get("ok"):
                    raise (WorkerEnded if reply.get("ended") else WorkerError)(reply.get("error"))
                return reply["result"]
        finally:
            with self._writing:
                self._serial += 1  # what is still on its way belongs to no request now
            for future in list(asked):
                future.cancel()

    def _forward(self, serial: int, head: str, payload: str) -> Future:
        """Queues the call that the line `head` TAB `payload` asks for. A
        call of another form is a broken worker: nothing is queued for it."""
        try:
            head = json.loads(head)
            kind, number = head.get("call"), head.get("id")
        except (ValueError, AttributeError, RecursionError):
            kind = number = None
        if type(number) is not int or not payload.startswith("{"):
            # Only an object is a request: the worker asked would take
            # anything else for an answer, and never answer it.
            self._kill()
            raise WorkerEnded("the worker sent a call of no known form")
        try:
            if kind not in self.calls:
                raise WorkerUnavailable(f"this worker may not ask for {kind!r} workers")
            future = (self._pools or _server_pools).pool(kind).submit(payload, raw=True)
        except Exception as err:  # noqa: BLE001 - told to the worker as the call's answer
            future = Future()
            future.set_exception(err)
        future.add_done_callback(lambda done: self._answer(serial, number, done))
        return future

    def _answer(self, serial: int, number: int, done: Future) -> None:
        if done.cancelled():
            return
        err = done.exception()
        answer = done.result() if err is None else ""
        if not (answer.startswith("{") and answer.endswith("}")):
            err = err or WorkerUnavailable("the worker answered no JSON object")
        if err is None:
            text = f"[{number}, {answer}]"
        else:
            failure = {"ok": False, "error": str(err) or type(err).__name__, "answered": False}
            if isinstance(err, WorkerEnded):
                failure["ended"] = True
            text = json.dumps([number, failure])
        self._outbox.put((serial, text))
        with self._writing:
            if self._writer is None:
                self._writer = threading.Thread(target=self._write_answers, daemon=True,
                                                name="qel-plyx-worker-answers")
                self._writer.start()

    def _write_answers(self) -> None:
        while True:
            item = self._outbox.get()
            if item is None:
                return
            serial, text = item
            with self._writing:
                if serial != self._serial:
                    continue  # its request is over
                try:
                    self._write(text)
                except (OSError, ValueError):
                    return  # the worker ended: its request's own call reports that

    def _kill(self) -> None:
        """Ends a worker whose output cannot be trusted, at once: it is not
        alive when its request hands it back."""
        self.process.kill()
        self.process.wait()

    def alive(self) -> bool:
        return self.process.poll() is None

    def close(self) -> None:
        self._outbox.put(None)  # its writer ends
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def module_worker(module: str, unavailable=None, calls=()):
    """What starts a worker that runs `python -m module` with the server's
    own interpreter and import path, so it loads the same package build;
    `calls`: the kinds of work it may ask the server for."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if isinstance(p, str) and p)
    argv = [sys.executable, "-u", "-m", module]
    return lambda: Worker(argv, env=env, unavailable=unavailable, calls=calls)


class PoolCall(Future):
    """The future of one request on a WorkerPool. `drop()` gives the request
    up: queued, it never starts; running, its worker is ended (the next
    request that needs one starts another). With a `time_limit` (seconds of
    its worker's time, from when a worker takes it), a request still running
    then has its worker ended and fails with TimeLimitExceeded."""

    def __init__(self, time_limit=None):
        super().__init__()
        self.time_limit = time_limit
        self._guard = threading.Lock()
        self._worker = None  # the worker on it, while it works
        self._stopped = None  # why its worker was ended: what the request raises

    def drop(self) -> None:
        if not self.cancel():
            self._stop(WorkDropped("the request was given up"))

    def _stop(self, error: BaseException) -> None:
        with self._guard:
            if self._stopped is None:
                self._stopped = error
            # Under the guard: the worker is not handed back meanwhile, so
            # the process ended is the one that works on this request.
            if self._worker is not None:
                self._worker._kill()

    def _attach(self, worker) -> bool:
        """The worker takes the request; false when it was stopped before."""
        with self._guard:
            if self._stopped is not None:
                return False
            self._worker = worker
            return True

    def _detach(self) -> None:
        with self._guard:
            self._worker = None


class WorkerPool:
    """Up to `size` live workers made by `start`, each used by one request at
    a time; requests beyond them wait in a queue for the next free worker.
    A worker that died is replaced on the next request, one left unused for
    `idle_seconds` is ended (so a burst of work does not keep its processes
    for the rest of the server's life), and one whose `key` is no longer
    what `key()` gives (say, another interpreter was configured) is ended
    and replaced rather than used."""

    def __init__(self, start, size: int, idle_seconds: float = 600.0, key=None):
        self._start = start
        self.size = size
        self.idle_seconds = idle_seconds
        self._key = key or (lambda: None)
        self._idle: "queue.LifoQueue[Worker]" = queue.LifoQueue()
        self._lock = threading.Lock()
        self._started = 0
        self._reaper = None
        self._closed = False
        # One thread per worker: a queued request waits here, not in a thread.
        self._threads = ThreadPoolExecutor(max_workers=size, thread_name_prefix="qel-plyx-pool")

    def submit(self, request, raw: bool = False, time_limit=None) -> PoolCall:
        """Queues `request` for the next free worker; the future gives what
        Worker.call gives or raises what it raised (see PoolCall for
        `time_limit` and for giving the request up)."""
        call = PoolCall(time_limit)
        self._threads.submit(self._run, call, request, raw)
        return call

    def call(self, request):
        return self.submit(request).result()

    def _run(self, call: PoolCall, request, raw: bool) -> None:
        if not call.set_running_or_notify_cancel():
            return  # given up while it waited
        try:
            result = self._work(call, request, raw)
        except BaseException as err:  # noqa: BLE001 - the caller gets it
            call.set_exception(err)
        else:
            call.set_result(result)

    def _work(self, call: PoolCall, request, raw: bool):
        worker = self._checkout()
        if not call._attach(worker):  # given up while a worker was found for it
            self._checkin(worker)
            raise call._stopped
        limit = None
        try:
            if call.time_limit is not None:
                limit = threading.Timer(call.time_limit, call._stop,
                                        (TimeLimitExceeded(call.time_limit),))
                limit.daemon = True
                limit.start()
            return worker.call(request, raw)
        except BaseException as err:
            if call._stopped is not None and not worker.alive():
                raise call._stopped from None  # ended on purpose: say why
            if not isinstance(err, WorkerError):
                worker.close()  # a broken pipe or a half answer: not reused
            raise
        finally:
            if limit is not None:
                limit.cancel()
            call._detach()
            self._checkin(worker)

    def _checkout(self) -> Worker:
        while True:
            with self._lock:
                try:
                    worker = self._idle.get_nowait()  # the last one used: LIFO
                except queue.Empty:
                    worker = None
                    start = self._started < self.size
                    if start:
                        self._started += 1
            if worker is None:
                if not start:
                    # One thread per worker: a worker being closed or handed
                    # back is free in a moment.
                    time.sleep(0.01)
                    continue
                try:
                    return self._start()
                except BaseException:
                    with self._lock:
                        self._started -= 1
                    raise
            if worker.alive() and worker.key == self._key():
                return worker
            worker.close()  # ended while idle, or of another key: make room for a new one
            with self._lock:
                self._started -= 1

    def _checkin(self, worker: Worker) -> None:
        with self._lock:
            keep = worker.alive() and not self._closed
            if keep:
                worker.last_used = time.monotonic()
                self._idle.put(worker)
                if self._reaper is None:
                    self._reaper = threading.Thread(target=self._reap, daemon=True,
                                                    name="qel-plyx-worker-reaper")
                    self._reaper.start()
            else:
                self._started -= 1
        if not keep:
            worker.close()

    def _reap(self) -> None:
        while not self._closed:
            time.sleep(max(self.idle_seconds / 4, 0.05))
            with self._lock:
                held = self._take_idle()
                now = time.monotonic()
                ended = [w for w in held if now - w.last_used >= self.idle_seconds or not w.alive()]
                for worker in held:  # oldest first, so the LIFO order stays
                    if worker not in ended:
                        self._idle.put(worker)
                self._started -= len(ended)
            for worker in ended:
                worker.close()

    def _take_idle(self) -> list:
        """The idle workers, oldest first, out of the queue (under the lock)."""
        held = []
        while not self._idle.empty():
            held.append(self._idle.get())
        held.reverse()
        return held

    def close(self) -> None:
        """Ends the idle workers now and each busy one when its request is
        answered; requests already queued are still answered."""
        with self._lock:
            self._closed = True
            idle = self._take_idle()
            self._started -= len(idle)
        for worker in idle:
            worker.close()
        self._threads.shutdown(wait=False)


# -- the server's budget of worker processes -----------------------------

def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# The kinds of workers that share the budget, from the top of the waiting
# order: an export waits for conversions and the SDK, a conversion for the
# SDK; the SDK and the Kubeflow import wait for nothing.
KINDS = ("export", "convert", "kfp", "import")


class QelPlyxWorkerConfiguration(Configurable):
    max_processes = Integer(
        3 * cores() + 2,
        min=len(KINDS),
        config=True,
        help="Worker processes that the server may run at once, all kinds together: pipeline "
             "exports, Tarvel component conversions, Kubeflow Pipelines SDK workers and Kubeflow "
             "imports. Work beyond them waits for a free worker. Notebook kernels are not counted.",
    )


def shares(budget: int) -> dict:
    """How many workers of each kind the budget allows: two imports (each
    holds about ten times the document it reads), one if the budget is
    small; the rest in thirds, a remainder to conversions and then the SDK,
    which do the CPU work of a Tarvel export."""
    imports = 2 if budget >= 8 else 1
    third, extra = divmod(budget - imports, 3)
    return {"export": third, "convert": third + (extra > 0), "kfp": third + (extra > 1),
            "import": imports}


class Pools:
    """Pools of workers of several kinds that share one budget: each kind
    has its share (`sizes`), and a pool is made on first use."""

    def __init__(self, sizes: dict):
        self._lock = threading.Lock()
        self._sizes = dict(sizes)
        self._offers = {}  # kind -> (start, key)
        self._pools = {}  # kind -> WorkerPool

    def offer(self, kind: str, start, key=None) -> None:
        """Says how workers of `kind` start; `key`: see WorkerPool."""
        with self._lock:
            self._offers[kind] = (start, key)

    def size(self, kind: str) -> int:
        with self._lock:
            return self._sizes[kind]

    def pool(self, kind: str) -> WorkerPool:
        with self._lock:
            found = self._pools.get(kind)
            if found is None:
                if kind not in self._offers:
                    raise WorkerUnavailable(f"there are no {kind!r} workers")
                start, key = self._offers[kind]
                found = self._pools[kind] = WorkerPool(start, self._sizes[kind], key=key)
            return found

    def resize(self, sizes: dict) -> None:
        """New shares; pools made under the old ones end as their work is
        done, and the next use makes them anew."""
        with self._lock:
            if sizes == self._sizes:
                return
            self._sizes = dict(sizes)
            old = list(self._pools.values())
            self._pools.clear()
        for retired in old:
            retired.close()


# The server's pools: every export, conversion, SDK and import worker.
_server_pools = Pools(shares(QelPlyxWorkerConfiguration().max_processes))
_server = None  # in a worker program: its way to the server's pools


def configure(config) -> None:
    """Takes the server's configuration (QelPlyxWorkerConfiguration)."""
    _server_pools.resize(shares(QelPlyxWorkerConfiguration(config=config).max_processes))


def share(kind: str) -> int:
    return _server_pools.size(kind)


def offer(kind: str, start, key=None) -> None:
    """Says how the server starts workers of `kind` (one of KINDS)."""
    _server_pools.offer(kind, start, key)


def pool(kind: str):
    """The server's pool of workers of `kind`, made on first use with the
    kind's share of the budget; in a worker program, the same pool reached
    through the server (submit and call as on a WorkerPool)."""
    if _server is not None:
        return _ServerPool(_server, kind)
    return _server_pools.pool(kind)


# -- the worker program's side ----------------------------------------------

class _Server:
    """A worker program's channel to the server: its answers and its calls
    go out on it, the answers to its calls come back through `settle`. The
    reading side never waits for the writing side, so answers keep coming
    in while the program writes."""

    def __init__(self, channel):
        self._channel = channel
        self._writing = threading.Lock()
        self._lock = threading.Lock()  # the calls waiting for an answer
        self._waiting = {}
        self._numbers = 0
        self._ended = False

    def write(self, text: str) -> None:
        with self._writing:
            self._channel.write(text + "\n")
            self._channel.flush()

    def send(self, **message) -> None:
        self.write(json.dumps(message))

    def submit(self, kind: str, request) -> Future:
        text = json.dumps(request)  # a request that is no JSON fails here, unsent
        future = Future()
        with self._lock:
            if self._ended:
                future.set_exception(WorkerUnavailable("the server ended"))
                return future
            self._numbers += 1
            number = self._numbers
            self._waiting[number] = future
        try:
            self.write(json.dumps({"call": kind, "id": number}) + "\t" + text)
        except (OSError, ValueError):
            self.end()
        return future

    def answered(self, line: str) -> None:
        """Settles the call that the answer line "[number, answer]" is for;
        an answer that cannot be read fails its call."""
        try:
            number, answer = json.loads(line)
            if type(number) is not int or not isinstance(answer, dict):
                raise ValueError("no [number, object] pair")
        except Exception as err:  # noqa: BLE001 - the call gets it
            found = re.match(r"\[(\d+), ", line)
            if found:
                self.settle(int(found.group(1)), {"ok": False, "answered": False,
                                                  "error": f"the answer could not be read: {err}"})
            return
        self.settle(number, answer)

    def settle(self, number, answer) -> None:
        with self._lock:
            future = self._waiting.pop(number, None)
        if future is None:
            return
        if answer.get("ok"):
            future.set_result(answer.get("result"))
        elif answer.get("ended"):
            future.set_exception(WorkerEnded(answer.get("error")))
        elif answer.get("answered", True):
            future.set_exception(WorkerError(answer.get("error")))
        else:
            future.set_exception(WorkerUnavailable(answer.get("error")))

    def end(self) -> None:
        with self._lock:
            self._ended = True
            waiting, self._waiting = list(self._waiting.values()), {}
        for future in waiting:
            if not future.done():
                future.set_exception(WorkerUnavailable("the server ended"))


class _ServerPool:
    def __init__(self, server: _Server, kind: str):
        self._server = server
        self._kind = kind

    def submit(self, request) -> Future:
        return self._server.submit(self._kind, request)

    def call(self, request):
        return self.submit(request).result()


def serve(setup) -> None:
    """The loop of a worker program: `setup()` imports what the worker needs
    and returns the function that answers one request; its failure is told as
    the worker's "not ready". Anything the work prints goes to standard
    error: standard output carries the answers and the calls."""
    global _server

    channel = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    server = _server = _Server(channel)
    requests: "queue.Queue" = queue.Queue()

    def read() -> None:
        # Requests are objects, answers to this program's calls are arrays
        # "[number, answer]": each line gets exactly one of the two roads.
        try:
            for line in sys.stdin:
                if line.startswith("["):
                    server.answered(line)
                    continue
                try:
                    message = json.loads(line)
                except Exception as err:  # noqa: BLE001 - a request that is answered with its error
                    message = err
                requests.put(message)
        finally:
            server.end()
            requests.put(None)

    try:
        handle = setup()
    except Exception as err:  # noqa: BLE001 - told to the server
        server.send(ready=False, error=f"{type(err).__name__}: {err}")
        return
    server.send(ready=True)
    threading.Thread(target=read, daemon=True, name="qel-plyx-server-reader").start()
    while True:
        request = requests.get()
        if request is None:
            return
        try:
            if isinstance(request, Exception):
                raise request
            reply = json.dumps({"ok": True, "result": handle(request)})
        except Exception as err:  # noqa: BLE001 - every failure is an answer
            failure = {"ok": False, "error": str(err) or type(err).__name__}
            if isinstance(err, WorkerEnded):
                failure["ended"] = True  # a worker it asked ended: no fault of the request
            reply = json.dumps(failure)
        try:
            server.write(reply)
        except (OSError, ValueError):
            return  # the server is gone
