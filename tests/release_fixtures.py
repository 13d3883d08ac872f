"""Fixtures of the release route tests: test certificates, a trusted and an
untrusted fake release service, a server configured to use them, and real
servers started as processes of their own."""

import contextlib
import json
import os
import subprocess
import time

import pytest
import requests
from patience import ANSWER_SECONDS, START_SECONDS
from release_kit import DOWNLOAD, NOTICE, NOTICE_LATEST, ReleaseService, free_port, make_pki
from traitlets.config import Config

TOKEN = "road-test-token"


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


def auth():
    return {"Authorization": f"token {TOKEN}"}


@contextlib.contextmanager
def running_server(python, service, pki, home, *options, env=()):
    """A server started from `python` with the release service given on the
    command line (none: no release service), its files below `home`."""
    for name in ("config", "data", "runtime", "root", "tmp", "cache"):
        (home / name).mkdir()
    (home / "config" / "jupyter_server_config.json").write_text(
        json.dumps({"ServerApp": {"jpserver_extensions": {"qel_plyx": True}}}))
    # A module named like the installer in the notebook root, the server's
    # working folder: it must never run in place of the real installer.
    (home / "root" / "pip.py").write_text(
        f"open({str(home / 'trap-ran')!r}, 'w').close()\nraise SystemExit(0)\n")
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("PYTHON", "JUPYTER", "PIP_", "QEL_PLYX", "REQUESTS_", "VIRTUAL_ENV"))}
    environment.update(JUPYTER_CONFIG_DIR=str(home / "config"), JUPYTER_DATA_DIR=str(home / "data"),
                       JUPYTER_RUNTIME_DIR=str(home / "runtime"), TMPDIR=str(home / "tmp"),
                       QEL_PLYX_TEMP_DIR=str(home / "cache"),
                       PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
    release = []
    if service is not None:
        environment["REQUESTS_CA_BUNDLE"] = pki["trusted"][0]
        release = [f"--QelPlyxUpdateConfiguration.download_endpoint={service.url(DOWNLOAD)}",
                   f"--QelPlyxUpdateConfiguration.notice_endpoint={service.url(NOTICE)}",
                   f"--QelPlyxUpdateConfiguration.notice_latest_endpoint={service.url(NOTICE_LATEST)}"]
    environment.update(env)
    port = free_port()
    log = open(home / "server.log", "wb")
    process = subprocess.Popen(
        [str(python), "-m", "jupyter_server", "--no-browser", "--allow-root", "--ServerApp.ip=127.0.0.1",
         f"--ServerApp.port={port}", "--ServerApp.port_retries=0", f"--IdentityProvider.token={TOKEN}",
         f"--ServerApp.root_dir={home / 'root'}", *release, *options],
        env=environment, stdout=log, stderr=subprocess.STDOUT, cwd=home / "root")
    server = {"url": f"http://127.0.0.1:{port}", "tmp": home / "tmp", "trap": home / "trap-ran",
              "pid": process.pid}
    try:
        # Until it answers: refused while it starts, slow to answer on a
        # loaded machine; only its end or the deadline fails the test.
        deadline = time.monotonic() + START_SECONDS
        while True:
            assert process.poll() is None, (home / "server.log").read_text()
            try:
                if requests.get(server["url"] + "/api/status", headers=auth(), timeout=ANSWER_SECONDS).ok:
                    break
            except requests.RequestException:
                pass
            if time.monotonic() > deadline:
                pytest.fail("the server did not start:\n" + (home / "server.log").read_text())
            time.sleep(0.1)
        yield server
    finally:
        process.terminate()
        try:
            process.wait(timeout=ANSWER_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
