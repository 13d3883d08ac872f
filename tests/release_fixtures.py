"""Fixtures of the release route tests: test certificates, a trusted and an
untrusted fake release service, and a server configured to use them."""

import json

from traitlets.config import Config

import pytest
from release_kit import DOWNLOAD, NOTICE, NOTICE_LATEST, ReleaseService, make_pki


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    return {"trusted": make_pki(folder, "trusted"), "untrusted": make_pki(folder, "untrusted")}


@pytest.fixture
def release_service(pki, monkeypatch):
    """The release service, trusted by the server under test through the
    requests library's CA bundle."""
    ca_file, cert_file, key_file = pki["trusted"]
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca_file)
    with ReleaseService(cert_file, key_file) as service:
        yield service


@pytest.fixture
def untrusted_service(pki, release_service):
    _, cert_file, key_file = pki["untrusted"]
    with ReleaseService(cert_file, key_file) as service:
        yield service


def endpoints(base):
    return {"download_endpoint": base + DOWNLOAD, "notice_endpoint": base + NOTICE,
            "notice_latest_endpoint": base + NOTICE_LATEST}


@pytest.fixture
def jp_server_config(jp_server_config, release_service):
    jp_server_config.QelPlyxUpdateConfiguration = Config(endpoints(release_service.url()))
    return jp_server_config


@pytest.fixture
def point_routes_at(jp_serverapp):
    """Points the server's release routes at another base URL (None: at no
    service at all)."""
    def point(base):
        if base is None:
            del jp_serverapp.config["QelPlyxUpdateConfiguration"]
        else:
            jp_serverapp.config.QelPlyxUpdateConfiguration = Config(endpoints(base))
    return point


def assert_reply(response, status, record):
    """The route answered `record` as the standard JSON text, with status
    and headers to match."""
    text = json.dumps(record)
    assert (response.code, response.body) == (status, text.encode("ascii"))
    assert response.headers["Content-Type"] == "application/json"
    assert response.headers["Content-Length"] == str(len(response.body))
