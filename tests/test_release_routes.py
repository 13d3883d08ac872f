"""Release notice and self-update routes of a real server against a fake TLS
release service on the loopback. Nothing here installs anything: the
installing road runs in a throwaway environment (test_selfupdate_road.py)."""

import asyncio
import json
import logging
import platform
import sys
import time

import pytest
from release_fixtures import (  # noqa: F401  (fixtures)
    assert_reply,
    jp_server_config,
    pki,
    point_routes_at,
    release_service,
    untrusted_service,
)
from release_kit import DOWNLOAD, NOTICE, NOTICE_LATEST, ReleaseService, build_wheel, free_port

from qel_plyx.server.handlers.update.configuration import ENDPOINT_VARIABLES

ROUTES = {
    NOTICE: ("qel-plyx", "release", "notice"),
    NOTICE_LATEST: ("qel-plyx", "release", "notice", "latest"),
    DOWNLOAD: ("qel-plyx", "release", "update"),
}


def record(result, msg, data):
    return {"result": result, "msg": msg, "data": data}


@pytest.fixture
def ask(jp_fetch):
    """Calls one release route the way the front-end does."""
    def call(endpoint, notice_id="12", plyx_ver="1.2.0"):
        if endpoint == DOWNLOAD:
            return jp_fetch(*ROUTES[endpoint], method="POST", body=json.dumps({"plyx_ver": plyx_ver}),
                            raise_error=False)
        params = {"plyx_release_notice_id": notice_id} if endpoint == NOTICE else {}
        return jp_fetch(*ROUTES[endpoint], params=params, raise_error=False)
    return call


@pytest.fixture
def unconfigured(point_routes_at, monkeypatch):
    for variable in ENDPOINT_VARIABLES.values():
        monkeypatch.delenv(variable, raising=False)
    point_routes_at(None)


# Outcomes that the three routes share: how the service is set up, then the
# reply status and the "result" code. The notice routes answer with an empty
# map as "data", the self-update route with null.
SHARED_OUTCOMES = [
    ("service answers 500", lambda s, p: s.answer_json(p, 500, {"error": "x"}), 200, "BAD_REQUEST_TO_SERVER"),
    ("service answers 504", lambda s, p: s.answer_json(p, 504, {}), 200, "TIME_OUT"),
    ("service answers 404", lambda s, p: s.answer_json(p, 404, {}), 500, "UNHANDLED"),
    ("service answers 302", lambda s, p: s.answer(p, status=302), 500, "UNHANDLED"),
    ("service answers 201", lambda s, p: s.answer_json(p, 201, {"result": {}}), 500, "UNHANDLED"),
    # The connection stands, but no reply begins within 3 seconds.
    ("service stays silent", lambda s, p: s.answer(p, silent=True), 500, "UNHANDLED"),
]
MESSAGES = {
    "BAD_REQUEST_TO_SERVER": "Bad request", "TIME_OUT": "Plyx server is unreachable",
    "UNHANDLED": "Plyx server error", "DISCONNECTION": "Check internet connection",
    "INVALID_USER": "Invalid user",
}
EMPTY_DATA = {NOTICE: {}, NOTICE_LATEST: {}, DOWNLOAD: None}


@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
@pytest.mark.parametrize("case, setup, status, result", SHARED_OUTCOMES, ids=[c[0] for c in SHARED_OUTCOMES])
async def test_the_service_status_decides_the_reply(endpoint, case, setup, status, result, ask,
                                                    release_service, private_tempdir):
    setup(release_service, endpoint)
    started = time.monotonic()
    response = await ask(endpoint)
    assert_reply(response, status, record(result, MESSAGES[result], EMPTY_DATA[endpoint]))
    assert [r.path for r in release_service.received] == [endpoint]
    assert list(private_tempdir.iterdir()) == []
    if case == "service stays silent":
        assert 2.9 < time.monotonic() - started < 6


@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
async def test_an_invalid_user_gets_the_service_reply_as_data(endpoint, ask, release_service):
    reply = {"detail": "Kein g\u00fcltiger Nutzer \U0001d11e", "retry": 3, "roles": [None, True]}
    release_service.answer_json(endpoint, 401, reply)
    response = await ask(endpoint)
    assert_reply(response, 200, record("INVALID_USER", "Invalid user", reply))
    assert b"\\u00fc" in response.body and b"\\ud834\\udd1e" in response.body


