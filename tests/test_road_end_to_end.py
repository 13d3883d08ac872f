"""The road of a DAG change, end to end: a real Jupyter server with the
extension, a real kernel started by the server's kernel manager, and a
front-end WebSocket connection bound to that kernel. The front-end runs the
magic commands in the kernel with the server's base URL, header and cookie
strings; the kernel posts its callback records to the server, which turns
them into DAG updates on the channel."""

import asyncio
import json
from pathlib import Path

import pytest
from jupyter_server.utils import url_path_join

from channel_kit import assert_nothing_received, receive
from patience import ANSWER_SECONDS, START_SECONDS

DAG = {
    "components": [
        {"id": "load", "name": "Load", "code": "data = [1, 2, 3]", "parent_ids": []},
        {"id": "total", "name": "Total", "code": "sum(data)", "parent_ids": ["load"]},
    ]
}


@pytest.fixture
def kernel_client(jp_serverapp, running_kernel_id, jp_asyncio_loop):
    """An asynchronous client of the server's kernel (the event loop keeps
    serving the kernel's requests while a cell runs)."""
    manager = jp_serverapp.kernel_manager.get_kernel(running_kernel_id)
    client = manager.client()
    client.start_channels()
    jp_asyncio_loop.run_until_complete(client.wait_for_ready(timeout=START_SECONDS))
    yield client
    client.stop_channels()


async def execute(client, code):
    results, errors = [], []

    def hook(msg):
        if msg["msg_type"] == "execute_result":
            results.append(msg["content"]["data"]["text/plain"])
        elif msg["msg_type"] == "error":
            errors.append(f"{msg['content']['ename']}: {msg['content']['evalue']}")

    await client.execute_interactive(code, output_hook=hook, timeout=ANSWER_SECONDS)
    assert not errors, errors
    return results[0] if results else None


@pytest.fixture
def browser_options(jp_serverapp, http_server_client, jp_base_url, jp_http_port,
                    jp_asyncio_loop):
    """The -b, -h and -c strings as a browser front-end passes them: the
    server's base URL, the token as an Authorization header, and the "_xsrf"
    cookie that the server handed out."""
    login = jp_asyncio_loop.run_until_complete(
        http_server_client.fetch(url_path_join(jp_base_url, "login")))
    [xsrf] = [c.split(";")[0] for c in login.headers.get_list("Set-Cookie")
              if c.startswith("_xsrf=")]
    token = jp_serverapp.identity_provider.token
    return (f"-b http://127.0.0.1:{jp_http_port}{jp_base_url} "
            f"-h 'Authorization=token {token}' -c '{xsrf}'")


async def test_dag_change_reaches_the_front_end(
        kernel_client, running_kernel_id, channel, browser_options, dag_cabinet, jp_fetch):
    kid = running_kernel_id
    ws = await channel(kid)
    other = await channel("some-other-kernel")

    await execute(kernel_client, "%load_ext qel_plyx")
    await execute(kernel_client, f"%%qelplyx_update_dag {browser_options}\n{json.dumps(DAG)}")

    record = json.loads(await receive(ws))
    assert record["procedure"] == "pipeline:updated" and record["status"] == "successful"
    assert "msg" not in record  # the empty message is dropped on the way
    update = record["successful"]
    assert update["identifier"] == kid
    added = update["updated_components"]["added"]
    assert list(added) == ["load", "total"]
    assert added["total"]["parent_ids"] == ["load"]
    assert added["total"]["execution_status"] == "invalid"
    assert dag_cabinet[kid].components["total"].code == "sum(data)"

    # running "total" runs "load" first; each status change is one record
    result = await execute(kernel_client, "%%qelplyx_execute_component -i total\nsum(data)")
    assert result == "6"
    revised = []
    for _ in range(2):
        update = json.loads(await receive(ws))["successful"]["updated_components"]
        assert not update["added"] and not update["deleted"]
        revised.append(update["revised"])
    assert [list(r) for r in revised] == [["load"], ["total"]]
    total = revised[1]["total"]
    assert (total["execution_status"], total["diskcache_status"]) == ("successful", "cached")

    cache = Path(total["diskcache_dir"])
    from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY

    assert cache == APP_TEMP_DIRECTORY / "pipelines" / f"pipeline-{kid}" / "component-total"
    assert (cache / "result.pkl").is_file()
    assert dag_cabinet[kid].diskcache_dir == str(cache.parent)

    # the route's GET gives the whole DAG as the server now knows it
    whole = json.loads((await jp_fetch("qel-plyx", "dag", "kernels", kid)).body)
    assert whole["updated_components"]["added"]["load"]["diskcache_status"] == "cached"

    await assert_nothing_received(other, "some-other-kernel")


async def test_without_credentials_nothing_reaches_the_front_end(
        kernel_client, running_kernel_id, channel, jp_base_url, jp_http_port, dag_cabinet):
    ws = await channel(running_kernel_id)
    await execute(kernel_client, "%load_ext qel_plyx")
    # the server refuses the anonymous POST; the kernel carries on regardless
    await execute(kernel_client,
                  f"%%qelplyx_update_dag -b http://127.0.0.1:{jp_http_port}{jp_base_url}\n"
                  + json.dumps(DAG))
    await asyncio.sleep(0.2)
    await assert_nothing_received(ws, running_kernel_id)
    assert running_kernel_id not in dag_cabinet
