"""Cache export and import through a real Jupyter server, beside the same
packing and unpacking done in-process by Python's tarfile (gzip level 9).

Run from the repository root after a build:
    PYTHONPATH=src .venv/bin/python bench/cache_routes.py [--mib 1 64 ...]

Prints, per direction, the median of three runs of the route's wall time
(request sent to reply read, progress on a bound channel connection included)
and of the reference's; and the server's peak resident memory during one
whole import request above what it held before it. That peak is mostly the
framework's reading and parsing of the request body (about four times the
archive, whatever the route does); bench_cache.py shows the unpacker's own
share.
"""

import argparse
import io
import json
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

import requests
import websocket

from benchkit import free_port


def wait_for(url, headers, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if requests.get(url, headers=headers, timeout=1).ok:
                return
        except requests.ConnectionError:
            pass
        time.sleep(0.2)
    raise RuntimeError("the server did not come up")


def make_caches(folder, mib):
    """Half random bytes, half compressible text, in files of 1 MiB spread
    over four component folders."""
    for i in range(mib):
        component = os.path.join(folder, f"component-c{i % 4}")
        os.makedirs(component, exist_ok=True)
        data = os.urandom(1 << 20) if i % 2 else (b"row %d, value %f\n" % (i, i / 7)) * ((1 << 20) // 16)
        with open(os.path.join(component, f"part-{i:04d}.bin"), "wb") as f:
            f.write(data[: 1 << 20])


RUNS = 3


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_extra_mib(pid, action):
    """The server's peak resident memory while `action` runs, above its
    resident memory before, in MiB (the peak is reset first)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    baseline = status_kib(pid, "VmRSS")
    action()
    return (status_kib(pid, "VmHWM") - baseline) / 1024


def timed(action):
    """Median wall time of RUNS calls of `action`, and its last result."""
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def reference(folder):
    def pack():
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz", compresslevel=9, format=tarfile.PAX_FORMAT) as tar:
            for name in sorted(os.listdir(folder)):
                tar.add(os.path.join(folder, name), name)
        return out.getvalue()

    def unpack():
        with tempfile.TemporaryDirectory() as target:
            with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
                tar.extractall(target, filter="data")

    packed, archive = timed(pack)
    unpacked, _ = timed(unpack)
    return packed, unpacked, len(archive)


def measure(base, headers, port, work, mib, server_pid):
    kernel_id = requests.post(f"{base}/api/kernels", headers=headers, json={"name": "python3"}).json()["id"]
    folder = os.path.join(work, "engine", "pipelines", f"pipeline-{kernel_id}")
    make_caches(folder, mib)
    components = {
        f"c{i}": {"identifier": f"c{i}", "name": f"c{i}", "code": f"x{i} = {i}\n",
                  "execution_status": "successful", "diskcache_status": "cached",
                  "diskcache_dir": os.path.join(folder, f"component-c{i}"), "parent_ids": []}
        for i in range(min(4, mib))
    }
    record = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
              "successful": {"identifier": kernel_id, "components": components, "diskcache_dir": folder},
              "failed": {}}
    requests.post(f"{base}/qel-plyx/dag/kernels/{kernel_id}", headers=headers, json=record).raise_for_status()
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/qel-plyx/channel", header=headers)
    ws.send(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    ws.recv()

    def export():
        response = requests.get(f"{base}/qel-plyx/cache/export", headers=headers,
                                params={"kernel_id": kernel_id, "ipynb_name": "bench.ipynb"})
        response.raise_for_status()
        return response.content

    def restore():
        requests.post(f"{base}/qel-plyx/cache/import", headers=headers, data={"kernel_id": kernel_id},
                      files={"cache_archive": ("bench.tar.gz", archive)}).raise_for_status()

    export_time, archive = timed(export)
    import_time, _ = timed(restore)
    import_peak = peak_extra_mib(server_pid, restore)
    ws.close()

    packed, unpacked, ref_size = reference(folder)
    print(f"cache: {mib} MiB in {len(components)} components")
    print(f"  export route: {export_time:6.2f} s, archive {len(archive) / 2**20:6.1f} MiB"
          f"   | reference tarfile pack:   {packed:6.2f} s, archive {ref_size / 2**20:6.1f} MiB")
    print(f"  import route: {import_time:6.2f} s"
          f"                          | reference tarfile unpack: {unpacked:6.2f} s")
    print(f"  import request, server peak extra: {import_peak:7.1f} MiB"
          f" ({import_peak / (len(archive) / 2**20):.1f} x the archive)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, nargs="+", default=[1, 64], help="cache sizes in MiB")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qelplyx-bench-")
    token = secrets.token_hex(16)
    port = free_port()
    env = dict(os.environ, QEL_PLYX_TEMP_DIR=os.path.join(work, "engine"))
    server = subprocess.Popen(
        [sys.executable, "-m", "jupyter", "server", "--ip=127.0.0.1", f"--port={port}", "--no-browser",
         "--allow-root", f"--IdentityProvider.token={token}", f"--ServerApp.root_dir={work}",
         "--ServerApp.jpserver_extensions=qel_plyx=True"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    headers = {"Authorization": f"token {token}"}
    try:
        wait_for(f"{base}/api/status", headers)
        for mib in args.mib:
            measure(base, headers, port, work, mib, server.pid)
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
