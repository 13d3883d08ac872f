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

Then, on a fresh server for each checkout compared, all up at once
(--before DIR: that checkout's src/, e.g. main's, beside this one), a
pipeline of --concurrent-size components (200): the first Tarvel export, the
warm one alone (median of 3, the servers taking turns), and --concurrent (20)
Tarvel exports at once on one server after the other (all must answer 200
with the same text), with the most processes below the server
seen at once (the kernel included), their resident memory together at its
peak, the processes still there 10 s after the server stopped, the server
process's own CPU time and the 99th percentile of GET /api/status meanwhile.

    PYTHONPATH=src .venv/bin/python bench/bench_export.py [--sizes 10 50 200] [--kfp-python PATH]
        [--before /work/main] [--concurrent 20] [--concurrent-size 200]

--sizes with no size skips the first table, --concurrent 0 the second.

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
import time
from pathlib import Path

from concurrent.futures import ThreadPoolExecutor

import requests

from benchkit import TOKEN, free_port, start_server

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests"))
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


def status_probe(base: str):
    """GET /api/status every 50 ms on a thread; keeps the slowest answer and
    the 99th percentile."""
    from proctree import Repeating

    class StatusProbe(Repeating):
        def __init__(self):
            super().__init__(0.05)
            self.worst = 0.0
            self.count = 0
            self.times = []
            self._session = requests.Session()

        def tick(self):
            start = time.perf_counter()
            self._session.get(f"{base}/api/status", headers=HEADERS, timeout=10).raise_for_status()
            self.times.append(time.perf_counter() - start)
            self.worst = max(self.worst, self.times[-1])
            self.count += 1

        def p99(self) -> float:
            return statistics.quantiles(self.times, n=100)[98] if len(self.times) > 1 else self.worst

    return StatusProbe()


def export_text(base: str, kind: str, kernel_id: str, selection):
    """(seconds, exported text) of one export."""
    start = time.perf_counter()
    reply = requests.get(f"{base}/qel-plyx/pipeline/export/{kind}", headers=HEADERS, timeout=900,
                         params={"kernel_id": kernel_id, "cell_id": json.dumps(selection),
                                 "ipynb_name": "work/pipeline.ipynb"})
    elapsed = time.perf_counter() - start
    body = reply.json()
    if reply.status_code != 200:
        raise SystemExit(f"{kind} export failed: {body}")
    return elapsed, body["pipeline_contents"]


def export(base: str, kind: str, kernel_id: str, selection) -> float:
    return export_text(base, kind, kernel_id, selection)[0]


def wait_until_up(base: str) -> None:
    for _ in range(300):
        try:
            if requests.get(f"{base}/api/status", headers=HEADERS, timeout=1).ok:
                return
        except requests.ConnectionError:
            pass
        time.sleep(0.1)
    raise SystemExit("the server did not start")


def report_pipeline(base: str, kernel: str, size: int) -> dict:
    info = pipeline_info(kernel, size)
    record = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
              "successful": info, "failed": {}}
    requests.post(f"{base}/qel-plyx/dag/kernels/{kernel}", headers=HEADERS,
                  json=record, timeout=60).raise_for_status()
    return info


