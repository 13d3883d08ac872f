"""qel_plyx's settings are checked when the server loads the extension: a
wrong one stops a real server at once with one log line naming the setting,
the value given and what it takes; the largest values the settings take are
ones the routes can use."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import requests
from traitlets.config import Config

from cachepipe import multipart
from patience import ANSWER_SECONDS
from release_kit import free_port

import qel_plyx
from qel_plyx.common import settings

SOURCE = str(Path(qel_plyx.__file__).resolve().parents[1])
STOP = "qel_plyx cannot start: "


def start_server(home, *options, config=None, env_more=None):
    """Runs a server with the extension and `options` on its command line
    (and `config`, its configuration file's other settings; `env`, more
    environment variables) until it ends; returns its exit status and what
    it logged."""
    for name in ("config", "data", "runtime", "root"):
        (home / name).mkdir()
    (home / "config" / "jupyter_server_config.json").write_text(json.dumps(
        {"ServerApp": {"jpserver_extensions": {"qel_plyx": True}}, **(config or {})}))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "PYTHON"))}
    env.update(PYTHONPATH=SOURCE, JUPYTER_CONFIG_DIR=str(home / "config"),
               JUPYTER_DATA_DIR=str(home / "data"), JUPYTER_RUNTIME_DIR=str(home / "runtime"))
    env.update(env_more or {})
    try:
        ended = subprocess.run(
            [sys.executable, "-m", "jupyter_server", "--no-browser", "--allow-root",
             "--ServerApp.ip=127.0.0.1", f"--ServerApp.port={free_port()}",
             f"--ServerApp.root_dir={home / 'root'}", *options],
            env=env, cwd=home / "root", stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=120)
    except subprocess.TimeoutExpired as err:
        pytest.fail(f"the server ran on with a wrong setting:\n{err.stderr}")
    return ended.returncode, ended.stdout + ended.stderr


@pytest.mark.parametrize("options, config, said", [
    (["--QelPlyxWorkerConfiguration.max_processes=2"], None,
     "the setting QelPlyxWorkerConfiguration.max_processes=2 is refused; it takes an integer of at least 4."),
    (["--QelPlyxImportConfiguration.max_body_size=-5"], None,
     "the setting QelPlyxImportConfiguration.max_body_size=-5 is refused; it takes an integer of at least 0."),
    (["--QelPlyxImportConfiguration.max_body_size=lots"], None,
     "the setting QelPlyxImportConfiguration.max_body_size=lots is refused; it takes an integer of at least 0."),
    (["--QelPlyxCacheConfiguration.import_max_body_size=lots"], None,
     "the setting QelPlyxCacheConfiguration.import_max_body_size=lots is refused; "
     "it takes an integer from 0 to 1000000000000000000."),
    (["--QelPlyxUpdateConfiguration.download_deadline=soon"], None,
     "the setting QelPlyxUpdateConfiguration.download_deadline=soon is refused; "
     "it takes a number from 0.001 to 1000000000."),
    # NaN passes the bounds of a plain number
    (["--QelPlyxUpdateConfiguration.installer_time_limit=nan"], None,
     "the setting QelPlyxUpdateConfiguration.installer_time_limit=nan is refused; "
     "it takes a number from 0.001 to 1000000000."),
    (["--QelPlyxUpdateConfiguration.download_max_bytes=10000000000000000000"], None,
     "the setting QelPlyxUpdateConfiguration.download_max_bytes=10000000000000000000 is refused; "
     "it takes an integer from 1 to 1000000000000000000."),
    (["--QelPlyxKfpConfiguration.interpeter=/usr/bin/python3"], None,
     "QelPlyxKfpConfiguration has no setting 'interpeter' (its settings: interpreter)."),
    # a configuration file's value is shown as its type has it
    ([], {"QelPlyxCacheConfiguration": {"import_max_body_size": "5"}},
     "the setting QelPlyxCacheConfiguration.import_max_body_size='5' is refused; "
     "it takes an integer from 0 to 1000000000000000000."),
    # the release service is only ever asked over TLS
    (["--QelPlyxUpdateConfiguration.notice_endpoint=http://127.0.0.1:9/notice"], None,
     "the setting QelPlyxUpdateConfiguration.notice_endpoint=http://127.0.0.1:9/notice is refused; "
     "it takes an https:// URL, or None."),
    (["--QelPlyxUpdateConfiguration.download_endpoint=releases.example/download"], None,
     "the setting QelPlyxUpdateConfiguration.download_endpoint=releases.example/download is refused; "
     "it takes an https:// URL, or None."),
    ([], {"QelPlyxUpdateConfiguration": {"notice_latest_endpoint": "https://:443/latest"}},
     "the setting QelPlyxUpdateConfiguration.notice_latest_endpoint='https://:443/latest' is refused; "
     "it takes an https:// URL, or None."),
    # a settings class that does not exist would be taken silently, with its defaults used
    (["--QelPlyxWorkerConfig.max_processes=8"], None,
     "there is no settings class QelPlyxWorkerConfig (the settings classes: QelPlyxCacheConfiguration, "
     "QelPlyxImportConfiguration, QelPlyxKfpConfiguration, QelPlyxUpdateConfiguration, "
     "QelPlyxWorkerConfiguration)."),
    ([], {"QelPlyxUpdate": {"notice_endpoint": "https://x/"}},
     "there is no settings class QelPlyxUpdate (the settings classes: QelPlyxCacheConfiguration, "
     "QelPlyxImportConfiguration, QelPlyxKfpConfiguration, QelPlyxUpdateConfiguration, "
     "QelPlyxWorkerConfiguration)."),
])
def test_a_wrong_setting_stops_the_server_with_one_line(tmp_path, options, config, said):
    status, log = start_server(tmp_path, *options, config=config)
    assert status == 1, log
    assert [line.split("] ", 1)[1] for line in log.splitlines() if STOP in line] == [STOP + said], log
    assert "Traceback" not in log, log


def test_each_wrong_setting_has_its_line(tmp_path):
    status, log = start_server(tmp_path, "--QelPlyxWorkerConfiguration.max_processes=0",
                               "--QelPlyxUpdateConfiguration.download_deadline=-inf")
    assert status == 1, log
    assert [line.split(STOP, 1)[1].split(" is refused")[0] for line in log.splitlines() if STOP in line] == [
        "the setting QelPlyxUpdateConfiguration.download_deadline=-inf",
        "the setting QelPlyxWorkerConfiguration.max_processes=0"]


@pytest.mark.parametrize("value", ["http://127.0.0.1:9/latest", "not a url", "https://host:99999/x"])
def test_an_endpoint_from_the_environment_is_checked_as_the_setting_is(tmp_path, value):
    status, log = start_server(tmp_path, env_more={"QEL_PLYX_UPDATE_NOTICE_LATEST_ENDPOINT": value})
    assert status == 1, log
    assert [line.split(STOP, 1)[1] for line in log.splitlines() if STOP in line] == [
        f"the environment variable QEL_PLYX_UPDATE_NOTICE_LATEST_ENDPOINT={value} is refused "
        "(it stands in for QelPlyxUpdateConfiguration.notice_latest_endpoint); it takes an https:// URL, or None."]


def test_a_setting_given_overrides_its_environment_variable_in_the_check_too(tmp_path):
    # the variable is not used, so it stops nothing; the setting's own value is checked
    status, log = start_server(tmp_path, "--QelPlyxUpdateConfiguration.notice_endpoint=ftp://x/",
                               env_more={"QEL_PLYX_UPDATE_NOTICE_ENDPOINT": "http://x/"})
    assert status == 1, log
    assert [line.split(STOP, 1)[1].split(" is refused")[0] for line in log.splitlines() if STOP in line] == [
        "the setting QelPlyxUpdateConfiguration.notice_endpoint=ftp://x/"]


def test_every_settings_class_of_the_package_is_checked():
    found = {cls.__name__ for cls in settings.settings_classes()}
    assert found >= {"QelPlyxWorkerConfiguration", "QelPlyxImportConfiguration", "QelPlyxCacheConfiguration",
                     "QelPlyxUpdateConfiguration", "QelPlyxKfpConfiguration"}


LARGEST = {"import_max_body_size": settings.MAX_BYTES}
UPDATE_LARGEST = {"download_deadline": float(settings.MAX_SECONDS), "download_max_bytes": settings.MAX_BYTES,
                  "installer_time_limit": float(settings.MAX_SECONDS)}


@pytest.fixture
def jp_server_config(jp_server_config):
    refused = f"https://127.0.0.1:{free_port()}/"
    jp_server_config.QelPlyxCacheConfiguration = Config(LARGEST)
    jp_server_config.QelPlyxUpdateConfiguration = Config(
        UPDATE_LARGEST, download_endpoint=refused + "download", notice_endpoint=refused + "notice",
        notice_latest_endpoint=refused + "latest")
    return jp_server_config


async def test_the_routes_use_the_largest_values_the_settings_take(jp_fetch):
    body, headers = multipart({"kernel_id": "nobody"}, [("cache_archive", "x.tar.gz", b"not an archive")])
    imported = await jp_fetch("qel-plyx", "cache", "import", method="POST", body=body, headers=headers,
                              raise_error=False)
    # read through to the route's own answer
    assert (imported.code, json.loads(imported.body)["message"]) == (500, "kernel_id: 'nobody' not valid.")
    updated = await jp_fetch("qel-plyx", "release", "update", method="POST", body=json.dumps({"plyx_ver": "9"}),
                             raise_error=False)
    assert (updated.code, json.loads(updated.body)["result"]) == (200, "DISCONNECTION")


def test_a_relative_cache_root_is_the_servers_folder_for_kernels_in_other_folders(tmp_path):
    """The server starts in its root folder, a notebook's kernel in the
    notebook's folder: both must keep and find the caches in one place."""
    from release_fixtures import auth, running_server
    from test_serve import KernelSession

    with running_server(sys.executable, None, None, tmp_path,
                        env={"PYTHONPATH": SOURCE, "QEL_PLYX_TEMP_DIR": "caches"}) as server:
        (tmp_path / "root" / "sub").mkdir()
        session = requests.post(server["url"] + "/api/sessions", headers=auth(), timeout=ANSWER_SECONDS, json={
            "path": "sub/nb.ipynb", "name": "nb.ipynb", "type": "notebook", "kernel": {"name": "python3"}})
        kernel_id = session.json()["kernel"]["id"]
        ws_url = server["url"].replace("http://", "ws://") + f"/api/kernels/{kernel_id}/channels"
        kernel = KernelSession(ws_url, auth()["Authorization"].split()[1])
        try:
            # the kernel writes one cache file where its engine keeps them
            said = kernel.execute(
                "import os\n"
                "from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY as root\n"
                "folder = root\n"
                "for part in ('pipelines', 'pipeline-k', 'component-c'):\n"
                "    folder = folder / part\n"
                "for made in (root, root / 'pipelines', root / 'pipelines' / 'pipeline-k', folder):\n"
                "    os.makedirs(made, mode=0o700, exist_ok=True)\n"
                "(folder / 'result').write_bytes(b'x' * 1234)\n"
                "print(os.getcwd(), root)")
        finally:
            kernel.close()
        assert said.split() == [str(tmp_path / "root" / "sub"), str(tmp_path / "root" / "caches")]
        # ... and the server measures it there
        size = requests.get(server["url"] + "/qel-plyx/info/cache", headers=auth(), timeout=ANSWER_SECONDS)
        assert (size.status_code, size.json()) == (200, {"cache_size": "1234B"})
