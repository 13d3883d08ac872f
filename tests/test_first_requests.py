"""The first requests of a freshly started server, all at once: every route
whose work runs on a worker thread or in a thread pool (release notices,
self-update, pipeline exports, cache routes) is reached for the first time
from several threads together. Everything the server looks up on first use
must be made once without stopping the others: every request answers, and
the server keeps answering meanwhile."""

import io
import json
import sys
import tarfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import requests
from cachepipe import multipart
from patience import ANSWER_SECONDS
from release_fixtures import auth, pki, running_server  # noqa: F401  (fixture)
from release_kit import DOWNLOAD, NOTICE, NOTICE_LATEST, ReleaseService

import qel_plyx

FRESH_SERVERS = 3
EACH = 3  # requests per route in a burst


@pytest.fixture
def service(pki):  # noqa: F811
    _, cert_file, key_file = pki["trusted"]
    with ReleaseService(cert_file, key_file) as service:
        service.answer_json(NOTICE, 200, {"result": {"plyx_release_notice": "n"}})
        service.answer_json(NOTICE_LATEST, 200, {"result": "latest"})
        service.answer_json(DOWNLOAD, 504, {})  # nothing is ever installed
        yield service


def cached_pipeline(server, home):
    """A real kernel of the server and its pipeline, reported on the DAG
    route, with one cached component. Returns the kernel id and the archive
    of that component's cache."""
    kernel_id = requests.post(server["url"] + "/api/kernels", json={"name": "python3"}, headers=auth(),
                              timeout=ANSWER_SECONDS).json()["id"]
    folder = home / "cache" / "pipelines" / f"pipeline-{kernel_id}" / "component-a"
    folder.mkdir(parents=True)
    (folder / "data.bin").write_bytes(b"cached" * 1000)
    component = {"identifier": "a", "name": "step a", "code": "x = 1\n", "execution_status": "successful",
                 "diskcache_status": "cached", "diskcache_dir": str(folder), "parent_ids": []}
    report = {"procedure": "pipeline:updated", "status": "successful", "msg": "", "failed": {},
              "successful": {"identifier": kernel_id, "components": {"a": component},
                             "diskcache_dir": str(folder.parent)}}
    response = requests.post(f"{server['url']}/qel-plyx/dag/kernels/{kernel_id}", data=json.dumps(report),
                             headers=auth(), timeout=ANSWER_SECONDS)
    assert response.status_code == 200, response.text
    described = {"a": {"component_name": "step a", "component_metadata": {}, "component_cell_code": "x = 1\n",
                       "component_cache_dir": str(folder), "execution_status": "successful",
                       "parent_ids": []}}
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data in [("pipeline.json", json.dumps(described).encode()),
                           ("component-a/data.bin", b"restored" * 1000)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return kernel_id, out.getvalue()


def burst(server, kernel_id, archive):
    """One request to each route, EACH times: (label, method, path, options)."""
    selection = {"kernel_id": kernel_id, "cell_id": json.dumps(["a"]), "ipynb_name": "pipeline.ipynb"}
    body, headers = multipart({"kernel_id": kernel_id}, [("cache_archive", "pipeline-diskcache.tar.gz", archive)])
    requests_of_a_burst = [
        ("notice", "GET", "/qel-plyx/release/notice", {"params": {"plyx_release_notice_id": "1"}}),
        ("latest notice", "GET", "/qel-plyx/release/notice/latest", {}),
        ("update", "POST", "/qel-plyx/release/update", {"data": json.dumps({"plyx_ver": "9"})}),
        ("native export", "GET", "/qel-plyx/pipeline/export/native", {"params": selection}),
        ("script export", "GET", "/qel-plyx/pipeline/export/script", {"params": selection}),
        ("tarvel export", "GET", "/qel-plyx/pipeline/export/tarvel", {"params": selection}),
        ("cache export", "GET", "/qel-plyx/cache/export",
         {"params": {"kernel_id": kernel_id, "ipynb_name": "pipeline.ipynb"}}),
        ("cache import", "POST", "/qel-plyx/cache/import", {"data": body, "headers": headers}),
        ("cache size", "GET", "/qel-plyx/info/cache", {"params": {"kernel_id": kernel_id}}),
        ("cache clearing", "POST", "/qel-plyx/cache/clear", {}),
    ]
    return [entry for entry in requests_of_a_burst for _ in range(EACH)]


def send(server, label, method, path, options):
    options = dict(options)
    options["headers"] = {**auth(), **options.get("headers", {})}
    try:
        return label, requests.request(method, server["url"] + path, timeout=ANSWER_SECONDS, **options).status_code
    except requests.RequestException as err:
        return label, f"no answer: {err}"


@pytest.mark.parametrize("trial", range(FRESH_SERVERS))
def test_concurrent_first_requests_on_a_fresh_server_all_answer(trial, service, pki, tmp_path):  # noqa: F811
    source = str(Path(qel_plyx.__file__).resolve().parents[1])
    with running_server(sys.executable, service, pki, tmp_path, env={"PYTHONPATH": source}) as server:
        kernel_id, archive = cached_pipeline(server, tmp_path)
        status_waits = []
        finished = threading.Event()

        def watch_status():
            while not finished.is_set():
                started = time.monotonic()
                try:
                    ok = requests.get(server["url"] + "/api/status", headers=auth(), timeout=10).ok
                except requests.RequestException:
                    ok = False
                status_waits.append((ok, time.monotonic() - started))
                time.sleep(0.1)

        watcher = threading.Thread(target=watch_status)
        watcher.start()
        entries = burst(server, kernel_id, archive)
        try:
            with ThreadPoolExecutor(max_workers=len(entries)) as pool:
                start = threading.Barrier(len(entries))

                def together(entry):
                    start.wait()
                    return send(server, *entry)

                outcomes = list(pool.map(together, entries))
        finally:
            finished.set()
            watcher.join()
        unanswered = [(label, status) for label, status in outcomes if not isinstance(status, int)]
        assert unanswered == []
        assert status_waits and all(ok for ok, _ in status_waits), status_waits
        # The release routes answered what the service said.
        assert {status for label, status in outcomes if label in ("notice", "latest notice", "update")} == {200}
