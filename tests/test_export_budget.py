"""The server's worker processes under many Tarvel exports at once, through
the real route with the real Kubeflow Pipelines SDK: every export answers,
the processes below the server never pass the worker budget, none outlives
the server, and a worker killed in the middle of an export costs that
export alone."""

import asyncio
import json
import os
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import requests
import yaml
from patience import ANSWER_SECONDS
from proctree import TreeSampler, alive, below, command
from release_fixtures import auth, running_server

import qel_plyx
from qel_plyx.common import workerpool

from export_kit import export
from kfp_env import kfp_fixture
from test_export_tarvel import ALPHA, component, registry_entry

kfp_interpreter = kfp_fixture()
# The first test here may make the kfp environment (a pip install) for all.
pytestmark = pytest.mark.timeout(900)


def chain_report(kernel_id: str, size: int) -> dict:
    """The DAG route's record of a successful chain of `size` components."""
    components = {}
    for i in range(size):
        parents = [f"c{i - 1}"] if i else []
        components[f"c{i}"] = {
            "identifier": f"c{i}", "name": f"step {i}", "code": f"x{i} = {i} * alpha\n",
            "parent_ids": parents, "parent_names": [f"step {i - 1}"] if i else [],
            "inputs": ["alpha"], "outputs": [f"x{i}"], "imports": [],
            "execution_status": "successful"}
    info = {"identifier": kernel_id, "components": components,
            "parameters": [{"name": "alpha", "type": "float", "value": 0.5}]}
    return {"procedure": "pipeline:updated", "status": "successful", "msg": "", "successful": info,
            "failed": {}}


def tarvel_export(server, kernel_id):
    reply = requests.get(f"{server['url']}/qel-plyx/pipeline/export/tarvel", headers=auth(),
                         timeout=600, params={"kernel_id": kernel_id, "cell_id": "[]",
                                              "ipynb_name": "nb.ipynb"})
    return reply.status_code, reply.json()


@pytest.mark.parametrize("budget, exports, size", [
    (None, 20, 100),  # the default: three workers a core, and two
    (5, 4, 12),  # lowered: one export, two conversion and one SDK worker
])
def test_concurrent_tarvel_exports_stay_within_the_worker_budget(kfp_interpreter, tmp_path,
                                                                 budget, exports, size):
    options = [] if budget is None else [f"--QelPlyxWorkerConfiguration.max_processes={budget}"]
    budget = budget or workerpool.QelPlyxWorkerConfiguration().max_processes
    source = str(Path(qel_plyx.__file__).resolve().parents[1])
    env = {"PYTHONPATH": source, "QEL_PLYX_KFP_PYTHON": kfp_interpreter}
    with running_server(sys.executable, None, None, tmp_path, *options, env=env) as server:
        kernel_id = requests.post(server["url"] + "/api/kernels", json={"name": "python3"},
                                  headers=auth(), timeout=ANSWER_SECONDS).json()["id"]
        requests.post(f"{server['url']}/qel-plyx/dag/kernels/{kernel_id}", headers=auth(),
                      data=json.dumps(chain_report(kernel_id, size)), timeout=ANSWER_SECONDS).raise_for_status()
        with TreeSampler(server["pid"], every=0.1) as sampler:
            with ThreadPoolExecutor(max_workers=exports) as threads:
                replies = list(threads.map(lambda _: tarvel_export(server, kernel_id), range(exports)))
    # The kernel counts as well: all processes below the server.
    assert sampler.peak <= budget, sampler.seen
    statuses = {status for status, _ in replies}
    assert statuses == {200}, replies[0]
    assert {reply["pipeline_type"] for _, reply in replies} == {"yaml"}
    assert len({reply["pipeline_contents"] for _, reply in replies}) == 1
    workflow = yaml.load(replies[0][1]["pipeline_contents"], Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    assert sum("container" in t for t in workflow["spec"]["templates"]) == size
    # None of them outlives the server.
    deadline = time.monotonic() + ANSWER_SECONDS
    while any(alive(pid) for pid in sampler.seen) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert [command(pid) for pid in sampler.seen if alive(pid)] == []


# The worker program of each kind, as its command line names it.
PROGRAMS = {"export": "pipeline_export._exportchild", "convert": "converter._convertchild",
            "kfp": "converter/_kfpchild.py"}


# Whichever worker of the export it is, the export says that its worker
# ended, as the server's failure: not as the pipeline's, nor as the SDK
# setting's.
@pytest.mark.parametrize("kind", ["export", "convert", "kfp"])
async def test_a_worker_killed_during_an_export_fails_that_export_alone(
        jp_fetch, dag_cabinet, kfp_interpreter, kind):
    chain = [component(f"c{i}", f"C{i}", code=f"x{i} = {i}\n",
                       parents=[(f"c{i - 1}", f"C{i - 1}")] if i else [])
             for i in range(40)]
    dag_cabinet["k"] = registry_entry(*chain, parameters=[ALPHA])
    first = await export(jp_fetch, "tarvel")
    assert first[0] == 200, first

    pending = asyncio.ensure_future(export(jp_fetch, "tarvel"))
    conversions = workerpool.pool("convert")
    while conversions._idle.qsize() == conversions._started:  # until a conversion runs
        await asyncio.sleep(0.002)
    # Each kill meets the work in progress; until the export answers.
    while not pending.done():
        for pid in below(os.getpid()):
            if PROGRAMS[kind] in command(pid):
                os.kill(pid, signal.SIGKILL)
        await asyncio.sleep(0.05)
    assert await pending == (500, {"message": "The export's worker process ended unexpectedly before "
                                              "the export was finished. The export can be asked for again."})
    # The next export has new workers, and is the same as before.
    assert await export(jp_fetch, "tarvel") == first


def retire(pools, kind):
    """Ends the pool of `kind`, if made, so that the next use starts workers as offered now."""
    made = pools._pools.pop(kind, None)
    if made is not None:
        made.close()


async def test_an_export_worker_that_cannot_start_is_named_as_such(jp_fetch, dag_cabinet):
    """A worker program that ends before it says it is ready (here: one
    that exits at once): the export answers the server's failure in words,
    not a class name, and once workers start again the export works."""
    dag_cabinet["k"] = registry_entry(component("a", "A", code="x = 1\n"))
    pools = workerpool._server_pools
    kept = pools._offers["export"]
    pools.offer("export", lambda: workerpool.Worker([sys.executable, "-c", "import sys; sys.exit(3)"]))
    retire(pools, "export")
    try:
        assert await export(jp_fetch, "script") == (500, {"message": (
            "The export's worker process could not start (the worker process ended). "
            "The export can be asked for again once the server can start processes.")})
    finally:
        pools.offer("export", *kept)
        retire(pools, "export")
    assert (await export(jp_fetch, "script"))[0] == 200
