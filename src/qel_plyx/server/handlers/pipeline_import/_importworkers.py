"""The worker processes of the Kubeflow import route (see _importchild) and
the call that hands them one request from a thread of the server's executor.
The body and the reply go through a private temporary folder: writing and
reading a file lets go of the interpreter, where encoding tens of megabytes
into the worker's line protocol would hold it."""

import os
import shutil
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

from qel_plyx.common import workerpool
from qel_plyx.common.workerpool import WorkerPool

_lock = threading.Lock()
_threads = None


class ImportWorkerEnded(RuntimeError):
    """The worker ended (or could not start) while it read a document."""


# Imports that run side by side: the import share of the server's worker
# budget (see workerpool.shares).
workerpool.offer("import", workerpool.module_worker(
    "qel_plyx.server.handlers.pipeline_import._importchild", unavailable=ImportWorkerEnded))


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


def run(body: bytes) -> dict:
    """{"status": code, "reply": reply bytes} or {"http_error": code,
    "message": text}; raises ImportWorkerEnded, or WorkerError for a body
    that the worker could not answer."""
    folder = tempfile.mkdtemp(prefix="qel-plyx-import-")
    try:
        request = {"body": os.path.join(folder, "body"), "reply": os.path.join(folder, "reply")}
        with open(request["body"], "wb") as f:
            f.write(body)
        answer = _pool().call(request)
        if "status" in answer:
            with open(request["reply"], "rb") as f:
                answer["reply"] = f.read()
        return answer
    finally:
        shutil.rmtree(folder, ignore_errors=True)
