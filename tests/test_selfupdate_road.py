"""The self-update road for real: a Jupyter server running from a throwaway
virtual environment downloads a wheel from the fake release service and
installs it there with that environment's own pip. The environment that
runs the tests is never installed into."""

import importlib.metadata
import json
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests
from patience import ANSWER_SECONDS
from release_fixtures import pki  # noqa: F401  (fixture)
from release_fixtures import auth, running_server
from release_kit import DOWNLOAD, NOTICE_LATEST, ReleaseService, build_wheel

import qel_plyx

PROBE = "qel_plyx_probe"


@pytest.fixture(scope="module")
def throwaway_python(tmp_path_factory):
    """A fresh virtual environment with its own pip that sees the running
    environment's packages and the package under test through a .pth file,
    so nothing needs installing there but what the route installs."""
    folder = tmp_path_factory.mktemp("road") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(folder)], check=True, timeout=300)
    python = folder / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True, timeout=ANSWER_SECONDS).stdout.strip()
    outer = [p for p in sys.path if p.endswith(("site-packages", "dist-packages"))]
    source = str(Path(qel_plyx.__file__).resolve().parents[1])
    (Path(site) / "outer-environment.pth").write_text("\n".join([*outer, source]) + "\n")
    return python


@pytest.fixture(scope="module")
def road_service(pki):
    _, cert_file, key_file = pki["trusted"]
    with ReleaseService(cert_file, key_file) as service:
        yield service


@pytest.fixture(scope="module")
def road_server(throwaway_python, road_service, pki, tmp_path_factory):
    """The server under test, started from the throwaway environment."""
    with running_server(throwaway_python, road_service, pki, tmp_path_factory.mktemp("server")) as server:
        yield server


def update(server, plyx_ver="9.9"):
    return requests.post(server["url"] + "/qel-plyx/release/update", data=json.dumps({"plyx_ver": plyx_ver}),
                         headers=auth(), timeout=ANSWER_SECONDS)


def installed_version(python, distribution):
    """The distribution's version and folder as the throwaway environment's
    package metadata gives them, or None."""
    found = subprocess.run(
        [str(python), "-c",
         "import importlib.metadata as m, sys\n"
         "try:\n d = m.distribution(sys.argv[1])\nexcept m.PackageNotFoundError:\n print('-')\n"
         "else:\n print(d.version, d.locate_file(''))", distribution],
        check=True, capture_output=True, text=True, timeout=ANSWER_SECONDS).stdout.split()
    return None if found == ["-"] else tuple(found)


def assert_untouched_here(distribution):
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        importlib.metadata.distribution(distribution)


def test_an_update_installs_the_release_into_the_server_interpreter(road_server, road_service,
                                                                    throwaway_python):
    venv = throwaway_python.parents[1]
    for version, disposition in [
        # Folder parts are dropped: the file lands in the temporary folder.
        ("1.0", 'attachment; filename="../dist/{}"'),
        # Single quotes, no blank, and a newer release over the installed one.
        ("2.0", "attachment;filename='{}'"),
        # A further parameter is no part of the name.
        ("3.0", 'attachment; filename="{}"; size="3"'),
    ]:
        wheel, name = build_wheel(PROBE, version, f"VERSION = {version!r}\n")
        road_service.answer(DOWNLOAD, status=200, body=wheel,
                            headers={"Content-Disposition": disposition.format(name)})
        response = update(road_server)
        assert (response.status_code, response.content) == (
            200, b'{"result": "SUCCESS", "msg": null, "data": null}')
        assert response.headers["Content-Length"] == str(len(response.content))
        found_version, location = installed_version(throwaway_python, PROBE)
        assert found_version == version
        assert Path(location).resolve().is_relative_to(venv.resolve())
        assert list(road_server["tmp"].iterdir()) == []
    assert json.loads(road_service.received[-1].body)["plyx_ver"] == "9.9"
    assert_untouched_here(PROBE)
    assert not road_server["trap"].exists()
    # The server goes on running the code it has loaded.
    assert requests.get(road_server["url"] + "/api/status", headers=auth(), timeout=ANSWER_SECONDS).ok


