import json
import socket
import uuid

import pytest
import tornado.httpclient
import tornado.websocket
from channel_kit import assert_nothing_received, receive, server_connections, wait_until

from qel_plyx.server.handlers.graphdesk import Graphdesk
from qel_plyx.server.handlers.livechannel import QelPlyxWebSocketHandler, transmit


def registered(connection):
    return any(ref() is connection for ref in QelPlyxWebSocketHandler.registry)


async def test_the_handshake_binds_and_rebinds_a_connection(channel):
    ws = await channel()
    connection = server_connections()[-1]
    assert connection.kernel_id == ""
    # Records go out at once, not held back for the acknowledgement of the last.
    assert connection.ws_connection.stream.socket.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)

    ws.write_message(json.dumps({"msg": {"kernel_id": "k1", "extra": 1}, "procedure": "kernel:info"}))
    assert await receive(ws) == '{"procedure": "kernel:info", "status": "successful", "kernelID": "k1"}'
    assert connection.kernel_id == "k1"
    Graphdesk.transmit("k1", {"procedure": "pipeline:updated", "n": 1})
    assert await receive(ws) == '{"procedure": "pipeline:updated", "n": 1}'

    ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": "k\u00e92"}}))
    assert await receive(ws) == (
        '{"procedure": "kernel:info", "status": "successful", "kernelID": "k\\u00e92"}'
    )
    assert connection.kernel_id == "k\u00e92"
    Graphdesk.transmit("k1", {"procedure": "pipeline:updated", "n": 2})
    Graphdesk.transmit("k\u00e92", {"procedure": "pipeline:updated", "n": 3})
    assert json.loads(await receive(ws)) == {"procedure": "pipeline:updated", "n": 3}


async def test_transmit_reaches_exactly_the_connections_bound_to_the_kernel(channel):
    first, second = await channel("k1"), await channel("k1")
    other, unbound = await channel("k2"), await channel()
    record = {"procedure": "export:cache", "msg": {"status": "r\u00e9ady", "progress": 50}}
    transmit(kernel_id="k1", data=record)
    text = await receive(first)
    assert text == json.dumps(record) and text.isascii()
    assert await receive(second) == text
    await assert_nothing_received(other, "k2")
    await assert_nothing_received(unbound)

    # The empty kernel id is the binding of connections that never shook hands.
    transmit("", {"procedure": "to:unbound"})
    assert json.loads(await receive(unbound)) == {"procedure": "to:unbound"}
    await assert_nothing_received(first, "k1")


def record_of_length(n, length):
    """A record numbered `n` whose JSON text is exactly `length` bytes long."""
    record = {"procedure": "p", "n": n, "pad": ""}
    record["pad"] = "x" * (length - len(json.dumps(record)))
    assert len(json.dumps(record)) == length
    return record


async def test_every_bound_client_gets_every_record_whole_and_in_order(channel):
    clients = [await channel("k") for _ in range(4)]
    other = await channel("k2")
    # Frame lengths on both sides of each length form: 7, 16 and 64 bits.
    lengths = [40, 125, 126, 65535, 65536, 200000]
    records = [record_of_length(n, lengths[n % len(lengths)]) for n in range(30)]
    expected = [json.dumps(record) for record in records]
    for n, record in enumerate(records):
        transmit("k", record)
        if n == 10:  # a handshake reply queued between two records
            clients[0].write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": "k"}}))
            assert [await receive(clients[0]) for _ in expected[:11]] == expected[:11]
            assert json.loads(await receive(clients[0]))["procedure"] == "kernel:info"
    for ws in clients[1:]:
        assert [await receive(ws) for _ in expected] == expected
    assert [await receive(clients[0]) for _ in expected[11:]] == expected[11:]

    # A burst that no socket buffer holds: the frames that do not go out at
    # once wait on the connection, and later ones queue behind them.
    burst = [record_of_length(n, 300_000 + n) for n in range(40)]
    for record in burst:
        transmit("k", record)
    for ws in clients:
        for record in burst:
            assert await receive(ws) == json.dumps(record)
    await assert_nothing_received(other, "k2")


async def test_broadcast_reaches_every_connection_unchanged(channel):
    bound, unbound = await channel("k1"), await channel()
    QelPlyxWebSocketHandler.broadcast("not even JSON \u2603")
    assert await receive(bound) == "not even JSON \u2603"
    assert await receive(unbound) == "not even JSON \u2603"


async def test_a_connection_that_is_closing_is_passed_over(channel):
    first, middle, last = await channel("k"), await channel("k"), await channel("k")
    closing = server_connections()[-2]
    closing.close()  # closing, but still registered until the close completes
    assert registered(closing)
    Graphdesk.transmit("k", {"procedure": "p"})
    assert json.loads(await receive(first)) == {"procedure": "p"}
    assert json.loads(await receive(last)) == {"procedure": "p"}
    assert await receive(middle) is None
    await wait_until(lambda: not registered(closing))


