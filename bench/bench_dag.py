#!/usr/bin/env python3
"""Throughput and latency of the DAG route against the server's own floor.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/) and a real kernel, binds 1 and then 10 WebSocket connections to that
kernel, and posts callback records of a 200-component pipeline whose every
update revises one component. Prints callback POSTs per second and the time
from sending a POST until every bound connection has the forwarded record
(p50, p99), beside the same figures for GET /api/status.

    PYTHONPATH=src .venv/bin/python bench/bench_dag.py [--posts 400]

Build first (scripts/test or cmake --build build/dev).
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tornado.httpclient import AsyncHTTPClient, HTTPRequest
from tornado.websocket import websocket_connect

ROOT = Path(__file__).resolve().parents[1]
TOKEN = "bench-token-0123456789"
COMPONENTS = 200
WARMUP = 20


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(workdir: Path, port: int) -> subprocess.Popen:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "src"), env.get("PYTHONPATH")]))
    env["QEL_PLYX_TEMP_DIR"] = str(workdir / "cache")
    # Keep the user's own Jupyter configuration out of the measurement.
    for name in ("JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR"):
        env[name] = str(workdir / name.lower())
    command = [
        sys.executable, "-m", "jupyter", "server", "--no-browser",
        "--ip=127.0.0.1", f"--port={port}", "--port-retries=0",
        f"--IdentityProvider.token={TOKEN}", f"--ServerApp.root_dir={workdir}",
        "--ServerApp.jpserver_extensions={'qel_plyx': True}",
        "--ServerApp.allow_unauthenticated_access=False",
        "--ServerApp.log_level=WARN",
    ]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.append("--allow-root")
    log = open(workdir / "server.log", "wb")
    return subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)


def pipeline_record(revision: int) -> dict:
    """A successful "pipeline:updated" record; `revision` changes one component."""
    components = {}
    for i in range(COMPONENTS):
        cid = f"component-{i:03d}"
        code = f"value_{i} = {i}\n"
        if i == revision % COMPONENTS:
            code = f"value_{i} = {revision}  # revised\n"
        components[cid] = {
            "identifier": cid,
            "name": f"step {i}",
            "code": code,
            "parent_ids": [f"component-{i - 1:03d}"] if i else [],
        }
    return {
        "procedure": "pipeline:updated",
        "status": "successful",
        "msg": "",
        "successful": {"identifier": "bench", "components": components},
        "failed": {},
    }


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


class Bench:
    def __init__(self, port: int, log: Path):
        self.log = log
        self.base = f"http://127.0.0.1:{port}"
        self.ws_base = f"ws://127.0.0.1:{port}"
        self.headers = {"Authorization": f"token {TOKEN}"}
        self.client = AsyncHTTPClient()

    async def fetch(self, path, method="GET", body=None):
        request = HTTPRequest(self.base + path, method=method, body=body, headers=self.headers,
                              request_timeout=30)
        return await self.client.fetch(request)

    async def wait_ready(self, server: subprocess.Popen):
        deadline = time.monotonic() + 60
        while True:
            if server.poll() is not None:
                raise SystemExit("the server ended:\n" + self.log.read_text()[-2000:])
            try:
                await self.fetch("/api/status")
                return
            except Exception:  # noqa: BLE001 - not up yet
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.2)

    async def wait_idle(self, kernel_id):
        """Lets the kernel finish starting, so its start-up does not share the CPU
        with the measurement."""
        for _ in range(300):
            model = json.loads((await self.fetch(f"/api/kernels/{kernel_id}")).body)
            if model.get("execution_state") == "idle":
                return
            await asyncio.sleep(0.1)

    async def connect(self, kernel_id):
        ws = await websocket_connect(HTTPRequest(self.ws_base + "/qel-plyx/channel",
                                                 headers=self.headers))
        ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
        await ws.read_message()
        return ws

    async def callback_posts(self, kernel_id, connections, posts, start_revision):
        sockets = [await self.connect(kernel_id) for _ in range(connections)]
        bodies = [json.dumps(pipeline_record(start_revision + n)) for n in range(WARMUP + posts)]
        latencies = []
        began = None
        for n, body in enumerate(bodies):
            if n == WARMUP:
                began = time.perf_counter()
            sent = time.perf_counter()
            reply = await self.fetch(f"/qel-plyx/dag/kernels/{kernel_id}", "POST", body)
            assert reply.code == 200, reply.code
            for ws in sockets:
                message = await ws.read_message()
                assert message is not None and '"revised"' in message
            if n >= WARMUP:
                latencies.append(time.perf_counter() - sent)
        elapsed = time.perf_counter() - began
        for ws in sockets:
            ws.close()
        return posts / elapsed, latencies

    async def status_gets(self, requests):
        latencies = []
        for n in range(WARMUP + requests):
            sent = time.perf_counter()
            await self.fetch("/api/status")
            if n >= WARMUP:
                latencies.append(time.perf_counter() - sent)
        return requests / sum(latencies), latencies


async def run(posts: int):
    with tempfile.TemporaryDirectory(prefix="qelplyx-bench-") as tmp:
        workdir = Path(tmp)
        port = free_port()
        server = start_server(workdir, port)
        try:
            bench = Bench(port, workdir / "server.log")
            await bench.wait_ready(server)
            kernel = json.loads((await bench.fetch("/api/kernels", "POST", "{}")).body)["id"]
            await bench.wait_idle(kernel)
            # The first report stores the whole pipeline; later ones revise one component.
            await bench.fetch(f"/qel-plyx/dag/kernels/{kernel}", "POST",
                              json.dumps(pipeline_record(-1)))
            rows = []
            revision = 0
            for connections in (1, 10):
                rate, lat = await bench.callback_posts(kernel, connections, posts, revision)
                revision += posts + WARMUP
                rows.append((f"DAG POST, 200 components, {connections:>2} bound", rate, lat))
            rate, lat = await bench.status_gets(posts)
            rows.append(("GET /api/status (framework floor)", rate, lat))
            await bench.fetch(f"/api/kernels/{kernel}", "DELETE")
        finally:
            server.terminate()
            server.wait(timeout=30)

    print(f"{posts} requests each after {WARMUP} warm-up; loopback, sequential; latency = POST "
          "sent until every bound connection has the record (GET: until the reply)")
    print(f"{'scenario':<42} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'mean ms':>8}")
    for name, rate, lat in rows:
        print(f"{name:<42} {rate:>8.1f} {percentile(lat, 0.5) * 1e3:>8.2f} "
              f"{percentile(lat, 0.99) * 1e3:>8.2f} {statistics.fmean(lat) * 1e3:>8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=400, help="measured requests per scenario")
    args = parser.parse_args()
    if not 1 <= args.posts <= 100_000:
        parser.error("--posts must be between 1 and 100000")
    asyncio.run(run(args.posts))


if __name__ == "__main__":
    main()