async def test_a_401_without_json_is_unhandled(ask, release_service):
    for endpoint in ROUTES:
        release_service.answer(endpoint, status=401, body=b"<html>login</html>")
        assert_reply(await ask(endpoint), 500, record("UNHANDLED", "Plyx server error", EMPTY_DATA[endpoint]))


def _refused(service, untrusted):
    return f"https://127.0.0.1:{free_port()}"


def _untrusted(service, untrusted):
    return untrusted.url()


def _no_url(service, untrusted):
    return "127.0.0.1/no-scheme"


def _in_clear(service, untrusted):
    return service.url().replace("https://", "http://", 1)


# Where the routes are pointed: the reply status and "result" code.
UNREACHABLE = [
    ("connection refused", _refused, 200, "DISCONNECTION"),
    ("certificate from an untrusted CA", _untrusted, 200, "DISCONNECTION"),
    ("endpoint is no URL", _no_url, 500, "UNHANDLED"),
    # refused at start; a configuration changed since then sends nothing in clear either
    ("endpoint is plain HTTP", _in_clear, 500, "UNHANDLED"),
]


@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
@pytest.mark.parametrize("case, where, status, result", UNREACHABLE, ids=[c[0] for c in UNREACHABLE])
async def test_a_service_that_cannot_be_asked(endpoint, case, where, status, result, ask, release_service,
                                              untrusted_service, point_routes_at, private_tempdir):
    untrusted_service.answer_json(endpoint, 200, {"result": {"plyx_release_notice": {"x": 1}}})
    point_routes_at(where(release_service, untrusted_service))
    response = await ask(endpoint)
    assert_reply(response, status, record(result, MESSAGES[result], EMPTY_DATA[endpoint]))
    # The untrusted service never sees the request: the handshake fails first.
    assert untrusted_service.received == [] and release_service.received == []
    assert list(private_tempdir.iterdir()) == []


@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
async def test_without_a_configured_service_the_routes_fail_and_the_log_names_the_setting(
        endpoint, ask, unconfigured, release_service, jp_serverapp):
    logged = []
    handler = logging.Handler()
    handler.emit = lambda entry: logged.append(entry.getMessage())
    jp_serverapp.log.addHandler(handler)
    try:
        response = await ask(endpoint)
    finally:
        jp_serverapp.log.removeHandler(handler)
    assert_reply(response, 500, record("UNHANDLED", "Plyx server error", EMPTY_DATA[endpoint]))
    assert release_service.received == []
    assert any("QelPlyxUpdateConfiguration.download_endpoint" in line
               and "QEL_PLYX_UPDATE_NOTICE_LATEST_ENDPOINT" in line for line in logged)


async def test_environment_variables_stand_in_for_the_settings(ask, unconfigured, release_service,
                                                                monkeypatch):
    for name, variable in ENDPOINT_VARIABLES.items():
        monkeypatch.setenv(variable, release_service.url("/env" + {"download_endpoint": DOWNLOAD,
                                                                   "notice_endpoint": NOTICE,
                                                                   "notice_latest_endpoint": NOTICE_LATEST}[name]))
    release_service.answer_json("/env" + NOTICE_LATEST, 200, {"result": "from the environment"})
    response = await ask(NOTICE_LATEST)
    assert_reply(response, 200, record("SUCCESS", None, "from the environment"))


# --- Notice routes -----------------------------------------------------------

NOTICE_TEXT = {"title": "Neue Version \u2013 1.3", "body": "\U0001f680 faster", "id": 12}


@pytest.mark.parametrize("endpoint, reply, data", [
    (NOTICE, {"result": {"plyx_release_notice": NOTICE_TEXT, "other": 1}}, NOTICE_TEXT),
    (NOTICE, {"result": {"plyx_release_notice": [1, "two"]}}, [1, "two"]),
    (NOTICE, {"result": {}}, {}),
    (NOTICE_LATEST, {"result": NOTICE_TEXT}, NOTICE_TEXT),
    (NOTICE_LATEST, {"result": None}, None),
    (NOTICE_LATEST, {"result": "text"}, "text"),
])
async def test_a_notice_is_answered_with_the_service_result(endpoint, reply, data, ask, release_service):
    release_service.answer_json(endpoint, 200, reply)
    response = await ask(endpoint)
    assert_reply(response, 200, record("SUCCESS", None, data))
    assert response.body.isascii()