def test_a_corrupt_wheel_is_unhandled_and_leaves_nothing(road_server, road_service, throwaway_python):
    _, name = build_wheel("qel_plyx_corrupt", "1.0", "")
    road_service.answer(DOWNLOAD, status=200, body=b"PK\x03\x04 not really a wheel",
                        headers={"Content-Disposition": f'attachment; filename="{name}"'})
    response = update(road_server)
    assert (response.status_code, response.content) == (
        500, b'{"result": "UNHANDLED", "msg": "Plyx server error", "data": null}')
    assert installed_version(throwaway_python, "qel_plyx_corrupt") is None
    assert list(road_server["tmp"].iterdir()) == []
    assert_untouched_here("qel_plyx_corrupt")


def test_the_command_line_settings_reach_the_notice_routes(road_server, road_service):
    road_service.answer_json(NOTICE_LATEST, 200, {"result": {"version": "2.0"}})
    response = requests.get(road_server["url"] + "/qel-plyx/release/notice/latest", headers=auth(),
                            timeout=ANSWER_SECONDS)
    assert (response.status_code, response.json()) == (
        200, {"result": "SUCCESS", "msg": None, "data": {"version": "2.0"}})


def peak_memory_growth(pid):
    """Starts measuring the process's peak resident memory; the returned
    function gives how far the peak has risen above the resident memory of
    the start, in bytes."""
    def field(name):
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
        raise AssertionError(name)

    Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from now
    start = field("VmRSS")
    return lambda: field("VmHWM") - start


def test_a_package_of_one_gibibyte_is_streamed_to_disk(road_server, road_service, throwaway_python):
    """Within the default maximum; the server's memory barely grows. The
    body is no wheel, so the installer refuses it."""
    _, name = build_wheel("qel_plyx_huge", "1.0", "")
    road_service.answer(DOWNLOAD, status=200, filler=1 << 30,
                        headers={"Content-Disposition": f'attachment; filename="{name}"'})
    growth = peak_memory_growth(road_server["pid"])
    response = update(road_server)
    assert (response.status_code, response.content) == (
        500, b'{"result": "UNHANDLED", "msg": "Plyx server error", "data": null}')
    assert growth() < 64 << 20
    assert road_service.received[-1].ended  # the service sent the whole gibibyte
    assert list(road_server["tmp"].iterdir()) == []
    assert installed_version(throwaway_python, "qel_plyx_huge") is None


def processes_below(folder):
    """Processes whose command line names something below `folder`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if str(folder) in (entry / "cmdline").read_bytes().decode(errors="replace"):
                found.append(entry.name)
        except OSError:
            pass
    return found


def test_a_hung_installer_is_ended_at_its_limit_and_the_next_update_runs(throwaway_python, road_service, pki,
                                                                       tmp_path):
    """pip waits for the page of its package links forever: the server ends
    it after the installer's time limit."""
    silent = socket.create_server(("127.0.0.1", 0))  # accepts connections, never answers
    links = f"http://127.0.0.1:{silent.getsockname()[1]}/"
    limit = 3
    with silent, running_server(throwaway_python, road_service, pki, tmp_path,
                                f"--QelPlyxUpdateConfiguration.installer_time_limit={limit}",
                                env={"PIP_FIND_LINKS": links, "PIP_TIMEOUT": "600"}) as server:
        wheel, name = build_wheel("qel_plyx_stuck", "1.0", "", requires=["qel-plyx-absent-dependency"])
        road_service.answer(DOWNLOAD, status=200, body=wheel,
                            headers={"Content-Disposition": f'attachment; filename="{name}"'})
        started = time.monotonic()
        response = update(server)
        assert (response.status_code, response.content) == (
            500, b'{"result": "UNHANDLED", "msg": "Plyx server error", "data": null}')
        assert limit <= time.monotonic() - started < limit + 10
        assert processes_below(server["tmp"]) == []
        # The route's folder is gone; pip, ended at once, leaves its own behind.
        assert [p.name for p in server["tmp"].iterdir() if not p.name.startswith("pip-")] == []
        road_service.answer_json(DOWNLOAD, 504, {})
        response = update(server)
        assert (response.status_code, response.json()["result"]) == (200, "TIME_OUT")
    assert installed_version(throwaway_python, "qel_plyx_stuck") is None