async def test_other_procedures_are_ignored_without_reply(channel):
    ws = await channel("k1")
    connection = server_connections()[-1]
    for message in ({"procedure": "pipeline:updated"}, {"procedure": 7, "msg": {"kernel_id": "x"}}):
        ws.write_message(json.dumps(message))
    await assert_nothing_received(ws, "k1")
    assert connection.kernel_id == "k1"


@pytest.mark.parametrize(
    "message",
    [
        "not json",
        "[1, 2]",
        '"kernel:info"',
        json.dumps({"msg": {"kernel_id": "k2"}}),
        json.dumps({"procedure": "kernel:info"}),
        json.dumps({"procedure": "kernel:info", "msg": "k2"}),
        json.dumps({"procedure": "kernel:info", "msg": {"kernel": "k2"}}),
        json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": 42}}),
        json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": None}}),
        b'{"procedure": "kernel:info", "msg": {"kernel_id": "k2"}}',  # binary frame
    ],
)
async def test_a_bad_message_closes_the_connection_without_reply(message, channel):
    ws = await channel("k1")
    connection = server_connections()[-1]
    ws.write_message(message, binary=isinstance(message, bytes))
    assert await receive(ws) is None
    await wait_until(lambda: not registered(connection))
    assert connection.kernel_id == "k1"


async def test_a_closed_connection_leaves_the_registry(channel):
    ws = await channel("k1")
    connection = server_connections()[-1]
    ws.close()
    await wait_until(lambda: not registered(connection))
    Graphdesk.transmit("k1", {"procedure": "after:close"})  # reaches no one, fails nothing


async def test_the_channel_accepts_a_same_origin_page(channel, jp_http_port):
    ws = await channel("k1", headers={"Origin": f"HTTP://LOCALHOST:{jp_http_port}"})
    Graphdesk.transmit("k1", {"procedure": "p"})
    assert json.loads(await receive(ws)) == {"procedure": "p"}


@pytest.mark.parametrize(
    "headers",
    [
        pytest.param({"Authorization": ""}, id="no-credentials"),
        pytest.param({"Authorization": "token wrong"}, id="wrong-token"),
        pytest.param({"Origin": "http://evil.example"}, id="other-origin"),
        pytest.param({"Origin": "http://localhost:1"}, id="other-port"),
    ],
)
async def test_the_channel_refuses_a_connection(headers, jp_ws_fetch):
    before = list(QelPlyxWebSocketHandler.registry)
    with pytest.raises(tornado.httpclient.HTTPClientError) as refused:
        await jp_ws_fetch("qel-plyx", "channel", headers=headers)
    assert refused.value.code == 403
    assert list(QelPlyxWebSocketHandler.registry) == before


@pytest.fixture
def login_cookie(jp_serverapp, anon_fetch):
    """The cookies of a browser that logged in with the server's token: the
    login cookie and the XSRF cookie."""
    token = jp_serverapp.identity_provider.token

    async def log_in():
        jar = {}
        # The login form sets the XSRF cookie; the token logs in.
        for path in ("login", f"login?token={token}"):
            response = await anon_fetch(path, follow_redirects=False)
            for header in response.headers.get_list("Set-Cookie"):
                name, _, rest = header.partition("=")
                jar[name] = rest.split(";", 1)[0]
        assert "_xsrf" in jar and len(jar) >= 2
        return jar

    return log_in


@pytest.mark.parametrize("verb", ["HEAD", "OPTIONS", "POST", "PUT", "DELETE", "PATCH"])
async def test_other_verbs_get_the_frameworks_own_answer(
    verb, anon_fetch, jp_auth_header, login_cookie
):
    """A verb other than GET is answered as the server's own WebSocket route
    (a kernel's channels) answers it: 405 to a logged-in user, 403 when the
    login or, for a cookie login, the XSRF token is missing."""
    jar = await login_cookie()
    cookie = "; ".join(f"{name}={value}" for name, value in jar.items())
    credentials = {
        "token": (jp_auth_header, 405),
        "anonymous": ({}, 403),
        "cookie-without-xsrf": ({"Cookie": cookie}, 403 if verb not in ("HEAD", "OPTIONS") else 405),
        "cookie-with-xsrf": ({"Cookie": cookie, "X-XSRFToken": jar["_xsrf"]}, 405),
    }
    body = b"{}" if verb in ("POST", "PUT", "PATCH") else None
    for name, (headers, code) in credentials.items():
        answers = []
        for route in (("qel-plyx", "channel"), ("api", "kernels", str(uuid.uuid4()), "channels")):
            response = await anon_fetch(*route, method=verb, headers=headers, body=body,
                                        allow_nonstandard_methods=True)
            answers.append(response.code)
        assert answers == [code, code], name