@pytest.mark.parametrize("endpoint, body", [
    (NOTICE, b"not json"),
    (NOTICE, b"[1, 2]"),
    (NOTICE, b'{"no_result": 1}'),
    (NOTICE, b'{"result": [1]}'),
    (NOTICE, b'{"result": null}'),
    (NOTICE, b'{"result": "text"}'),
    (NOTICE_LATEST, b"not json"),
    (NOTICE_LATEST, b"[1, 2]"),
    (NOTICE_LATEST, b'{"no_result": 1}'),
])
async def test_a_malformed_service_reply_is_unhandled(endpoint, body, ask, release_service):
    release_service.answer(endpoint, status=200, body=body)
    assert_reply(await ask(endpoint), 500, record("UNHANDLED", "Plyx server error", EMPTY_DATA[endpoint]))


@pytest.mark.parametrize("query, posted", [
    ("plyx_release_notice_id=12", b'{"plyx_release_notice_id": 12}'),
    ("plyx_release_notice_id=%2212%22", b'{"plyx_release_notice_id": "12"}'),
    ("plyx_release_notice_id=%20%7B%22a%22%3A%20%5B1.5%2C%20null%5D%7D%20",
     b'{"plyx_release_notice_id": {"a": [1.5, null]}}'),
    ("plyx_release_notice_id=%22%C3%A9%22", b'{"plyx_release_notice_id": "\\u00e9"}'),
    ("plyx_release_notice_id=7&plyx_release_notice_id=8", b'{"plyx_release_notice_id": 7}'),
    ("plyx_release_notice_id=7&plyx_release_notice_id=abc", b'{"plyx_release_notice_id": 7}'),
])
async def test_the_notice_id_is_the_first_query_value_read_as_json(query, posted, notice_get,
                                                                   release_service):
    release_service.answer_json(NOTICE, 200, {"result": {"plyx_release_notice": "n"}})
    response = await notice_get(query)
    assert_reply(response, 200, record("SUCCESS", None, "n"))
    [received] = release_service.received
    assert received.body == posted
    assert "Content-Type" not in received.headers


@pytest.mark.parametrize("query", [
    "", "other=1", "plyx_release_notice_id=", "plyx_release_notice_id=abc",
    "plyx_release_notice_id=abc&plyx_release_notice_id=12", "plyx_release_notice_id=%FF",
    "plyx_release_notice_id=%7B",
    # No JSON form: the service could not read them.
    "plyx_release_notice_id=NaN", "plyx_release_notice_id=-Infinity", "plyx_release_notice_id=1e999",
    "plyx_release_notice_id=%7B%22a%22%3A%20%5B1%2C%20NaN%5D%7D",
])
async def test_a_missing_or_unreadable_notice_id_is_refused_without_asking(query, notice_get,
                                                                           release_service):
    release_service.answer_json(NOTICE, 200, {"result": {}})
    response = await notice_get(query)
    assert_reply(response, 400, record("BAD_REQUEST_FROM_CLIENT", "Bad request (Client)", {}))
    assert release_service.received == []


@pytest.fixture
def notice_get(http_server_client, jp_base_url, jp_auth_header):
    """GET of the notice route with a raw query string."""
    def get(query):
        return http_server_client.fetch(f"{jp_base_url}qel-plyx/release/notice?{query}",
                                        headers=jp_auth_header, raise_error=False)
    return get


async def test_the_latest_notice_request_is_an_empty_object(ask, release_service):
    release_service.answer_json(NOTICE_LATEST, 200, {"result": 1})
    await ask(NOTICE_LATEST)
    [received] = release_service.received
    assert (received.body, received.path) == (b"{}", NOTICE_LATEST)


@pytest.mark.parametrize("method, path, body", [
    ("GET", "qel-plyx/release/notice?plyx_release_notice_id=1", None),
    ("GET", "qel-plyx/release/notice/latest", None),
    ("POST", "qel-plyx/release/update", b'{"plyx_ver": "1"}'),
])
async def test_the_release_routes_refuse_anonymous_requests(method, path, body, anon_fetch, release_service):
    response = await anon_fetch(path, method=method, body=body)
    assert response.code == 403
    assert release_service.received == []


# --- Self-update route (outcomes that install nothing) ----------------------

