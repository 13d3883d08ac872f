"""The worker processes of the Kubeflow import route (see _importchild) and
the work of one request, which a thread of the route's own executor hands to
them. The body and the reply go through a private temporary folder: writing
and reading a file lets go of the interpreter, where encoding tens of
megabytes into the worker's line protocol would hold it."""

import os
import shutil
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

from qel_plyx.common import workerpool
from qel_plyx.common.workerpool import PoolCall, WorkDropped, WorkerPool

_lock = threading.Lock()
_threads = None


# Imports that run side by side: the import share of the server's worker
# budget (see workerpool.shares).
workerpool.offer("import", workerpool.module_worker(
    "qel_plyx.server.handlers.pipeline_import._importchild"))


def _pool() -> WorkerPool:
    return workerpool.pool("import")


def executor() -> ThreadPoolExecutor:
    """The threads that wait for the workers, one per worker: requests
    beyond them wait in its queue, not in the threads that the server's
    other routes share."""
    global _threads
    with _lock:
        if _threads is None:
            _threads = ThreadPoolExecutor(max_workers=workerpool.share("import"),
                                          thread_name_prefix="qel-plyx-import")
        return _threads


class Import:
    """The work of one import request, queued on the executor at once.
    `future` gives {"status": code, "reply": reply bytes} or {"http_error":
    code, "message": text}, or raises WorkerNotStarted, WorkerEnded,
    TimeLimitExceeded (past `time_limit` seconds of its worker), WorkDropped
    (given up), or WorkerError for a body that the worker could not answer.
    `give_up()` ends the work: queued, it never starts; running, its worker
    is ended and another starts for the next import."""

    def __init__(self, body: bytes, time_limit: float):
        self._body = body
        self._time_limit = time_limit
        self._guard = threading.Lock()
        self._given_up = False
        self._call: "PoolCall | None" = None
        self.future = executor().submit(self._run)

    @property
    def given_up(self) -> bool:
        return self._given_up

    def give_up(self) -> None:
        self.future.cancel()
        with self._guard:
            self._given_up = True
            call = self._call
            self._body = None  # a cancelled request waits in the queue until a thread passes it
        if call is not None:
            call.drop()

    def _run(self) -> dict:
        with self._guard:
            body, self._body = self._body, None
        if body is None:
            raise WorkDropped("the request was given up")
        folder = tempfile.mkdtemp(prefix="qel-plyx-import-")
        try:
            request = {"body": os.path.join(folder, "body"), "reply": os.path.join(folder, "reply")}
            with open(request["body"], "wb") as f:
                f.write(body)
            del body
            with self._guard:
                if self._given_up:
                    raise WorkDropped("the request was given up")
                self._call = _pool().submit(request, time_limit=self._time_limit)
            answer = self._call.result()
            if "status" in answer:
                with open(request["reply"], "rb") as f:
                    answer["reply"] = f.read()
            return answer
        finally:
            shutil.rmtree(folder, ignore_errors=True)
