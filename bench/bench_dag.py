#!/usr/bin/env python3
"""Throughput and latency of the DAG route against the server's own floor.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/) and a real kernel, then posts callback records of a 200-component
pipeline whose every update revises one component, with 0, 1, 10 and 50
WebSocket connections bound to that kernel. The connections are read by
reader processes of their own (at most 10 connections each), so the reading
does not share the poster's interpreter. Prints, side by side with
GET /api/status (the framework's floor):
  - posts per second, and that rate against the rate with no connection;
  - latency from sending a POST until every bound connection has the
    forwarded record (with none: until the reply), p50 and p99, the p50
    against the floor's p50 and the p99 against the row's own p50.
Every reader checks that its connections got every record, in order.

    PYTHONPATH=src python bench/bench_dag.py [--posts 400]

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
CONNECTION_COUNTS = (0, 1, 10, 50)
CONNECTIONS_PER_READER = 10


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
    """A successful "pipeline:updated" record; `revision` changes one component
    and is named in "msg", which the route forwards."""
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
        "msg": f"revision {revision}",
        "successful": {"identifier": "bench", "components": components},
        "failed": {},
    }


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


def auth_headers():
    return {"Authorization": f"token {TOKEN}"}


async def bound_connection(ws_base, kernel_id):
    ws = await websocket_connect(HTTPRequest(ws_base + "/qel-plyx/channel", headers=auth_headers()))
    ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    await ws.read_message()
    return ws


async def reader(ws_base, kernel_id, connections, revisions):
    """Reader process: binds its connections, says "ready", then reads until
    each has the records of `revisions` in order; prints, per record, when the
    last of its connections had it (monotonic clock, shared by processes)."""
    sockets = [await bound_connection(ws_base, kernel_id) for _ in range(connections)]
    print("ready", flush=True)
    expected = [f"revision {r}" for r in revisions]
    arrivals = [0.0] * len(expected)

    async def read_all(ws):
        for n, msg in enumerate(expected):
            message = await ws.read_message()
            if message is None or json.loads(message).get("msg") != msg:
                raise SystemExit(f"record {n} lost or out of order: {message!r:.200}")
            arrivals[n] = max(arrivals[n], time.perf_counter())

    await asyncio.gather(*(read_all(ws) for ws in sockets))
    print(json.dumps(arrivals), flush=True)


class Bench:
    def __init__(self, port: int, log: Path):
        self.port = port
        self.log = log
        self.base = f"http://127.0.0.1:{port}"
        self.ws_base = f"ws://127.0.0.1:{port}"
        self.client = AsyncHTTPClient()

    async def fetch(self, path, method="GET", body=None):
        request = HTTPRequest(self.base + path, method=method, body=body, headers=auth_headers(),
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

    async def start_readers(self, kernel_id, connections, revisions):
        readers = []
        remaining = connections
        while remaining:
            count = min(remaining, CONNECTIONS_PER_READER)
            remaining -= count
            readers.append(await asyncio.create_subprocess_exec(
                sys.executable, __file__, "--reader", str(self.port), kernel_id, str(count),
                str(revisions.start), str(revisions.stop),
                stdout=asyncio.subprocess.PIPE))
        for process in readers:
            line = await asyncio.wait_for(process.stdout.readline(), 60)
            if line.strip() != b"ready":
                raise SystemExit("a reader did not start")
        return readers

    async def callback_posts(self, kernel_id, connections, posts, start_revision):
        revisions = range(start_revision, start_revision + WARMUP + posts)
        readers = await self.start_readers(kernel_id, connections, revisions)
        bodies = [json.dumps(pipeline_record(r)) for r in revisions]
        sent, replied = [], []
        for body in bodies:
            sent.append(time.perf_counter())
            reply = await self.fetch(f"/qel-plyx/dag/kernels/{kernel_id}", "POST", body)
            replied.append(time.perf_counter())
            assert reply.code == 200, reply.code
        done = replied
        if readers:
            arrivals = []
            for process in readers:
                out, _ = await asyncio.wait_for(process.communicate(), 120)
                if process.returncode:
                    raise SystemExit("a reader failed")
                arrivals.append(json.loads(out.splitlines()[-1]))
            done = [max(column) for column in zip(*arrivals)]
        latencies = [end - start for start, end in zip(sent[WARMUP:], done[WARMUP:])]
        rate = posts / (done[-1] - sent[WARMUP])
        return rate, latencies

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
            floor = await bench.status_gets(posts)
            rows = []
            revision = 0
            for connections in CONNECTION_COUNTS:
                rate, lat = await bench.callback_posts(kernel, connections, posts, revision)
                revision += posts + WARMUP
                rows.append((connections, rate, lat))
            await bench.fetch(f"/api/kernels/{kernel}", "DELETE")
        finally:
            server.terminate()
            server.wait(timeout=30)

    floor_rate, floor_lat = floor
    floor_p50 = percentile(floor_lat, 0.5)
    none_rate = rows[0][1]
    print(f"{posts} requests each after {WARMUP} warm-up; loopback, sequential; latency = POST "
          "sent until every bound connection has the record (GET and 0 bound: until the reply)")
    print(f"{'scenario':<40} {'req/s':>8} {'x 0 bound':>9} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'mean ms':>8} {'p50/floor':>9} {'p99/p50':>8}")

    def line(name, rate, lat, rate_ratio):
        p50, p99 = percentile(lat, 0.5), percentile(lat, 0.99)
        print(f"{name:<40} {rate:>8.1f} {rate_ratio:>9} {p50 * 1e3:>8.2f} {p99 * 1e3:>8.2f} "
              f"{statistics.fmean(lat) * 1e3:>8.2f} {p50 / floor_p50:>9.2f} {p99 / p50:>8.2f}")

    line("GET /api/status (framework floor)", floor_rate, floor_lat, "")
    for connections, rate, lat in rows:
        line(f"DAG POST, {COMPONENTS} components, {connections:>2} bound", rate, lat,
             f"{rate / none_rate:.2f}")
    print("targets: p50/floor <= 2, p99/p50 <= 3, 50 bound x 0 bound >= 0.6")


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--reader":
        port, kernel_id, count, first, stop = sys.argv[2:]
        asyncio.run(reader(f"ws://127.0.0.1:{port}", kernel_id, int(count),
                           range(int(first), int(stop))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=400, help="measured requests per scenario")
    args = parser.parse_args()
    if not 1 <= args.posts <= 100_000:
        parser.error("--posts must be between 1 and 100000")
    asyncio.run(run(args.posts))


if __name__ == "__main__":
    main()
