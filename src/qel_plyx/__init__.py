"""qel_plyx: notebook cells as the components of a pipeline DAG."""

__version__ = "0.1.0"


def _jupyter_server_extension_points():
    return [{"module": "qel_plyx"}]


def _load_jupyter_server_extension(serverapp):
    from .common import workerpool
    from .converter.kfpworker import configure
    from .server.routes import setup_handlers

    configure(serverapp.config)  # QelPlyxKfpConfiguration.interpreter
    workerpool.configure(serverapp.config)  # QelPlyxWorkerConfiguration.max_processes
    setup_handlers(serverapp.web_app)


def load_ipython_extension(ipython):
    from .magic.magics import QelPlyxMagics

    ipython.register_magics(QelPlyxMagics)
