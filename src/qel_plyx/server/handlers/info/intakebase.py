import json

from jupyter_server.base.handlers import APIHandler
from tornado import web


class BaseInfoHandler(APIHandler):
    """Information route: answers what `_get_info()` returns, as JSON."""

    def _get_info(self):
        raise NotImplementedError

    @web.authenticated
    def get(self):
        try:
            status, result = self._get_info()
        except Exception as err:  # noqa: BLE001 - the route reports every failure
            status, result = 500, {"message": str(err)}
        text = json.dumps(result)
        self.set_header("Content-Type", "application/json")
        self.set_header("Content-Length", str(len(text.encode("utf-8"))))
        self.set_status(int(status))
        self.finish(text)
