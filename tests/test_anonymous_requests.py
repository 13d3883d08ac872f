"""Requests without a valid login, on every route of the package and every
verb: each gets the framework's own answer at once, and the server keeps no
socket, file or future for it. Run with anonymous access refused and with it
allowed (where a client can pass the XSRF check with a cookie and header pair
of its own making)."""

import asyncio
import os

import pytest
from traitlets.config import Config

from qel_plyx.server.routes import ROUTES

from channel_kit import wait_until
from patience import ANSWER_SECONDS

VERBS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]
IMPORT_ROUTE = "/qel-plyx/cache/import"
SELF_MADE_XSRF = "self-made-token"


@pytest.fixture(params=[False, True], ids=["login required", "anonymous allowed"])
def anonymous_allowed(request):
    return request.param


@pytest.fixture
def jp_server_config(anonymous_allowed):
    return Config({"ServerApp": {"jpserver_extensions": {"qel_plyx": True},
                                 "allow_unauthenticated_access": anonymous_allowed}})


def route_paths():
    """Each route's path with its path arguments filled in."""
    return [pattern.replace("(?P<kernel_id>[^/]+)", "some-kernel") for pattern, _ in ROUTES]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


async def ask(port, base_url, method, path, *, body=b"", declared=None, headers=None,
              timeout=ANSWER_SECONDS):
    """Sends one request over a fresh connection (the XSRF pair of cookie and
    header made up by the client) and returns the reply's status, which
    must come within `timeout` seconds. `declared` announces a longer body
    than is sent: the rest never comes."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    head = [f"{method} {base_url.rstrip('/')}{path} HTTP/1.1", f"Host: 127.0.0.1:{port}",
            "Connection: close", f"Content-Length: {declared if declared is not None else len(body)}",
            f"Cookie: _xsrf={SELF_MADE_XSRF}", f"X-XSRFToken: {SELF_MADE_XSRF}"]
    head += [f"{name}: {value}" for name, value in (headers or {}).items()]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    try:
        await writer.drain()
        answer = await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()
    assert answer, f"{method} {path}: the connection closed without a reply"
    return int(answer.split()[1])


async def test_every_route_answers_every_verb_without_a_login_at_once_and_keeps_no_socket(
    jp_serverapp, http_server_client, jp_http_port, jp_base_url
):
    form = b"--b\r\nContent-Disposition: form-data; name=kernel_id\r\n\r\nk\r\n--b--\r\n"
    headers = {"Content-Type": "multipart/form-data; boundary=b"}
    await ask(jp_http_port, jp_base_url, "GET", route_paths()[0])  # whatever the first request sets up
    before = open_descriptors()
    answers = {}
    for path in route_paths():
        for verb in VERBS:
            body = form if verb in ("POST", "PUT", "PATCH") else b""
            answers[verb, path] = await ask(jp_http_port, jp_base_url, verb, path, body=body,
                                            headers=headers if body else None)
    # Nothing is done for a client without a login but refusing it.
    assert {status for (verb, _), status in answers.items() if verb != "OPTIONS"} <= {403, 405}, answers
    # OPTIONS gets the framework's pre-flight reply (the WebSocket channel
    # has no such verb: the framework refuses it).
    assert answers["OPTIONS", IMPORT_ROUTE] == 200
    assert {status for (verb, _), status in answers.items() if verb == "OPTIONS"} <= {200, 403, 405}, answers
    await wait_until(lambda: open_descriptors() <= before)


@pytest.mark.parametrize("verb, declared", [("OPTIONS", None), ("POST", 1 << 30)])
async def test_import_route_without_a_login_answers_200_requests_at_once_and_keeps_no_socket(
    jp_serverapp, http_server_client, jp_http_port, jp_base_url, verb, declared
):
    """The POST announces a body of 1 GiB and sends a few bytes of it: the
    refusal comes before the body is read."""
    part = b"--b\r\nContent-Disposition: form-data; name=cache_archive; filename=x\r\n\r\n" + b"x" * 1000
    headers = {"Content-Type": "multipart/form-data; boundary=b", "Origin": f"http://127.0.0.1:{jp_http_port}",
               "Access-Control-Request-Method": "POST"}
    expected = 200 if verb == "OPTIONS" else 403
    assert await ask(jp_http_port, jp_base_url, verb, IMPORT_ROUTE, body=part if declared else b"",
                     declared=declared, headers=headers) == expected
    before = open_descriptors()
    statuses = await asyncio.gather(*(
        ask(jp_http_port, jp_base_url, verb, IMPORT_ROUTE, body=part if declared else b"", declared=declared,
            headers=headers)
        for _ in range(200)))
    assert set(statuses) == {expected}
    await wait_until(lambda: open_descriptors() <= before)