@pytest.mark.parametrize("plyx_ver", ["1.3.0", None, 13, {"channel": "b\u00eata", "n": [1]}])
async def test_the_download_request_describes_the_host(plyx_ver, ask, release_service):
    release_service.answer_json(DOWNLOAD, 504, {})
    await ask(DOWNLOAD, plyx_ver=plyx_ver)
    [received] = release_service.received
    assert received.body == json.dumps({
        "plyx_ver": plyx_ver, "py_ver": f"{sys.version_info.major}.{sys.version_info.minor}",
        "arch": platform.machine(), "os": "linux", "product_type": "whl"}).encode()
    assert "Content-Type" not in received.headers


@pytest.mark.parametrize("body, status", [
    (b"{}", 400),
    (b'{"plyx_version": "1"}', 400),
    (b"[]", 500),        # no object: the framework's own error
    (b"", 500),
    (b"not json", 400),  # the framework's own 400
    (b'{"plyx_ver": NaN}', 400),  # no JSON either, though the interpreter reads it
    (b'{"plyx_ver": [1, -Infinity]}', 400),
])
async def test_an_update_without_a_version_asks_nobody(body, status, jp_fetch, release_service):
    response = await jp_fetch(*ROUTES[DOWNLOAD], method="POST", body=body, raise_error=False,
                              allow_nonstandard_methods=True)
    if body in (b"{}", b'{"plyx_version": "1"}'):
        assert_reply(response, 400, record(
            "BAD_REQUEST_FROM_CLIENT", "plyx_ver is required in the body of the request.", None))
    else:
        assert response.code == status and "result" not in json.loads(response.body)
    assert release_service.received == []


WHEEL, WHEEL_NAME = build_wheel("qel_plyx_never", "1.0", "")


@pytest.mark.parametrize("disposition", [
    None,
    f'attachment;  filename="{WHEEL_NAME}"',      # two blanks
    f'Attachment; filename="{WHEEL_NAME}"',       # capitalised
    f"attachment; filename={WHEEL_NAME}",         # unquoted
    'attachment; filename="qel_plyx_never-1.0.tar.gz"',   # a source archive would be built
    'attachment; filename="qel_plyx_never-1.0.zip"',
    'attachment; filename="-r x-1.0-py3-none-any.whl"',   # an option
    'attachment; filename="--index-url=https://x/"',
    f"attachment; filename=\"{WHEEL_NAME}; python_version<'3'\"",  # a marker
    # The name is the filename parameter's own value, never another one's.
    f'attachment; filename="notes.txt"; x="/{WHEEL_NAME}"',
    f'attachment; filename="notes.txt"; filename*=UTF-8\'\'{WHEEL_NAME}',
    f'inline; x="attachment; filename=\'{WHEEL_NAME}\'"',
    f'attachment; filename="dist/{WHEEL_NAME}/"',
])
async def test_a_package_that_is_no_wheel_is_neither_saved_nor_installed(disposition, ask, release_service,
                                                                         private_tempdir):
    headers = {} if disposition is None else {"Content-Disposition": disposition}
    release_service.answer(DOWNLOAD, status=200, body=WHEEL, headers=headers)
    response = await ask(DOWNLOAD)
    assert_reply(response, 500, record("UNHANDLED", "Plyx server error", None))
    assert list(private_tempdir.iterdir()) == []


# --- Redirects, deadlines and sizes -----------------------------------------

@pytest.fixture
def plain_service():
    """A plain-HTTP listener that records whatever reaches it."""
    with ReleaseService() as service:
        yield service


# Where a redirect points: built from the release service, the plain-HTTP
# listener and the route's own endpoint.
REDIRECTS = [
    (301, lambda s, plain, p: plain.url(p)),
    (302, lambda s, plain, p: plain.url(p)),
    (307, lambda s, plain, p: plain.url(p)),
    (308, lambda s, plain, p: plain.url(p)),
    (307, lambda s, plain, p: f"https://localhost:{s.port}{p}"),  # another host name
    (302, lambda s, plain, p: "file:///etc/hostname"),
    (308, lambda s, plain, p: s.url(p)),  # to itself, again and again
]


@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
@pytest.mark.parametrize("status, target", REDIRECTS, ids=["301-http", "302-http", "307-http", "308-http",
                                                          "307-other-host", "302-file", "308-loop"])
async def test_a_redirect_is_never_followed(endpoint, status, target, ask, release_service, plain_service,
                                            private_tempdir):
    plain_service.answer_json(endpoint, 200, {"result": {"plyx_release_notice": "from plain HTTP"}})
    release_service.answer(endpoint, status=status, headers={"Location": target(release_service, plain_service,
                                                                                endpoint)})
    response = await ask(endpoint)
    assert_reply(response, 500, record("UNHANDLED", "Plyx server error", EMPTY_DATA[endpoint]))
    assert [r.path for r in release_service.received] == [endpoint]
    assert plain_service.received == []
    assert list(private_tempdir.iterdir()) == []


