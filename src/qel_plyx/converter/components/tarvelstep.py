"""One component of a Tarvel pipeline: its Kubeflow component YAML, made on a
worker process of the server's interpreter so that the components of a
pipeline are converted side by side."""

import os
import threading
from concurrent.futures import Future, ThreadPoolExecutor

from qel_plyx.common.workerpool import module_worker_pool
from qel_plyx.converter import kfpworker

_lock = threading.Lock()
_pool = None
_threads = None


def _converters():
    global _pool, _threads
    with _lock:
        if _pool is None:
            size = os.cpu_count() or 1
            _pool = module_worker_pool("qel_plyx.converter._convertchild", size)
            _threads = ThreadPoolExecutor(max_workers=size, thread_name_prefix="qel-plyx-convert")
        return _pool, _threads


def convert_intotarvel_component(component, parameters) -> Future:
    """Starts converting `component` with the pipeline's (converted)
    `parameters`; the pipeline converter takes the YAML text from the
    returned future, which raises what the conversion raised."""
    request = {
        "component": component.dict(),
        "parameters": [p.dict() for p in parameters or []],
        "interpreter": kfpworker.interpreter(),
    }
    pool, threads = _converters()
    return threads.submit(pool.call, request)
