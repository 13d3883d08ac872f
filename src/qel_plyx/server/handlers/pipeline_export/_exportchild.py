"""Worker program of the server's own interpreter that runs export hooks, so
that rendering, formatting and converting a pipeline never hold the server's
interpreter while it should answer other requests; the Tarvel hook's
component conversions and its compilation go to the server's conversion and
SDK workers. Requests and answers are JSON lines (see
qel_plyx.common.workerpool):

    {"handler": "module:Class", "kernel_id", "cell_id", "ipynb_name",
     "entry": Base64 of the pickled registry entry or null,
     "root_dir": the contents root}
        -> {"pair": [text, type]} or {"status": code, "message": text}
"""

import base64
import importlib
import pickle
from types import SimpleNamespace

from qel_plyx.common.workerpool import WorkerEnded, serve
from qel_plyx.server.handlers.pipeline_export.intakebase import failure_words


def _run(request, dag_cabinet):
    module, name = request["handler"].split(":")
    handler = getattr(importlib.import_module(module), name)
    kernel_id = request["kernel_id"]
    dag_cabinet.clear()
    if request["entry"] is not None:
        dag_cabinet[kernel_id] = pickle.loads(base64.b64decode(request["entry"]))
    # The handler without a request: what its hooks read of the server is
    # the contents root.
    offline = type(name, (handler,), {
        "contents_manager": SimpleNamespace(root_dir=request["root_dir"])})
    this = offline.__new__(offline)
    try:
        contents, kind = handler._get_pipeline(this, kernel_id, request["cell_id"],
                                               request["ipynb_name"])
    except KeyError as err:
        if err.args == (kernel_id,):
            return {"status": 400, "message": f"Cannot get dag data in {kernel_id}."}
        # A key's text alone tells nothing: say that it is missing.
        return {"status": 500, "message": f"The pipeline lacks the key {err} where the export reads it."}
    finally:
        dag_cabinet.clear()
    return {"pair": [contents, kind]}


def setup():
    from qel_plyx.server.handlers.graphdesk import dag_cabinet

    def run(request):
        try:
            return _run(request, dag_cabinet)
        except WorkerEnded:
            raise  # answered as such, so the route words it as its own worker's end
        except Exception as err:  # noqa: BLE001 - a broken request or a failed hook: a failed export
            return {"status": 500, "message": failure_words(err)}

    return run


if __name__ == "__main__":
    serve(setup)
