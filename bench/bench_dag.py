#!/usr/bin/env python3
"""Throughput and latency of the DAG route against the server's own floor.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/) and one real kernel per scenario, then posts callback records of a
200-component pipeline whose every update revises one component, with 0, 1,
10 and 50 WebSocket connections bound to the scenario's kernel. The
connections are read by reader processes of their own (at most 10
connections each), so the reading does not share the poster's interpreter.
The scenarios and GET /api/status (the framework's floor) take turns in
rounds, so a change in the machine's load falls on all of them alike, and
the server runs on a CPU of its own, apart from the poster and readers.
Prints, side by side with the floor:
  - requests per second, and for posts that rate against the rate with no
    connection;
  - latency from sending a POST until every bound connection has the
    forwarded record (with none: until the reply), p50 and p99, the p50
    against the floor's p50 and the p99 against the row's own p50.
Every reader checks that its connections got every record, in order.

    PYTHONPATH=src .venv/bin/python bench/bench_dag.py [--posts 400] [--rounds 5]

Build first (scripts/test or cmake --build build/dev).
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tornado.httpclient import AsyncHTTPClient, HTTPRequest
from tornado.websocket import websocket_connect

from benchkit import TOKEN, free_port, start_server

COMPONENTS = 200
WARMUP = 20
CONNECTION_COUNTS = (0, 1, 10, 50)
CONNECTIONS_PER_READER = 10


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


def pin_apart(server_pid):
    """Puts the server on a CPU of its own and this process, with the readers
    it starts, on the others, so that waking a reader does not take the
    server's CPU. Returns the server's CPU, or None where that cannot be done."""
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_setaffinity") else []
    if len(cpus) < 2:
        return None
    os.sched_setaffinity(server_pid, {cpus[-1]})
    os.sched_setaffinity(0, set(cpus[:-1]))
    return cpus[-1]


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
        headers = auth_headers()
        if body is not None:
            # This client would call any POST body a form, which the server
            # then parses as one; the kernel's sender names no form.
            headers["Content-Type"] = "application/json"
        request = HTTPRequest(self.base + path, method=method, body=body, headers=headers,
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

    async def arrivals(self, readers):
        """Per record, when the last connection of the readers had it."""
        columns = []
        for process in readers:
            out, _ = await asyncio.wait_for(process.communicate(), 300)
            if process.returncode:
                raise SystemExit("a reader failed")
            columns.append(json.loads(out.splitlines()[-1]))
        return [max(column) for column in zip(*columns)]


class Scenario:
    """One row: its requests, and when each was sent and done."""

    def __init__(self, name, total):
        self.name = name
        self.total = total
        self.sent, self.done = [], []
        self.replied = self.done  # when the reply came; `done` may come later
        self.chunks = []  # (first, stop) index ranges posted without a break

    async def run_chunk(self, bench, count):
        first = len(self.sent)
        for _ in range(count):
            self.sent.append(time.perf_counter())
            await self.request(bench, len(self.sent) - 1)
            self.done.append(time.perf_counter())
        self.chunks.append((first, len(self.sent)))

    def reply_percentile(self, q):
        return percentile([end - start for start, end in zip(self.sent, self.replied)][WARMUP:], q)

    def figures(self):
        """Requests per second and the latencies, warm-up left out."""
        latencies = [end - start for start, end in zip(self.sent, self.done)][WARMUP:]
        busy = sum(self.done[stop - 1] - self.sent[max(first, WARMUP)]
                   for first, stop in self.chunks if stop > WARMUP)
        return (self.total - WARMUP) / busy, latencies


class StatusScenario(Scenario):
    async def request(self, bench, n):
        await bench.fetch("/api/status")


class PostScenario(Scenario):
    def __init__(self, name, total, kernel_id, connections, first_revision):
        super().__init__(name, total)
        self.kernel_id = kernel_id
        self.connections = connections
        self.revisions = range(first_revision, first_revision + total)
        self.bodies = [json.dumps(pipeline_record(r)) for r in self.revisions]
        self.readers = []

    async def request(self, bench, n):
        reply = await bench.fetch(f"/qel-plyx/dag/kernels/{self.kernel_id}", "POST", self.bodies[n])
        assert reply.code == 200, reply.code

    async def finish(self, bench):
        """Until every bound connection has the record, when any is bound."""
        if self.readers:
            self.replied = list(self.done)
            self.done = [max(replied, arrived) for replied, arrived in
                         zip(self.done, await bench.arrivals(self.readers))]


async def run(posts: int, rounds: int):
    total = WARMUP + posts
    with tempfile.TemporaryDirectory(prefix="qelplyx-bench-") as tmp:
        workdir = Path(tmp)
        port = free_port()
        server = start_server(workdir, port)
        pinned = pin_apart(server.pid)
        kernels = []
        try:
            bench = Bench(port, workdir / "server.log")
            await bench.wait_ready(server)
            scenarios = [StatusScenario("GET /api/status (framework floor)", total)]
            for n, connections in enumerate(CONNECTION_COUNTS):
                kernel = json.loads((await bench.fetch("/api/kernels", "POST", "{}")).body)["id"]
                kernels.append(kernel)
                await bench.wait_idle(kernel)
                # The first report stores the whole pipeline; later ones revise one component.
                await bench.fetch(f"/qel-plyx/dag/kernels/{kernel}", "POST",
                                  json.dumps(pipeline_record(-1)))
                scenario = PostScenario(
                    f"DAG POST, {COMPONENTS} components, {connections:>2} bound", total,
                    kernel, connections, n * total)
                scenario.readers = await bench.start_readers(kernel, connections, scenario.revisions)
                scenarios.append(scenario)
            for round_ in range(rounds):
                for scenario in scenarios:
                    count = total // rounds + (round_ < total % rounds)
                    await scenario.run_chunk(bench, count)
            for scenario in scenarios[1:]:
                await scenario.finish(bench)
            for kernel in kernels:
                await bench.fetch(f"/api/kernels/{kernel}", "DELETE")
        finally:
            server.terminate()
            server.wait(timeout=30)

    floor_rate, floor_lat = scenarios[0].figures()
    floor_p50 = percentile(floor_lat, 0.5)
    none_rate = scenarios[1].figures()[0]
    if pinned is not None:
        print(f"server on CPU {pinned}, the poster and readers on the other CPUs")
    print(f"{posts} requests each after {WARMUP} warm-up, in {rounds} rounds; loopback, "
          "sequential; latency = POST sent until every bound connection has the record "
          "(GET and 0 bound: until the reply); reply = until the POST's reply alone")
    print(f"{'scenario':<40} {'req/s':>8} {'x 0 bound':>9} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'mean ms':>8} {'p50/floor':>9} {'p99/p50':>8} {'reply p50':>9} {'reply p99':>9}")
    for scenario in scenarios:
        rate, lat = scenario.figures()
        p50, p99 = percentile(lat, 0.5), percentile(lat, 0.99)
        ratio = f"{rate / none_rate:.2f}" if isinstance(scenario, PostScenario) else ""
        print(f"{scenario.name:<40} {rate:>8.1f} {ratio:>9} {p50 * 1e3:>8.2f} {p99 * 1e3:>8.2f} "
              f"{statistics.fmean(lat) * 1e3:>8.2f} {p50 / floor_p50:>9.2f} {p99 / p50:>8.2f} "
              f"{scenario.reply_percentile(0.5) * 1e3:>9.2f} "
              f"{scenario.reply_percentile(0.99) * 1e3:>9.2f}")
    print("targets: p50/floor <= 2, p99/p50 <= 3, 50 bound x 0 bound >= 0.6")


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--reader":
        port, kernel_id, count, first, stop = sys.argv[2:]
        asyncio.run(reader(f"ws://127.0.0.1:{port}", kernel_id, int(count),
                           range(int(first), int(stop))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=400, help="measured requests per scenario")
    parser.add_argument("--rounds", type=int, default=5, help="turns each scenario takes")
    args = parser.parse_args()
    if not 1 <= args.posts <= 100_000:
        parser.error("--posts must be between 1 and 100000")
    if not 1 <= args.rounds <= min(100, WARMUP + args.posts):
        parser.error("--rounds must be between 1 and 100, and no more than the requests")
    asyncio.run(run(args.posts, args.rounds))


if __name__ == "__main__":
    main()
