#!/usr/bin/env python3
"""Kubeflow import route, end to end: time against PyYAML's C safe loader
alone, memory against the YAML's size, and the server's other requests
while a large pipeline imports.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/) and posts compiled Kubeflow pipelines to the import route, as "dag"
and as "ipynb". The pipelines are the compiled test pipeline
tests/data/kfp/chain.yaml grown to N component templates of the same
compiled form (tests/kfp_kit.py: each task after the one before it and, from
the tenth on, also after the tenth before it; about 4.4 KB per component).

1. Time, 10, 100 and 1000 components: the best time of a request (sent until
   the whole reply is read) beside the best time that yaml's C safe loader
   alone takes to read the same text, and how the route's time grows from
   100 to 1000 components (linear is about 10x; limit 12x). Best of N, since
   the machine may be shared and its load comes on top of a run.
2. Memory, 1000 and 5000 components: the peak resident memory of the
   worker process that reads and converts, above what it held before the
   request, as a multiple of the YAML's size (limit 10x); the server
   process's own peak beside it (it holds the request body and the reply).
3. The server's other requests, during the import of a pipeline of about
   50 MB: GET /api/status sent one after the other from a thread of their
   own, their slowest and median reply time beside the 100 ms reference.
4. Groups, 100 and 1000 components: the same tasks in groups of 10, the
   groups 10 to an outer group, each group run on a condition
   (tests/kfp_kit.py grouped_pipeline), which the import expands; the best
   time of a request beside that of the flat pipeline of as many components
   (limit 1.2x at 1000), and how it grows from 100 to 1000 (limit 12x).
5. Repeated conditions: a document of about 770 KB whose group templates
   run one another 2**16 times, each task on a condition of 8,000 lines,
   with no task to import (tests/kfp_kit.py repeated_conditions): the
   slowest of N requests until the route refuses it, beside the few
   seconds that such a document may take.

    PYTHONPATH=src .venv/bin/python bench/bench_import.py [--repeats 5] [--large-mb 50]

Build first (scripts/test or cmake --build build/dev).
"""

import argparse
import asyncio
import gc
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

from tornado.httpclient import HTTPRequest

from bench_dag import Bench, auth_headers
from benchkit import free_port, start_server

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from kfp_kit import grouped_pipeline, grown_pipeline, repeated_conditions  # noqa: E402

SIZES = (10, 100, 1000)
GROWTH_LIMIT = 12.0
MEMORY_SIZES = (1000, 5000)
MEMORY_LIMIT = 10.0
STATUS_REFERENCE_MS = 100.0
KIB_PER_COMPONENT = 4.4
GROUPED_SIZES = (100, 1000)
GROUPED_LIMIT = 1.2
REFUSAL_REFERENCE_S = 5.0


def best_seconds(action, repeats, pause_gc=False):
    samples = []
    for _ in range(repeats):
        if pause_gc:
            gc.disable()
        try:
            start = time.perf_counter()
            action()
            samples.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(samples)


ROUTE = "/qel-plyx/pipeline/import/kfp"


def import_request(bench, body):
    return HTTPRequest(bench.base + ROUTE, method="POST", body=body,
                       headers={**auth_headers(), "Content-Type": "application/json"},
                       request_timeout=600)


async def post_import(bench, body):
    response = await bench.client.fetch(import_request(bench, body))
    assert json.loads(response.body)["message"] == "Success."
    return response


async def refusal_seconds(bench, body):
    request = import_request(bench, body)
    start = time.perf_counter()
    response = await bench.client.fetch(request, raise_error=False)
    assert response.code == 500 and json.loads(response.body)["result"] is None
    return time.perf_counter() - start


