import os
import tempfile

# The engine's cache folder is fixed when it is imported: point it at a
# private folder before anything imports it.
# Parallel workers inherit the controller's environment, so each worker takes
# a folder of its own.
# mkdtemp makes it with mode 0700, private to this user, as the engine and the
# server require of a cache root.
if os.environ.get("PYTEST_XDIST_WORKER") or not os.environ.get("QEL_PLYX_TEMP_DIR"):
    os.environ["QEL_PLYX_TEMP_DIR"] = tempfile.mkdtemp(prefix="qelplyx-tests-")

import pytest  # noqa: E402
from patience import ANSWER_SECONDS, START_SECONDS  # noqa: E402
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
def http_server_client(http_server_client):
    """The plugin's client of the test server, waiting as long as a loaded
    machine needs (tornado's own default gives up after 20 s)."""
    http_server_client.defaults.update(connect_timeout=ANSWER_SECONDS, request_timeout=ANSWER_SECONDS)
    return http_server_client


@pytest.fixture
def jp_fetch(jp_fetch):
    """The plugin's authenticated fetch, which passes its own 20 s limit to
    every request unless one is given: the longer one is given instead."""

    def fetch(*parts, **kwargs):
        kwargs.setdefault("request_timeout", ANSWER_SECONDS)
        return jp_fetch(*parts, **kwargs)

    return fetch


@pytest.fixture
def anon_fetch(jp_serverapp, http_server_client, jp_base_url):
    """Fetches a route without any credentials."""
    from jupyter_server.utils import url_path_join

    def fetch(*parts, **kwargs):
        kwargs.setdefault("raise_error", False)
        return http_server_client.fetch(url_path_join(jp_base_url, *parts), **kwargs)

    return fetch


@pytest.fixture
def dag_cabinet():
    """The server's DAG registry, emptied before and after the test."""
    from qel_plyx.server.handlers.graphdesk import dag_cabinet

    dag_cabinet.clear()
    yield dag_cabinet
    dag_cabinet.clear()


# A kernel's ports are picked free by the manager and bound later by the
# kernel; with tests running in parallel another process can take one in
# between and the kernel dies at start. Such a start is tried again.
KERNEL_START_ATTEMPTS = 3


async def _start_ready_server_kernel(kernel_manager):
    for attempt in range(KERNEL_START_ATTEMPTS):
        kernel_id = await kernel_manager.start_kernel()
        client = kernel_manager.get_kernel(kernel_id).client()
        client.start_channels()
        try:
            await client.wait_for_ready(timeout=START_SECONDS)
            return kernel_id
        except RuntimeError:
            if attempt + 1 == KERNEL_START_ATTEMPTS:
                raise
            await kernel_manager.shutdown_kernel(kernel_id, now=True)
        finally:
            client.stop_channels()


@pytest.fixture
def running_kernel_id(jp_serverapp, jp_asyncio_loop):
    """The id of a real kernel that the server's kernel manager runs, ready
    to execute."""
    return jp_asyncio_loop.run_until_complete(
        _start_ready_server_kernel(jp_serverapp.kernel_manager))


@pytest.fixture
def channel(jp_ws_fetch):
    """Opens authenticated front-end connections on the WebSocket channel:
    `await channel(kernel_id)` also binds the connection to that kernel."""
    import json

    opened = []

    async def connect(kernel_id=None, **kwargs):
        ws = await jp_ws_fetch("qel-plyx", "channel", **kwargs)
        opened.append(ws)
        if kernel_id is not None:
            ws.write_message(
                json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}})
            )
            reply = json.loads(await ws.read_message())
            assert reply == {"procedure": "kernel:info", "status": "successful", "kernelID": kernel_id}
        return ws

    yield connect
    for ws in opened:
        ws.close()


@pytest.fixture
def post_callback(jp_fetch):
    """Posts a callback record (a map, or raw body text) to a kernel's DAG route."""
    import json

    def post(kernel_id, record, **kwargs):
        body = record if isinstance(record, (str, bytes)) else json.dumps(record)
        kwargs.setdefault("raise_error", False)
        return jp_fetch(
            "qel-plyx", "dag", "kernels", kernel_id, method="POST", body=body, **kwargs
        )

    return post


class KernelRunner:
    """Runs code in a real ipykernel and gathers what it printed, its result
    and its error (the "ename: evalue" of an exception)."""

    def __init__(self, client, manager=None):
        self.client = client
        self.manager = manager

    def run(self, code, timeout=ANSWER_SECONDS):
        from kernel_kit import CellOutput

        output = CellOutput()
        output.reply(self.client.execute_interactive(code, output_hook=output, timeout=timeout))
        return {"stdout": output.printed, "result": output.result, "error": output.error}

    def ok(self, code, timeout=ANSWER_SECONDS):
        """Runs code that must not fail and returns what it printed."""
        outcome = self.run(code, timeout)
        assert outcome["error"] is None, outcome["error"]
        return outcome["stdout"]


@pytest.fixture(scope="module")
def standalone_kernel(tmp_path_factory):
    """A real ipykernel of its own (no Jupyter server); it imports the package
    from src through the inherited PYTHONPATH. Its connection file is named
    as a kernel manager names it, "kernel-<id>.json", which carries its id."""
    import uuid

    from jupyter_client.manager import KernelManager

    folder = tmp_path_factory.mktemp("kernel")
    for attempt in range(KERNEL_START_ATTEMPTS):
        manager = KernelManager(kernel_name="python3",
                                connection_file=str(folder / f"kernel-{uuid.uuid4()}.json"))
        manager.start_kernel(env=dict(os.environ))
        client = manager.client()
        client.start_channels()
        try:
            client.wait_for_ready(timeout=START_SECONDS)
            break
        except RuntimeError:
            client.stop_channels()
            manager.shutdown_kernel(now=True)
            if attempt + 1 == KERNEL_START_ATTEMPTS:
                raise
    try:
        yield KernelRunner(client, manager)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


@pytest.fixture
def private_tempdir(monkeypatch, tmp_path):
    """Python's temporary folder, private to the test: what the routes make
    there (export and update folders) can be looked for afterwards."""
    area = tmp_path / "tmp"
    area.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    return area
