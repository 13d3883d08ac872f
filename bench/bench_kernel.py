#!/usr/bin/env python3
"""Kernel-side latency: magic commands from execute request to reply, and the
callback sender's POST round-trip, beside the kernel's own `pass` round-trip.

Starts a real `jupyter server` (127.0.0.1, fixed token, the extension from
src/), starts a kernel through it, loads the extension there and times:
  - execute request -> execute reply for `pass` (the floor), a line magic
    (`%qelplyx_cache_dir`) and `%%qelplyx_update_dag` with a 20-component DAG
    whose every run revises one component (parse, pipeline update, one
    callback POST to the server's DAG route);
  - inside the kernel, one QelPlyxGraphpushUpdater call (POST to the DAG
    route) beside a bare requests.post of the same request;
  - a chain of 500 and of 5,000 components (each adds one to its parent's
    variable): `%%qelplyx_update_dag`, then running the last component, which
    runs the whole chain with its cache writes and its reports to the
    server; beside it the kernel running the same statements as one cell.
    The time per component should stay the same from 500 to 5,000 (linear).

    PYTHONPATH=src .venv/bin/python bench/bench_kernel.py [--runs 200] [--chains 500,5000]

Build first (scripts/test or cmake --build build/dev).
"""

import argparse
import json
import statistics
import tempfile
import time
from pathlib import Path

import requests
from jupyter_client import BlockingKernelClient

from bench_dag import percentile
from benchkit import TOKEN, free_port, start_server

AUTH = {"Authorization": f"token {TOKEN}"}
COMPONENTS = 20


def wait_for(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if check():
                return
        except requests.ConnectionError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} not ready in {timeout} s")
        time.sleep(0.2)


def dag_cell(revision: int) -> str:
    components = [
        {"id": f"c{i}", "name": f"step {i}",
         "code": f"v{i} = {revision if i == revision % COMPONENTS else i}",
         "parent_ids": [f"c{i - 1}"] if i else []}
        for i in range(COMPONENTS)
    ]
    return json.dumps({"components": components})


class Kernel:
    def __init__(self, connection_file: Path):
        self.client = BlockingKernelClient(connection_file=str(connection_file))
        self.client.load_connection_file()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=60)

    def round_trip(self, code: str) -> float:
        """Seconds from sending the execute request to receiving its reply."""
        began = time.perf_counter()
        msg_id = self.client.execute(code, silent=False)
        while True:
            reply = self.client.get_shell_msg(timeout=60)
            if reply["parent_header"].get("msg_id") == msg_id:
                break
        elapsed = time.perf_counter() - began
        if reply["content"]["status"] != "ok":
            raise SystemExit(f"{code[:60]!r} failed: {reply['content']}")
        return elapsed

    def printed(self, code: str) -> str:
        out = []
        self.client.execute_interactive(
            code, timeout=300,
            output_hook=lambda m: out.append(m["content"].get("text", ""))
            if m["msg_type"] == "stream" else None)
        return "".join(out)


def chain_cell(n: int, prefix: str) -> str:
    components = [
        {"id": f"{prefix}{i}", "name": f"{prefix}{i}",
         "code": f"{prefix}{i} = {prefix}{i - 1} + 1" if i else f"{prefix}0 = 0",
         "parent_ids": [f"{prefix}{i - 1}"] if i else []}
        for i in range(n)
    ]
    return json.dumps({"components": components})


