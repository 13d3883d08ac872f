#!/usr/bin/env python3
"""Kubeflow import route, end to end, against PyYAML's C safe loader alone.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/) and posts compiled Kubeflow pipelines of 10, 100 and 1000 components to
the import route, as "dag" and as "ipynb". The pipelines are the compiled
test pipeline tests/data/kfp/chain.yaml grown to N component templates of the
same compiled form (each task after the one before it and, from the tenth on,
also after the tenth before it). Prints the best time of a request (sent
until the whole reply is read) beside the best time that yaml's C safe
loader alone takes to read the same text, their ratio, and how the route's
time grows from 100 to 1000 components (linear growth is about 10x). Best
of N, since the machine may be shared and its load comes on top of a run. The
route pauses the cyclic garbage collector while it reads and converts, so
the loader is also timed that way ("yaml, gc paused").

    PYTHONPATH=src .venv/bin/python bench/bench_import.py [--repeats 5]

Build first (scripts/test or cmake --build build/dev).
"""

import argparse
import asyncio
import gc
import json
import tempfile
import time
from pathlib import Path

import yaml

from bench_dag import Bench
from benchkit import free_port, start_server

ROOT = Path(__file__).resolve().parents[1]
SIZES = (10, 100, 1000)
GROWTH_LIMIT = 12.0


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


async def best_route_seconds(bench, body, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        response = await bench.fetch("/qel-plyx/pipeline/import/kfp", "POST", body)
        samples.append(time.perf_counter() - start)
        assert json.loads(response.body)["message"] == "Success."
    return min(samples)


async def run(repeats: int):
    texts = {n: grown_pipeline(n) for n in SIZES}
    rows = []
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
        finally:
            server.terminate()
            server.wait(timeout=30)

    print(f"best of {repeats} sequential requests on loopback after one warm-up; "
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="measured requests per row")
    args = parser.parse_args()
    if not 1 <= args.repeats <= 1000:
        parser.error("--repeats must be between 1 and 1000")
    asyncio.run(run(args.repeats))


if __name__ == "__main__":
    main()
