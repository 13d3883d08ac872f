"""Base of the pipeline export routes: asks the route's export hook for the
exported text and answers it as JSON."""

import asyncio
import json
from concurrent.futures import ThreadPoolExecutor

from jupyter_server.base.handlers import APIHandler
from tornado import web

# Exports render, format and compile whole pipelines: they run off the event
# loop so the server keeps answering meanwhile, one at a time, as the
# template objects expect.
_EXPORTS = ThreadPoolExecutor(max_workers=1, thread_name_prefix="qel-plyx-export")


class BasePipelineOutfeed(APIHandler):
    """GET with the query arguments `kernel_id`, `cell_id` (JSON text of the
    array of selected component ids) and `ipynb_name` (the notebook's path).

    200 {"pipeline_contents": text, "pipeline_type": "json" | "py" | "yaml"}
    400 {"pipeline_contents": error text, "pipeline_type": "error"}
    400 {"message": ...} for a kernel without a reported pipeline,
    500 {"message": ...} for any other failure of the hook."""

    def _get_pipeline(self, kernel_id: str, cell_id: str, ipynb_name: str):
        raise NotImplementedError

    @web.authenticated
    async def get(self):
        kernel_id = self.get_query_argument("kernel_id")
        cell_id = self.get_query_argument("cell_id")
        ipynb_name = self.get_query_argument("ipynb_name")
        loop = asyncio.get_running_loop()
        try:
            contents, kind = await loop.run_in_executor(
                _EXPORTS, lambda: self._get_pipeline(kernel_id, cell_id, ipynb_name))
        except KeyError as err:
            if err.args == (kernel_id,):
                self._finish_with_message(400, f"Cannot get dag data in {kernel_id}.")
            else:
                self._finish_with_message(500, str(err))
            return
        except Exception as err:  # noqa: BLE001 - every failure gets a JSON answer
            self._finish_with_message(500, f"{type(err).__name__}: {err}")
            return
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
