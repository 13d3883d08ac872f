#!/usr/bin/env python3
"""Script and Tarvel export of pipelines of 10, 50 and 200 components through
a real server, beside black and isort alone over the same code.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/) with a real kernel, reports a pipeline of N successful components for
that kernel on the DAG route, then times:
- the script export route against black + isort over the unformatted script
  (target: at most 1.5x);
- the Tarvel export route, first (worker processes starting) and warm
  (target for 200 components: 10 s), against black + isort over the
  components' unformatted programs on one core, while GET /api/status is
  polled (target: every answer within 100 ms).

    PYTHONPATH=src .venv/bin/python bench/bench_export.py [--sizes 10 50 200] [--kfp-python PATH]

Build first (scripts/test or cmake --build build/dev). Without --kfp-python
the interpreter of QEL_PLYX_KFP_PYTHON is used, else the tests' throwaway
kfp environment under build/ (made on first use).
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

from benchkit import TOKEN, free_port, start_server

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
HEADERS = {"Authorization": f"token {TOKEN}"}

CODE = '''import math
import statistics

values_{i} = [math.sqrt(x) * alpha for x in range({i} + 10)]
mean_{i} = statistics.mean(values_{i})
if mean_{i} > 10:
    label_{i} = "high"
else:
    label_{i} = "low"
'''


def pipeline_info(kernel_id: str, size: int) -> dict:
    from qel_plyx_core.common.codeinfo import analyze_code

    components = {}
    for i in range(size):
        cid = f"c{i:03d}"
        code = CODE.format(i=i)
        inputs, outputs, imports = analyze_code(code)
        parents = [f"c{i - 1:03d}"] if i else []
        components[cid] = {
            "identifier": cid, "name": f"step {i}", "code": code, "parent_ids": parents,
            "parent_names": [f"step {i - 1}"] if i else [], "inputs": inputs,
            "outputs": outputs, "imports": imports, "execution_status": "successful",
        }
    return {"identifier": kernel_id, "components": components,
            "parameters": [{"name": "alpha", "type": "float", "value": 0.5}]}


def formatters(texts) -> float:
    from qel_plyx_core.common import format_with_black, format_with_isort

    start = time.perf_counter()
    for text in texts:
        format_with_isort(code=format_with_black(code=text))
    return time.perf_counter() - start


def script_reference(info: dict) -> float:
    """black + isort over the script text as the template renders it."""
    from qel_plyx.converter.templates import Scriptstencil
    from qel_plyx_core.misc.models import QelPlyxPipelineParameterModel

    graphpush = {cid: {"component_name": c["name"], "component_cell_code": c["code"],
                       "parent_names": c["parent_names"]}
                 for cid, c in info["components"].items()}
    parameters = [QelPlyxPipelineParameterModel(**p) for p in info["parameters"]]
    text = Scriptstencil()._template.render(parameters=parameters, graphpush=graphpush)
    return min(formatters([text]) for _ in range(3))


def tarvel_reference(info: dict) -> float:
    """black + isort over every component's program as the template renders
    it (and over its code alone, as the converter formats it first)."""
    from qel_plyx.converter.templates import Stepstencil
    from qel_plyx_core.misc.models import QelPlyxPipelineParameterModel

    parameters = [QelPlyxPipelineParameterModel(**p) for p in info["parameters"]]
    texts = []
    for c in info["components"].values():
        texts.append(c["code"])
        texts.append(Stepstencil()._template.render(
            docker_image="python:3.11", requirements=[], name=f"step_{c['identifier']}",
            parents=[p.replace(" ", "_") for p in c["parent_names"]], inputs=c["inputs"],
            outputs=c["outputs"], imports=c["imports"], parameters=parameters,
            cell_code=c["code"], annotations={"qel_plyx": "{}"}))
    return formatters(texts)


class StatusProbe:
    """GET /api/status every 50 ms on a thread; keeps the slowest answer."""

    def __init__(self, base: str):
        self.base = base
        self.worst = 0.0
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        session = requests.Session()
        while not self._stop.is_set():
            start = time.perf_counter()
            session.get(f"{self.base}/api/status", headers=HEADERS, timeout=10).raise_for_status()
            self.worst = max(self.worst, time.perf_counter() - start)
            self.count += 1
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def export(base: str, kind: str, kernel_id: str, selection) -> float:
    start = time.perf_counter()
    reply = requests.get(f"{base}/qel-plyx/pipeline/export/{kind}", headers=HEADERS, timeout=600,
                         params={"kernel_id": kernel_id, "cell_id": json.dumps(selection),
                                 "ipynb_name": "work/pipeline.ipynb"})
    elapsed = time.perf_counter() - start
    body = reply.json()
    if reply.status_code != 200:
        raise SystemExit(f"{kind} export failed: {body}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--kfp-python", default=os.environ.get("QEL_PLYX_KFP_PYTHON"))
    args = parser.parse_args()
    kfp_python = args.kfp_python
    if not kfp_python:
        sys.path.insert(0, str(ROOT / "tests"))
        from kfp_env import kfp_python as make_kfp_python

        kfp_python = make_kfp_python()

    with tempfile.TemporaryDirectory(prefix="qel-plyx-bench-") as folder:
        workdir = Path(folder)
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        server = start_server(workdir, port, {"QEL_PLYX_KFP_PYTHON": kfp_python})
        try:
            for _ in range(300):
                try:
                    if requests.get(f"{base}/api/status", headers=HEADERS, timeout=1).ok:
                        break
                except requests.ConnectionError:
                    pass
                time.sleep(0.1)
            kernel = requests.post(f"{base}/api/kernels", headers=HEADERS, json={}).json()["id"]
            print(f"{os.cpu_count()} cores; kfp from {kfp_python}")
            print(f"{'components':>10} {'script':>9} {'black+isort':>11} {'ratio':>6}   "
                  f"{'tarvel 1st':>10} {'tarvel':>8} {'black+isort':>11}   {'status max':>10}")
            for size in args.sizes:
                info = pipeline_info(kernel, size)
                record = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                          "successful": info, "failed": {}}
                requests.post(f"{base}/qel-plyx/dag/kernels/{kernel}", headers=HEADERS,
                              json=record, timeout=60).raise_for_status()
                selection = list(info["components"])
                export(base, "script", kernel, selection)  # template compiled once
                script = statistics.median(export(base, "script", kernel, selection)
                                           for _ in range(3))
                script_ref = script_reference(info)
                with StatusProbe(base) as probe:
                    first = export(base, "tarvel", kernel, [])
                    warm = statistics.median(export(base, "tarvel", kernel, []) for _ in range(2))
                tarvel_ref = tarvel_reference(info)
                print(f"{size:>10} {script:>8.3f}s {script_ref:>10.3f}s {script / script_ref:>5.2f}x   "
                      f"{first:>9.2f}s {warm:>7.2f}s {tarvel_ref:>10.2f}s   "
                      f"{probe.worst * 1000:>8.1f}ms")
            print("targets: script at most 1.5x black+isort; tarvel of 200 within 10 s; "
                  "status within 100 ms")
            requests.delete(f"{base}/api/kernels/{kernel}", headers=HEADERS)
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