def compare_checkouts(checkouts, kfp_python: str, size: int, concurrent: int) -> dict:
    """A fresh server for each checkout (label, src folder), all up at once:
    the first Tarvel export of a pipeline of `size` components on each, the
    warm export alone taken in turns (so that the machine's load falls on
    all alike), then `concurrent` exports at once on one server after the
    other. Returns each label's figures."""
    from contextlib import ExitStack

    from proctree import TreeSampler, alive, cpu_seconds

    results = {label: {"warm": []} for label, _ in checkouts}
    seen = {}
    with ExitStack() as stack:
        servers = {}
        for label, src in checkouts:
            folder = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="qel-plyx-bench-")))
            port = free_port()
            process = start_server(folder, port, {"QEL_PLYX_KFP_PYTHON": kfp_python}, src=src)
            stack.callback(process.wait, 60)
            stack.callback(process.terminate)
            servers[label] = (process, f"http://127.0.0.1:{port}")
        texts = set()
        for label, (process, base) in servers.items():
            wait_until_up(base)
            kernel = requests.post(f"{base}/api/kernels", headers=HEADERS, json={}).json()["id"]
            report_pipeline(base, kernel, size)
            results[label]["first"], text = export_text(base, "tarvel", kernel, [])
            texts.add(text.replace(kernel, "KERNEL"))  # the pipeline's name holds it
            servers[label] = (process, base, kernel)
        for _ in range(3):
            for label, (process, base, kernel) in servers.items():
                results[label]["warm"].append(export(base, "tarvel", kernel, []))
        for label, (process, base, kernel) in servers.items():
            cpu = cpu_seconds(process.pid)
            with TreeSampler(process.pid, every=0.5, memory=True) as sampler, status_probe(base) as probe:
                start = time.perf_counter()
                with ThreadPoolExecutor(max_workers=concurrent) as threads:
                    texts.update(threads.map(
                        lambda _: export_text(base, "tarvel", kernel, [])[1].replace(kernel, "KERNEL"),
                        range(concurrent)))
                wall = time.perf_counter() - start
            results[label].update(wall=wall, peak=sampler.peak, memory=sampler.peak_memory,
                                  cpu=cpu_seconds(process.pid) - cpu, status=probe.p99())
            seen[label] = sampler.seen
        if len(texts) != 1:
            import difflib

            first, second = sorted(texts)[:2]
            diff = difflib.unified_diff(first.splitlines(), second.splitlines(), lineterm="", n=1)
            raise SystemExit("the exports differ:\n" + "\n".join(list(diff)[:40]))
    time.sleep(10)
    for label, r in results.items():
        r["warm"] = statistics.median(r["warm"])
        r["left"] = sum(alive(pid) for pid in seen[label])
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[10, 50, 200])
    parser.add_argument("--kfp-python", default=os.environ.get("QEL_PLYX_KFP_PYTHON"))
    parser.add_argument("--before", help="another checkout, served first for comparison")
    parser.add_argument("--concurrent", type=int, default=20)
    parser.add_argument("--concurrent-size", type=int, default=200)
    args = parser.parse_args()
    kfp_python = args.kfp_python
    if not kfp_python:
        from kfp_env import kfp_python as make_kfp_python

        kfp_python = make_kfp_python()
    print(f"{os.cpu_count()} cores; kfp from {kfp_python}")
    if args.sizes:
        sizes_table(args.sizes, kfp_python)
    if args.concurrent:
        checkouts = [("before", Path(args.before) / "src")] if args.before else []
        checkouts.append(("this", ROOT / "src"))
        print(f"\nTarvel export of {args.concurrent_size} components: alone, and {args.concurrent} at once")
        print(f"{'checkout':>8} {'first':>7} {'warm':>7} {f'{args.concurrent} at once':>11} "
              f"{'peak processes':>14} {'peak memory':>11} {'left after 10 s':>15} "
              f"{'server CPU':>10} {'status p99':>10}")
        results = compare_checkouts(checkouts, kfp_python, args.concurrent_size, args.concurrent)
        for label, r in results.items():
            print(f"{label:>8} {r['first']:>6.2f}s {r['warm']:>6.2f}s {r['wall']:>10.1f}s "
                  f"{r['peak']:>14} {r['memory'] / 2**30:>9.2f}GiB {r['left']:>15} "
                  f"{r['cpu']:>9.1f}s {r['status'] * 1000:>8.1f}ms", flush=True)
        print(f"references: warm alone no slower than before (6.2-7.5 s loaded); {args.concurrent} at "
              f"once no slower than before (60-120 s on 8 cores); processes within "
              f"3 x {os.cpu_count()} + 2 = {3 * (os.cpu_count() or 1) + 2}")


def sizes_table(sizes, kfp_python) -> None:
    with tempfile.TemporaryDirectory(prefix="qel-plyx-bench-") as folder:
        workdir = Path(folder)
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        server = start_server(workdir, port, {"QEL_PLYX_KFP_PYTHON": kfp_python})
        try:
            wait_until_up(base)
            kernel = requests.post(f"{base}/api/kernels", headers=HEADERS, json={}).json()["id"]
            print(f"{'components':>10} {'script':>9} {'black+isort':>11} {'ratio':>6}   "
                  f"{'tarvel 1st':>10} {'tarvel':>8} {'black+isort':>11}   {'status max':>10}")
            for size in sizes:
                info = report_pipeline(base, kernel, size)
                selection = list(info["components"])
                export(base, "script", kernel, selection)  # template compiled once
                script = statistics.median(export(base, "script", kernel, selection)
                                           for _ in range(3))
                script_ref = script_reference(info)
                with status_probe(base) as probe:
                    first = export(base, "tarvel", kernel, [])
                    warm = statistics.median(export(base, "tarvel", kernel, []) for _ in range(2))
                tarvel_ref = tarvel_reference(info)
                print(f"{size:>10} {script:>8.3f}s {script_ref:>10.3f}s {script / script_ref:>5.2f}x   "
                      f"{first:>9.2f}s {warm:>7.2f}s {tarvel_ref:>10.2f}s   "
                      f"{probe.worst * 1000:>8.1f}ms", flush=True)
            print("targets: script at most 1.5x black+isort; tarvel of 200 within 10 s; "
                  "status within 100 ms")
            requests.delete(f"{base}/api/kernels/{kernel}", headers=HEADERS)
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
