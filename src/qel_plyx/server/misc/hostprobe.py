"""What the running Jupyter server says about itself."""

from qel_plyx.server.misc.models import JupyterHostprobeModel


class JupyterHostprobe:
    """The information record of the Jupyter server that runs in this process."""

    def __init__(self):
        from jupyter_server.serverapp import ServerApp

        if not ServerApp.initialized():
            raise RuntimeError("No Jupyter server runs in this process.")
        info = ServerApp.instance().server_info()
        # The access token is a credential: the route that shows this record
        # never hands it out.
        info["token"] = ""
        self._record = JupyterHostprobeModel(**info)

    def dict(self) -> dict:
        return self._record.dict()
