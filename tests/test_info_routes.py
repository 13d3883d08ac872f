import json
import os

import pytest

import qel_plyx.server.misc as server_misc
from qel_plyx.server.misc.models import JupyterHostprobeModel


async def fetch_info(jp_fetch, **kwargs):
    response = await jp_fetch("qel-plyx", "info", "serverapp", raise_error=False, **kwargs)
    assert response.headers["Content-Length"] == str(len(response.body))
    return response.code, json.loads(response.body)


async def test_the_information_route_describes_the_running_server(jp_fetch, jp_serverapp):
    code, info = await fetch_info(jp_fetch)
    assert code == 200
    assert list(info) == [*JupyterHostprobeModel.__fields__, "cookie"]
    assert info["cookie"] == ""
    assert info["base_url"] == "/a%40b/"
    assert info["port"] == jp_serverapp.port
    assert info["pid"] == os.getpid()
    assert info["root_dir"] == os.path.abspath(jp_serverapp.root_dir)
    # The access token is never handed out, even to an authenticated client.
    assert jp_serverapp.identity_provider.token
    assert info["token"] == ""
    assert jp_serverapp.identity_provider.token not in json.dumps(info)


@pytest.mark.parametrize(
    "cookie_header, cookie_text",
    [
        ("a=1; b=two", "a=1; b=two"),
        ("session=x=y=z", "session=x=y=z"),
        ("only=\u00e9", "only=\u00e9"),
    ],
)
async def test_the_information_route_echoes_the_request_cookies(cookie_header, cookie_text, jp_fetch):
    code, info = await fetch_info(jp_fetch, headers={"Cookie": cookie_header})
    assert code == 200
    assert info["cookie"] == cookie_text


class ProbeGivingCookie:
    def dict(self):
        return {"first": 1, "cookie": "stale", "last": 2}


class ProbeGivingList:
    def dict(self):
        return [("base_url", "/")]


class ProbeFailing:
    def __init__(self):
        raise RuntimeError("no server")


async def test_a_cookie_key_of_the_probe_is_replaced_in_place(jp_fetch, monkeypatch):
    monkeypatch.setattr(server_misc, "JupyterHostprobe", ProbeGivingCookie, raising=False)
    code, info = await fetch_info(jp_fetch, headers={"Cookie": "a=1"})
    assert code == 200
    assert list(info.items()) == [("first", 1), ("cookie", "a=1"), ("last", 2)]


@pytest.mark.parametrize("probe", [ProbeFailing, ProbeGivingList])
async def test_a_failing_probe_gives_500_and_no_information(probe, jp_fetch, monkeypatch):
    monkeypatch.setattr(server_misc, "JupyterHostprobe", probe, raising=False)
    assert await fetch_info(jp_fetch) == (500, {"message": "Failed to get information."})


async def test_the_information_route_refuses_anonymous_requests(anon_fetch):
    response = await anon_fetch("qel-plyx", "info", "serverapp")
    assert response.code == 403
    assert b"root_dir" not in response.body
