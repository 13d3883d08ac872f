import os
import tempfile

# The engine's cache folder is fixed when it is imported: point it at a
# private folder before anything imports it.
# Parallel workers inherit the controller's environment, so each worker takes
# a folder of its own.
if os.environ.get("PYTEST_XDIST_WORKER") or not os.environ.get("QEL_PLYX_TEMP_DIR"):
    os.environ["QEL_PLYX_TEMP_DIR"] = tempfile.mkdtemp(prefix="qelplyx-tests-")

import pytest  # noqa: E402
from traitlets.config import Config  # noqa: E402

pytest_plugins = ["pytest_jupyter.jupyter_server"]


@pytest.fixture
def jp_server_config():
    # The extension as a plain server loads it, with anonymous access refused.
    return Config(
        {
            "ServerApp": {
                "jpserver_extensions": {"qel_plyx": True},
                "allow_unauthenticated_access": False,
            }
        }
    )


@pytest.fixture
def anon_fetch(jp_serverapp, http_server_client, jp_base_url):
    """Fetches a route without any credentials."""
    from jupyter_server.utils import url_path_join

    def fetch(*parts, **kwargs):
        kwargs.setdefault("raise_error", False)
        return http_server_client.fetch(url_path_join(jp_base_url, *parts), **kwargs)

    return fetch
