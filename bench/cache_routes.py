"""Cache export and import through a real Jupyter server, beside the same
packing and unpacking done in-process by Python's tarfile (gzip level 9).

Run from the repository root after a build:
    PYTHONPATH=src python bench/cache_routes.py [--mib 64]

Prints, per direction, the route's wall time (request sent to reply read,
progress on a bound channel connection included) and the reference's.
"""

import argparse
import io
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time

import requests
import websocket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def reference(folder):
    start = time.perf_counter()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=9, format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(os.listdir(folder)):
            tar.add(os.path.join(folder, name), name)
    packed = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as target:
        start = time.perf_counter()
        out.seek(0)
        with tarfile.open(fileobj=out, mode="r:gz") as tar:
            tar.extractall(target, filter="data")
        unpacked = time.perf_counter() - start
    return packed, unpacked, len(out.getvalue())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=64, help="cache size in MiB")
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
        kernel_id = requests.post(f"{base}/api/kernels", headers=headers, json={"name": "python3"}).json()["id"]
        folder = os.path.join(work, "engine", "pipelines", f"pipeline-{kernel_id}")
        make_caches(folder, args.mib)
        components = {
            f"c{i}": {"identifier": f"c{i}", "name": f"c{i}", "code": f"x{i} = {i}\n",
                      "execution_status": "successful", "diskcache_status": "cached",
                      "diskcache_dir": os.path.join(folder, f"component-c{i}"), "parent_ids": []}
            for i in range(4)
        }
        record = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
                  "successful": {"identifier": kernel_id, "components": components, "diskcache_dir": folder},
                  "failed": {}}
        requests.post(f"{base}/qel-plyx/dag/kernels/{kernel_id}", headers=headers, json=record).raise_for_status()
        ws = websocket.create_connection(f"ws://127.0.0.1:{port}/qel-plyx/channel", header=headers)
        ws.send(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
        ws.recv()

        start = time.perf_counter()
        exported = requests.get(f"{base}/qel-plyx/cache/export", headers=headers,
                                params={"kernel_id": kernel_id, "ipynb_name": "bench.ipynb"})
        export_time = time.perf_counter() - start
        exported.raise_for_status()

        start = time.perf_counter()
        imported = requests.post(f"{base}/qel-plyx/cache/import", headers=headers, data={"kernel_id": kernel_id},
                                 files={"cache_archive": ("bench.tar.gz", exported.content)})
        import_time = time.perf_counter() - start
        imported.raise_for_status()
        ws.close()

        packed, unpacked, ref_size = reference(folder)
        print(f"cache: {args.mib} MiB in {len(components)} components")
        print(f"export route: {export_time:6.2f} s, archive {len(exported.content) / 2**20:6.1f} MiB"
              f"   | reference tarfile pack:   {packed:6.2f} s, archive {ref_size / 2**20:6.1f} MiB")
        print(f"import route: {import_time:6.2f} s"
              f"                          | reference tarfile unpack: {unpacked:6.2f} s")
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
