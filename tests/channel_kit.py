"""Helpers for tests that listen on the front-end WebSocket channel."""

import asyncio
import json

from patience import ANSWER_SECONDS


async def receive(ws, timeout=ANSWER_SECONDS):
    """The next text message of a client connection (None once it is closed)."""
    return await asyncio.wait_for(ws.read_message(), timeout)


async def assert_nothing_received(ws, kernel_id=""):
    """Nothing was queued for `ws`: the next message is the answer to a fresh
    handshake (for `kernel_id`, the connection's current binding)."""
    ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    assert json.loads(await receive(ws)) == {
        "procedure": "kernel:info",
        "status": "successful",
        "kernelID": kernel_id,
    }


def server_connections():
    """The server-side connections that the channel's registry holds, in order."""
    from qel_plyx.server.handlers.livechannel import QelPlyxWebSocketHandler

    return [conn for conn in (ref() for ref in QelPlyxWebSocketHandler.registry) if conn is not None]


async def wait_until(condition, timeout=ANSWER_SECONDS, failure="condition not reached in time"):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        assert loop.time() < deadline, failure
        await asyncio.sleep(0.01)
