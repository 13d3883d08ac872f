"""Pools of long-lived worker processes that answer JSON requests, one line
each, on their standard input and output."""

import json
import os
import queue
import subprocess
import sys
import threading
import time


class WorkerError(RuntimeError):
    """A request that the worker answered with a failure."""


class Worker:
    """One child process that answers JSON requests, one line each: it first
    says {"ready": true} (or false with an "error"), then answers every
    request with {"ok": true, "result": ...} or {"ok": false, "error": ...}."""

    def __init__(self, argv, env=None, unavailable=None):
        self.argv = argv
        self._unavailable = unavailable or (lambda why: WorkerError(why))
        try:
            self.process = subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True, encoding="utf-8", close_fds=True, env=env)
        except OSError as err:
            raise self._unavailable(err.strerror or str(err)) from None
        self.last_used = time.monotonic()
        hello = self._read()
        if not hello.get("ready"):
            self.close()
            raise self._unavailable(hello.get("error", "no answer"))

    def _read(self) -> dict:
        line = self.process.stdout.readline()
        if not line:
            raise self._unavailable("the worker process ended")
        return json.loads(line)

    def call(self, request):
        """`request`: a JSON-ready value."""
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        reply = self._read()
        if not reply.get("ok"):
            raise WorkerError(reply.get("error"))
        return reply["result"]

    def alive(self) -> bool:
        return self.process.poll() is None

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()



def module_worker_pool(module: str, size: int, unavailable=None) -> "WorkerPool":
    """A pool of workers that run `python -m module` with the server's own
    interpreter and import path, so they load the same package build."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if isinstance(p, str) and p)
    argv = [sys.executable, "-u", "-m", module]
    return WorkerPool(lambda: Worker(argv, env=env, unavailable=unavailable), size)


class WorkerPool:
    """Up to `size` live workers made by `start`, each used by one caller at
    a time; a worker that died is replaced on the next call, and one left
    unused for `idle_seconds` is ended, so a burst of work does not keep its
    processes for the rest of the server's life."""

    def __init__(self, start, size: int, idle_seconds: float = 600.0):
        self._start = start
        self.size = size
        self.idle_seconds = idle_seconds
        self._idle: "queue.LifoQueue[Worker]" = queue.LifoQueue()
        self._lock = threading.Lock()
        self._started = 0
        self._reaper = None

    def call(self, request: dict):
        worker = self._checkout()
        try:
            return worker.call(request)
        except WorkerError:
            raise
        except BaseException:
            worker.close()  # a broken pipe or a half answer: not reused
            raise
        finally:
            self._checkin(worker)

    def _checkout(self) -> Worker:
        while True:
            with self._lock:
                start = self._idle.empty() and self._started < self.size
                if start:
                    self._started += 1
            if start:
                try:
                    return self._start()
                except BaseException:
                    with self._lock:
                        self._started -= 1
                    raise
            worker = self._idle.get()
            if worker.alive():
                return worker
            with self._lock:  # ended while idle: make room for a new one
                self._started -= 1

    def _checkin(self, worker: Worker) -> None:
        if worker.alive():
            worker.last_used = time.monotonic()
            self._idle.put(worker)
            with self._lock:
                if self._reaper is None:
                    self._reaper = threading.Thread(target=self._reap, daemon=True,
                                                    name="qel-plyx-worker-reaper")
                    self._reaper.start()
        else:
            with self._lock:
                self._started -= 1

    def _reap(self) -> None:
        while True:
            time.sleep(max(self.idle_seconds / 4, 0.05))
            held = []
            while not self._idle.empty():
                held.append(self._idle.get())
            now = time.monotonic()
            for worker in reversed(held):  # oldest first, so the LIFO order stays
                if now - worker.last_used < self.idle_seconds and worker.alive():
                    self._idle.put(worker)
                    continue
                worker.close()
                with self._lock:
                    self._started -= 1

    def close(self) -> None:
        while not self._idle.empty():
            self._idle.get().close()


def serve(setup) -> None:
    """The loop of a worker program: `setup()` imports what the worker needs
    and returns the function that answers one request; its failure is told as
    the worker's "not ready". Anything the work prints goes to standard
    error: standard output carries the answers."""
    import os
    import sys

    channel = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def answer(**reply):
        channel.write(json.dumps(reply) + "\n")
        channel.flush()

    try:
        handle = setup()
    except Exception as err:  # noqa: BLE001 - told to the server
        answer(ready=False, error=f"{type(err).__name__}: {err}")
        return
    answer(ready=True)
    for line in sys.stdin:
        try:
            answer(ok=True, result=handle(json.loads(line)))
        except Exception as err:  # noqa: BLE001 - every failure is an answer
            answer(ok=False, error=str(err) or type(err).__name__)