@pytest.fixture
def download_limits(jp_serverapp):
    """Sets the self-update route's limits for the test."""
    def limit(**settings):
        for name, value in settings.items():
            setattr(jp_serverapp.config.QelPlyxUpdateConfiguration, name, value)
    return limit


JUNK = b"not a wheel, never installed " * 40


@pytest.mark.parametrize("endpoint, deadline", [(NOTICE, 3), (NOTICE_LATEST, 3), (DOWNLOAD, 2)])
@pytest.mark.parametrize("head_first", [False, True], ids=["head-trickles", "body-trickles"])
@pytest.mark.parametrize("length", [True, False], ids=["with-length", "to-the-close"])
async def test_a_trickling_service_is_cut_at_the_deadline(endpoint, deadline, head_first, length, ask,
                                                          release_service, download_limits, private_tempdir):
    download_limits(download_deadline=deadline)
    release_service.answer(endpoint, status=200, body=JUNK, trickle=0.5, head_first=head_first, length=length,
                           headers={"Content-Disposition": f'attachment; filename="{WHEEL_NAME}"'})
    started = time.monotonic()
    response = await ask(endpoint)
    took = time.monotonic() - started
    assert_reply(response, 500, record("UNHANDLED", "Plyx server error", EMPTY_DATA[endpoint]))
    assert deadline - 0.2 < took < deadline + 2
    assert list(private_tempdir.iterdir()) == []


async def test_a_fifth_notice_is_answered_while_four_trickle(ask, release_service):
    release_service.answer(NOTICE, status=200, body=b"{}", trickle=0.5)
    release_service.answer_json(NOTICE_LATEST, 200, {"result": "latest"})
    stuck = [asyncio.ensure_future(ask(NOTICE)) for _ in range(4)]
    while len(release_service.received) < 4:
        await asyncio.sleep(0.05)
    started = time.monotonic()
    assert_reply(await ask(NOTICE_LATEST), 200, record("SUCCESS", None, "latest"))
    assert time.monotonic() - started < 3 + 2
    for response in await asyncio.gather(*stuck):
        assert_reply(response, 500, record("UNHANDLED", "Plyx server error", {}))


async def test_a_second_update_is_served_once_the_first_ones_deadline_passed(ask, release_service,
                                                                            download_limits):
    download_limits(download_deadline=2)
    release_service.answer(DOWNLOAD, status=200, body=JUNK, trickle=0.5, head_first=True,
                           headers={"Content-Disposition": f'attachment; filename="{WHEEL_NAME}"'})
    first = asyncio.ensure_future(ask(DOWNLOAD))
    while not release_service.received:
        await asyncio.sleep(0.05)
    release_service.answer_json(DOWNLOAD, 504, {})
    started = time.monotonic()
    second = await ask(DOWNLOAD)
    assert_reply(second, 200, record("TIME_OUT", "Plyx server is unreachable", None))
    assert time.monotonic() - started < 2 + 2
    assert_reply(await first, 500, record("UNHANDLED", "Plyx server error", None))


@pytest.mark.parametrize("length", [True, False], ids=["declared", "undeclared"])
async def test_a_package_larger_than_allowed_is_refused(length, ask, release_service, download_limits,
                                                        private_tempdir):
    download_limits(download_max_bytes=len(JUNK) - 1)
    release_service.answer(DOWNLOAD, status=200, body=JUNK, length=length,
                           headers={"Content-Disposition": f'attachment; filename="{WHEEL_NAME}"'})
    assert_reply(await ask(DOWNLOAD), 500, record("UNHANDLED", "Plyx server error", None))
    assert list(private_tempdir.iterdir()) == []


NOTICE_MAX_BYTES = 16 << 20


