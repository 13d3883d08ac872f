"""Where the release service lives: the three endpoint URLs that the release
routes post to, set in the Jupyter server's configuration like any other
server setting (a config file, or --QelPlyxUpdateConfiguration.<name>=<url>
on the command line), or else in an environment variable. No endpoint is
built in: a server without them answers the release routes with an error."""

import os

from traitlets import Float, Int, TraitError, default
from traitlets.config import LoggingConfigurable

from qel_plyx.common.settings import MAX_BYTES, MAX_SECONDS, HttpsUrl

# Setting name -> environment variable that may give it instead.
ENDPOINT_VARIABLES = {
    "download_endpoint": "QEL_PLYX_UPDATE_DOWNLOAD_ENDPOINT",
    "notice_endpoint": "QEL_PLYX_UPDATE_NOTICE_ENDPOINT",
    "notice_latest_endpoint": "QEL_PLYX_UPDATE_NOTICE_LATEST_ENDPOINT",
}


class ReleaseServiceNotConfigured(RuntimeError):
    """An endpoint of the release service is set nowhere, or set to what
    is no https:// URL."""


def _running_server():
    from jupyter_server.serverapp import ServerApp

    return ServerApp.instance() if ServerApp.initialized() else None


def _endpoint(name, what):
    """One of the release service's endpoints: an https:// URL, given as a
    setting or else by its environment variable."""
    variable = ENDPOINT_VARIABLES[name]
    return HttpsUrl(
        None, allow_none=True,
        help=f"URL of the release service's {what} (else the environment variable {variable}).",
    ).tag(config=True, env=variable)


class QelPlyxUpdateConfiguration(LoggingConfigurable):
    """The release service's endpoints, each the full URL that takes a POST."""

    download_endpoint = _endpoint("download_endpoint", "package download")
    notice_endpoint = _endpoint("notice_endpoint", "release notice by id")
    notice_latest_endpoint = _endpoint("notice_latest_endpoint", "latest release notice")

    download_deadline = Float(
        600.0, min=0.001, max=MAX_SECONDS,
        help="Seconds that the whole package download may take, from connecting to its last byte.",
    ).tag(config=True)
    download_max_bytes = Int(
        1 << 30, min=1, max=MAX_BYTES,
        help="Largest release package, in bytes, that the self-update route takes.",
    ).tag(config=True)
    installer_time_limit = Float(
        600.0, min=0.001, max=MAX_SECONDS,
        help="Seconds that the package installer may run; it is ended with the processes it started "
             "once they pass.",
    ).tag(config=True)

    @default("download_endpoint")
    def _download_from_environment(self):
        return os.environ.get(ENDPOINT_VARIABLES["download_endpoint"]) or None

    @default("notice_endpoint")
    def _notice_from_environment(self):
        return os.environ.get(ENDPOINT_VARIABLES["notice_endpoint"]) or None

    @default("notice_latest_endpoint")
    def _notice_latest_from_environment(self):
        return os.environ.get(ENDPOINT_VARIABLES["notice_latest_endpoint"]) or None

    def __init__(self, **kwargs):
        # Built without arguments by the routes: the settings are those of
        # the server that runs them.
        if "parent" not in kwargs and "config" not in kwargs:
            server = _running_server()
            if server is not None:
                kwargs["parent"] = server
        try:
            super().__init__(**kwargs)
            missing = [name for name in ENDPOINT_VARIABLES if not getattr(self, name)]
        except TraitError as err:
            # Refused when the server started; only a configuration changed
            # since then gets here.
            text = f"The release service is not configured: {err}"
            self.log.error(text)
            raise ReleaseServiceNotConfigured(text) from None
        if missing:
            text = "The release service is not configured: set " + ", ".join(
                f"{type(self).__name__}.{name} (or the environment variable {ENDPOINT_VARIABLES[name]})"
                for name in missing
            ) + "."
            self.log.error(text)
            raise ReleaseServiceNotConfigured(text)