async def best_route_seconds(bench, body, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        await post_import(bench, body)
        samples.append(time.perf_counter() - start)
    return min(samples)


# --- memory, from /proc (Linux) ----------------------------------------------

def _status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def import_workers(server_pid):
    workers = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == server_pid and b"_importchild" in cmdline:
            workers.append(int(entry.name))
    return workers


class PeakMemory:
    """Peak resident memory of processes over one stretch, above what each
    held at its start (the kernel's peak counter reset through clear_refs)."""

    def __init__(self, pids):
        self.pids = pids
        self.before = {}

    def __enter__(self):
        for pid in self.pids:
            self.before[pid] = _status_field(pid, "VmRSS")
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        return self

    def __exit__(self, *exc):
        self.grown = max(_status_field(pid, "VmHWM") - self.before[pid] for pid in self.pids)


# --- the server's other requests ------------------------------------------------

PROBE_PROGRAM = """
import http.client, json, select, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
times = []
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0] and len(times) < 100_000:
    start = time.perf_counter()
    connection.request("GET", "/api/status", headers={"Authorization": "token " + token})
    response = connection.getresponse()
    response.read()
    assert response.status == 200
    times.append(time.perf_counter() - start)
    time.sleep(0.01)
print(json.dumps(times), flush=True)
"""


class StatusProbes:
    """GET /api/status one after the other, from a process of its own (so
    that this one's work does not delay them), until stopped; each reply
    time in seconds."""

    def __init__(self, port):
        self.process = subprocess.Popen(
            [sys.executable, "-c", PROBE_PROGRAM, str(port), auth_headers()["Authorization"].split()[1]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"
        self.times = []

    def stop(self):
        self.process.stdin.close()
        self.times = json.loads(self.process.stdout.readline())
        self.process.wait(timeout=30)


async def run(repeats: int, large_mb: float):
    texts = {n: grown_pipeline(n) for n in sorted(set(SIZES) | set(MEMORY_SIZES))}
    large = grown_pipeline(int(large_mb * 1024 / KIB_PER_COMPONENT))
    grouped = {n: grouped_pipeline(n) for n in GROUPED_SIZES}
    rows, memory_rows, grouped_rows, refusal_rows = [], [], [], []
    with tempfile.TemporaryDirectory(prefix="qelplyx-bench-") as tmp:
        workdir = Path(tmp)
        port = free_port()
        server = start_server(workdir, port)
        try:
            bench = Bench(port, workdir / "server.log")
            await bench.wait_ready(server)
            for n in SIZES:
                text = texts[n]
                def load():
                    yaml.load(text, Loader=yaml.CSafeLoader)

                loader = best_seconds(load, repeats)
                paused = best_seconds(load, repeats, pause_gc=True)
                for import_type in ("dag", "ipynb"):
                    body = json.dumps({"kfp_yaml": text, "import_type": import_type})
                    await best_route_seconds(bench, body, 1)  # warm-up
                    route = await best_route_seconds(bench, body, repeats)
                    rows.append((n, import_type, len(text.encode()), route, loader, paused))

            for n in MEMORY_SIZES:
                for import_type in ("dag", "ipynb"):
                    body = json.dumps({"kfp_yaml": texts[n], "import_type": import_type})
                    with PeakMemory(import_workers(server.pid)) as worker, PeakMemory([server.pid]) as own:
                        await post_import(bench, body)
                    memory_rows.append((n, import_type, len(texts[n].encode()), worker.grown, own.grown))

            for n in GROUPED_SIZES:
                for import_type in ("dag", "ipynb"):
                    bodies = [json.dumps({"kfp_yaml": text, "import_type": import_type})
                              for text in (texts[n], grouped[n])]
                    flat_best, grouped_best = float("inf"), float("inf")
                    for body in bodies:
                        await best_route_seconds(bench, body, 1)  # warm-up
                    # Taken in turn, so that a change in the machine's load
                    # falls on both alike.
                    for _ in range(repeats):
                        flat_best = min(flat_best, await best_route_seconds(bench, bodies[0], 1))
                        grouped_best = min(grouped_best, await best_route_seconds(bench, bodies[1], 1))
                    grouped_rows.append((n, import_type, flat_best, grouped_best))

            body = json.dumps({"kfp_yaml": large, "import_type": "dag"})
            probes = StatusProbes(port)
            start = time.perf_counter()
            await post_import(bench, body)
            large_seconds = time.perf_counter() - start
            probes.stop()

            repeated = repeated_conditions()
            for import_type in ("dag", "ipynb"):
                body = json.dumps({"kfp_yaml": repeated, "import_type": import_type})
                samples = [await refusal_seconds(bench, body) for _ in range(repeats)]
                refusal_rows.append((import_type, len(repeated.encode()), max(samples)))
        finally:
            server.terminate()
            server.wait(timeout=30)

    print(f"1. time: best of {repeats} sequential requests on loopback after one warm-up; "
          "yaml = yaml.load(text, Loader=yaml.CSafeLoader) in this process")
    print(f"{'components':>10} {'type':>6} {'YAML KiB':>9} {'route ms':>9} {'yaml ms':>8} "
          f"{'route/yaml':>10} {'yaml, gc paused ms':>18} {'route/that':>10}")
    for n, import_type, size, route, loader, paused in rows:
        print(f"{n:>10} {import_type:>6} {size / 1024:>9.1f} {route * 1e3:>9.2f} "
              f"{loader * 1e3:>8.2f} {route / loader:>10.2f} {paused * 1e3:>18.2f} {route / paused:>10.2f}")
    route_time = {(n, t): r for n, t, _, r, _, _ in rows}
    for import_type in ("dag", "ipynb"):
        growth = route_time[(1000, import_type)] / route_time[(100, import_type)]
        verdict = "ok" if growth <= GROWTH_LIMIT else "TOO STEEP"
        print(f"{import_type}: 1000 components take {growth:.2f}x the time of 100 "
              f"(limit {GROWTH_LIMIT:g}x): {verdict}")

    print("\n2. memory: peak resident memory above the process's own before the request")
    print(f"{'components':>10} {'type':>6} {'YAML MiB':>9} {'worker MiB':>11} {'worker/YAML':>12} "
          f"{'server MiB':>11} {'server/YAML':>12}")
    for n, import_type, size, worker, own in memory_rows:
        verdict = "ok" if worker <= MEMORY_LIMIT * size else "TOO MUCH"
        print(f"{n:>10} {import_type:>6} {size / 2**20:>9.1f} {worker / 2**20:>11.1f} {worker / size:>12.2f} "
              f"{own / 2**20:>11.1f} {own / size:>12.2f}  (limit {MEMORY_LIMIT:g}x: {verdict})")

    times = probes.times
    slowest = max(times) * 1e3 if times else float("nan")
    verdict = "ok" if times and slowest <= STATUS_REFERENCE_MS else "TOO SLOW"
    print(f"\n3. GET /api/status while {len(large.encode()) / 2**20:.1f} MiB of YAML imported "
          f"({large_seconds:.2f} s): {len(times)} replies, slowest {slowest:.1f} ms, "
          f"median {statistics.median(times) * 1e3:.1f} ms (reference {STATUS_REFERENCE_MS:g} ms: {verdict})")

    print(f"\n4. groups: best of {repeats} requests, flat and grouped in turn; grouped = 10 tasks to a "
          "group, 10 groups to an outer group, each on a condition")
    print(f"{'components':>10} {'type':>6} {'flat ms':>9} {'grouped ms':>11} {'grouped/flat':>13}")
    grouped_time = {}
    for n, import_type, flat, in_groups in grouped_rows:
        grouped_time[(n, import_type)] = in_groups
        limit = f"  (limit {GROUPED_LIMIT:g}x: {'ok' if in_groups <= GROUPED_LIMIT * flat else 'TOO SLOW'})" \
            if n == max(GROUPED_SIZES) else ""
        print(f"{n:>10} {import_type:>6} {flat * 1e3:>9.2f} {in_groups * 1e3:>11.2f} {in_groups / flat:>13.2f}{limit}")
    for import_type in ("dag", "ipynb"):
        growth = grouped_time[(1000, import_type)] / grouped_time[(100, import_type)]
        verdict = "ok" if growth <= GROWTH_LIMIT else "TOO STEEP"
        print(f"{import_type}: grouped, 1000 components take {growth:.2f}x the time of 100 "
              f"(limit {GROWTH_LIMIT:g}x): {verdict}")

    print(f"\n5. repeated conditions: the slowest of {repeats} requests until refused")
    for import_type, size, slowest in refusal_rows:
        verdict = "ok" if slowest <= REFUSAL_REFERENCE_S else "TOO SLOW"
        print(f"{import_type:>6}: {size / 1024:.0f} KiB refused in {slowest:.2f} s "
              f"(reference {REFUSAL_REFERENCE_S:g} s: {verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="measured requests per row")
    parser.add_argument("--large-mb", type=float, default=50.0,
                        help="size of the pipeline imported while the status is probed")
    args = parser.parse_args()
    if not 1 <= args.repeats <= 1000:
        parser.error("--repeats must be between 1 and 1000")
    if not 1 <= args.large_mb <= 120:
        parser.error("--large-mb must be between 1 and 120")
    asyncio.run(run(args.repeats, args.large_mb))


if __name__ == "__main__":
    main()