@pytest.mark.parametrize("over", [0, 1], ids=["at-the-bound", "over-the-bound"])
@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
async def test_a_reply_held_in_memory_is_bounded(endpoint, over, ask, release_service, download_limits):
    """A notice, and the 401 reply of the self-update route, are read whole
    only up to their bound (a notice's own, the package's for the update)."""
    def reply_with(text):
        return {DOWNLOAD: {"detail": text}, NOTICE: {"result": {"plyx_release_notice": text}},
                NOTICE_LATEST: {"result": text}}[endpoint]

    if endpoint == DOWNLOAD:
        status, text = 401, "x" * 1000
        download_limits(download_max_bytes=len(json.dumps(reply_with(text))) - over)
    else:
        status, text = 200, "x" * (NOTICE_MAX_BYTES + over - len(json.dumps(reply_with(""))))
    release_service.answer_json(endpoint, status, reply_with(text))
    response = await ask(endpoint)
    if over:
        assert_reply(response, 500, record("UNHANDLED", "Plyx server error", EMPTY_DATA[endpoint]))
    elif endpoint == DOWNLOAD:
        assert_reply(response, 200, record("INVALID_USER", "Invalid user", reply_with(text)))
    else:
        assert_reply(response, 200, record("SUCCESS", None, text))


# --- The event loop keeps serving --------------------------------------------

async def timed_status(jp_fetch):
    started = time.monotonic()
    response = await jp_fetch("api", "status")
    assert response.code == 200
    return time.monotonic() - started


@pytest.mark.parametrize("endpoint", [NOTICE, NOTICE_LATEST, DOWNLOAD])
async def test_the_server_answers_while_the_service_is_slow(endpoint, ask, jp_fetch, release_service):
    release_service.answer(endpoint, status=504, body=b"{}", delay=2)
    route = asyncio.ensure_future(ask(endpoint))
    await asyncio.sleep(0.3)
    assert not route.done()
    assert await timed_status(jp_fetch) < 1
    assert not route.done()
    assert_reply(await route, 200, record("TIME_OUT", "Plyx server is unreachable", EMPTY_DATA[endpoint]))


async def test_two_updates_run_one_after_the_other(ask, release_service):
    release_service.answer(DOWNLOAD, status=504, body=b"{}", delay=1)
    first, second = await asyncio.gather(ask(DOWNLOAD), ask(DOWNLOAD))
    assert first.code == second.code == 200
    one, other = sorted(release_service.received, key=lambda r: r.started)
    assert other.started >= one.ended


@pytest.mark.parametrize("system, executable, machine, arch", [
    # A desktop installation still asks for a wheel.
    ("Linux", "/opt/Plyx/resources/qel-plyx-venv/bin/python", "x86_64", "x86_64"),
    ("Windows", r"C:\Plyx\resources\qel-plyx-venv\Scripts\python.exe", "AMD64", "x86_64"),
    # A machine name that holds "linux" is sent as "linux".
    ("Linux", "/usr/bin/python3", "x86_64-linux", "linux"),
])
async def test_the_download_request_always_asks_for_a_wheel(system, executable, machine, arch, ask,
                                                            release_service, monkeypatch):
    uname = platform.uname()._replace(machine=machine)
    monkeypatch.setattr(platform, "uname", lambda: uname)
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(sys, "executable", executable)
    release_service.answer_json(DOWNLOAD, 500, {})
    await ask(DOWNLOAD)
    sent = json.loads(release_service.received[0].body)
    assert (sent["arch"], sent["os"], sent["product_type"]) == (arch, system.lower(), "whl")


# --- Reply methods -----------------------------------------------------------

class RecordingHandler:
    """Stands in for the request handler: records what the reply method does."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, *args))


@pytest.fixture(params=["bulletinbase:Bulletinbase", "selfrenew:Selfrenew"])
def reply_method(request):
    import importlib

    module, name = request.param.split(":")
    cls = getattr(importlib.import_module(f"qel_plyx.server.handlers.update.{module}"), name)
    return cls._finish_with_result


def test_the_reply_method_sends_the_declared_length_last(reply_method):
    from http import HTTPStatus

    handler = RecordingHandler()
    reply_method(handler, status_code=HTTPStatus.BAD_REQUEST, result={"msg": "\u00e9\U0001f680", "n": 1})
    text = '{"msg": "\\u00e9\\ud83d\\ude80", "n": 1}'
    assert handler.calls == [("set_header", "Content-Type", "application/json"),
                             ("set_header", "Content-Length", str(len(text))),
                             ("set_status", 400), ("finish", text)]
    assert type(handler.calls[2][1]) is int


def test_the_update_reply_method_takes_only_a_dict():
    from qel_plyx.server.handlers.update.selfrenew import Selfrenew

    for result in (None, [("result", "SUCCESS")], "text"):
        handler = RecordingHandler()
        with pytest.raises(TypeError):
            Selfrenew._finish_with_result(handler, 200, result)
        assert handler.calls == []
