"""qel_plyx: notebook cells as the components of a pipeline DAG."""

__version__ = "0.1.0"


def _jupyter_server_extension_points():
    return [{"module": "qel_plyx"}]


def _load_jupyter_server_extension(serverapp):
    from .common import settings

    settings.settle_cache_root()  # before the engine (imported below) reads it

    from .common import workerpool
    from .converter.kfpworker import configure
    from .server.routes import setup_handlers

    # A wrong setting stops the server, as the server's own settings do: a
    # server that ran on without qel_plyx, or with a route that fails on its
    # first request, would look as if it worked.
    try:
        settings.check(serverapp.config)
    except settings.SettingsError as err:
        for line in err.lines:
            serverapp.log.critical(line)
        serverapp.exit(1)
    configure(serverapp.config)  # QelPlyxKfpConfiguration.interpreter
    workerpool.configure(serverapp.config)  # QelPlyxWorkerConfiguration.max_processes
    setup_handlers(serverapp.web_app)


def load_ipython_extension(ipython):
    from .magic.magics import QelPlyxMagics

    ipython.register_magics(QelPlyxMagics)