def chains(kernel: Kernel, options: str, lengths):
    print("a chain of components: update the DAG, run the last one (runs them all)")
    per_component = {}
    for n in lengths:
        prefix = f"n{n}_"
        # a fresh DAG each time: nothing cached, every component runs
        update = kernel.round_trip(f"%%qelplyx_update_dag {options}\n{chain_cell(n, prefix)}")
        run = kernel.round_trip(f"%qelplyx_execute_components -i {prefix}{n - 1}")
        plain = kernel.round_trip("\n".join(
            f"{prefix}{i} = {prefix}{i - 1} + 1" if i else f"{prefix}0 = 0" for i in range(n)))
        per_component[n] = run / n
        print(f"  {n:>6} components: update {update:7.3f} s   run {run:7.3f} s"
              f"   ({run / n * 1e3:6.3f} ms per component;"
              f" the same statements as one cell: {plain * 1e3:7.1f} ms)")
    if len(lengths) > 1:
        low, high = lengths[0], lengths[-1]
        print(f"  run time per component at {high} over at {low}:"
              f" {per_component[high] / per_component[low]:.2f} (linear cost: 1.00;"
              f" run time ratio {per_component[high] * high / (per_component[low] * low):.1f}"
              f" against the length ratio {high / low:.1f})")


def row(label, samples, floor=None):
    p50, p99 = statistics.median(samples) * 1e3, percentile(samples, 0.99) * 1e3
    extra = f"   p50 over floor {p50 - floor:+7.3f} ms" if floor is not None else ""
    print(f"  {label:<58} p50 {p50:7.3f} ms   p99 {p99:7.3f} ms{extra}")
    return p50


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--chains", default="500,5000",
                        help="chain lengths, comma-separated (empty: none)")
    arguments = parser.parse_args()
    runs = arguments.runs
    lengths = [int(n) for n in arguments.chains.split(",") if n]

    with tempfile.TemporaryDirectory(prefix="qelplyx-bench-") as tmp:
        workdir = Path(tmp)
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        server = start_server(workdir, port)
        try:
            wait_for(lambda: requests.get(base + "/api/status", headers=AUTH).ok, "server")
            kernel_id = requests.post(base + "/api/kernels", headers=AUTH, json={}).json()["id"]
            kernel = Kernel(workdir / "jupyter_runtime_dir" / f"kernel-{kernel_id}.json")
            time.sleep(1)  # let the kernel's start-up settle before measuring
            options = f"-b {base}/ -h 'Authorization=token {TOKEN}'"
            kernel.round_trip("%load_ext qel_plyx")
            for _ in range(20):  # warm-up
                kernel.round_trip("pass")
                kernel.round_trip("%qelplyx_cache_dir")

            print(f"execute request -> reply ({runs} runs each)")
            floor = row("pass (floor)", [kernel.round_trip("pass") for _ in range(runs)])
            row("%pwd (IPython's own line magic with a text result)",
                [kernel.round_trip("%pwd") for _ in range(runs)], floor)
            row("%qelplyx_cache_dir (parse, hand-over, text result)",
                [kernel.round_trip("%qelplyx_cache_dir") for _ in range(runs)], floor)
            row(f"%%qelplyx_update_dag ({COMPONENTS} components, POST to the server)",
                [kernel.round_trip(f"%%qelplyx_update_dag {options}\n{dag_cell(n)}")
                 for n in range(runs)], floor)

            samples = json.loads(kernel.printed(f"""
import json, time, requests
from types import SimpleNamespace
from qel_plyx.magic.server_connectors.graphpush import QelPlyxGraphpushUpdater
sender = QelPlyxGraphpushUpdater(base_url={base!r}, header='Authorization=token {TOKEN}')
record = SimpleNamespace(procedure='bench:ping', status='successful', msg='',
                         successful={{'n': 1}}, failed={{}})
body = json.dumps(dict(procedure='bench:ping', status='successful', msg='',
                       successful={{'n': 1}}, failed={{}}))
def timed(call):
    out = []
    for _ in range({runs + 20}):
        t0 = time.perf_counter(); call(); out.append(time.perf_counter() - t0)
    return out[20:]
print(json.dumps([
    timed(lambda: sender(record)),
    timed(lambda: requests.post(sender.endpoint, data=body, headers=sender.headers,
                                cookies=sender.cookies, timeout=3)),
]))
"""))
            print(f"callback POST round-trip inside the kernel ({runs} posts each)")
            row("QelPlyxGraphpushUpdater(record)", samples[0])
            row("requests.post of the same request (reference)", samples[1])
            chains(kernel, options, lengths)
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
