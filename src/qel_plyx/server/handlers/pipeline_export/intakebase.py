"""Base of the pipeline export routes: asks the route's export hook for the
exported text and answers it as JSON."""

import asyncio
import base64
import json
import pickle

from jupyter_server.base.handlers import APIHandler
from tornado import web

from qel_plyx.common import workerpool
from qel_plyx.common.workerpool import WorkerEnded, WorkerNotStarted

# Exports render, format (black holds the interpreter for its whole run) and
# compile whole pipelines, so the hooks run in the server's export workers;
# the server keeps answering, and a long export does not hold the ones after
# it. A Tarvel export has its components converted and compiled by the
# server's conversion and SDK workers.
workerpool.offer("export", workerpool.module_worker(
    "qel_plyx.server.handlers.pipeline_export._exportchild", calls=("convert", "kfp")))


def failure_words(err: BaseException) -> str:
    """The 500 reply text of an export that failed where no export should:
    what went wrong in the error's own words, not the name of its class."""
    return f"The export failed in the server: {str(err) or 'no reason was given'}."


class BasePipelineOutfeed(APIHandler):
    """GET with the query arguments `kernel_id`, `cell_id` (JSON text of the
    array of selected component ids) and `ipynb_name` (the notebook's path,
    relative to the server's contents root).

    200 {"pipeline_contents": text, "pipeline_type": "json" | "py" | "yaml"}
    400 {"pipeline_contents": error text, "pipeline_type": "error"}
    400 {"message": ...} for a kernel without a reported pipeline,
    500 {"message": ...} for a worker process that ended while it worked
    on the export, and for any other failure of the hook."""

    def _get_pipeline(self, kernel_id: str, cell_id: str, ipynb_name: str):
        raise NotImplementedError

    @web.authenticated
    async def get(self):
        from qel_plyx.server.handlers.graphdesk import dag_cabinet

        kernel_id = self.get_query_argument("kernel_id")
        request = {
            "handler": f"{type(self).__module__}:{type(self).__qualname__}",
            "kernel_id": kernel_id,
            "cell_id": self.get_query_argument("cell_id"),
            "ipynb_name": self.get_query_argument("ipynb_name"),
            "entry": None,
            "root_dir": self.contents_manager.root_dir,
        }
        if kernel_id in dag_cabinet:  # the registry as it stands now
            request["entry"] = base64.b64encode(pickle.dumps(dag_cabinet[kernel_id])).decode()
        try:
            result = await asyncio.wrap_future(workerpool.pool("export").submit(request))
        except (WorkerEnded, WorkerNotStarted) as err:
            self._finish_with_message(500, err.words("export"))
            return
        except Exception as err:  # noqa: BLE001 - the worker itself failed
            self._finish_with_message(500, failure_words(err))
            return
        if "pair" not in result:
            self._finish_with_message(result["status"], result["message"])
            return
        contents, kind = result["pair"]
        status = 400 if kind == "error" else 200
        self._finish_with_json(status, {"pipeline_contents": contents, "pipeline_type": kind})

    def _finish_with_message(self, status_code: int, message: str) -> None:
        self._finish_with_json(status_code, {"message": message})

    def _finish_with_json(self, status_code: int, result: dict) -> None:
        text = json.dumps(result)  # ASCII only: characters and bytes agree
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", str(len(text)))
        self.set_status(status_code)
        self.finish(text)
