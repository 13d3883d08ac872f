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
from traitlets.config import Config

from cachepipe import multipart
from release_kit import free_port

import qel_plyx
from qel_plyx.common import settings

SOURCE = str(Path(qel_plyx.__file__).resolve().parents[1])
STOP = "qel_plyx cannot start: "


def start_server(home, *options, config=None):
    """Runs a server with the extension and `options` on its command line
    (and `config`, its configuration file's other settings) until it ends;
    returns its exit status and what it logged."""
    for name in ("config", "data", "runtime", "root"):
        (home / name).mkdir()
    (home / "config" / "jupyter_server_config.json").write_text(json.dumps(
        {"ServerApp": {"jpserver_extensions": {"qel_plyx": True}}, **(config or {})}))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "PYTHON"))}
    env.update(PYTHONPATH=SOURCE, JUPYTER_CONFIG_DIR=str(home / "config"),
               JUPYTER_DATA_DIR=str(home / "data"), JUPYTER_RUNTIME_DIR=str(home / "runtime"))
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


def test_every_settings_class_of_the_package_is_checked():
    found = {cls.__name__ for cls in settings.settings_classes()}
    assert found >= {"QelPlyxWorkerConfiguration", "QelPlyxImportConfiguration", "QelPlyxCacheConfiguration",
                     "QelPlyxUpdateConfiguration", "QelPlyxKfpConfiguration"}


LARGEST = {"import_max_body_size": settings.MAX_BYTES}
UPDATE_LARGEST = {"download_deadline": float(settings.MAX_SECONDS), "download_max_bytes": settings.MAX_BYTES,
                  "installer_time_limit": float(settings.MAX_SECONDS)}


@pytest.fixture
def jp_server_config(jp_server_config):
    refused = f"http://127.0.0.1:{free_port()}/"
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
