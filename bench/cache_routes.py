"""Cache import through a real Jupyter server: the server's peak memory growth
beside the archive's size, and the import's time beside GNU tar + gzip -d of
the same file.

Run from the repository root after a build:
    PYTHONPATH=src .venv/bin/python bench/cache_routes.py [--mib 256 1024] [--src PATH]

Per size, a kernel's caches of that many MiB of incompressible data are
exported through the export route (so the archive is about that size) and
imported back through the import route, the request body streamed from a
file on disk by a client in this process. Printed: the export's time; the
median of three imports (request sent to reply read, progress on a bound
channel connection included) beside the median of three runs of
`gzip -dc archive | tar -xf -` into a fresh folder; and the server's peak
resident memory during one whole import above what it held before
(target: at most 64 MiB, whatever the archive's size). --src serves another
checkout's package tree (its src folder), for a figure from before a change.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import requests
import websocket

from benchkit import TOKEN, free_port, start_server

RUNS = 3
HEADERS = {"Authorization": f"token {TOKEN}"}


def wait_for(url, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if requests.get(url, headers=HEADERS, timeout=1).ok:
                return
        except requests.ConnectionError:
            pass
        time.sleep(0.2)
    raise RuntimeError("the server did not come up")


def make_caches(folder, mib, components):
    """Files of 16 MiB of random bytes spread over the component folders."""
    block = os.urandom(1 << 20)
    for i in range((mib + 15) // 16):
        component = os.path.join(folder, f"component-c{i % components}")
        os.makedirs(component, exist_ok=True)
        with open(os.path.join(component, f"part-{i:04d}.bin"), "wb") as f:
            for j in range(min(16, mib - 16 * i)):
                f.write(os.urandom(1 << 20) if j == 0 else block[j:] + block[:j])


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


def median_time(action):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def form_file(path, kernel_id, archive):
    """The import's multipart body, written to `path`; its content type."""
    boundary = uuid.uuid4().hex
    with open(path, "wb") as body, open(archive, "rb") as data:
        body.write(f'--{boundary}\r\nContent-Disposition: form-data; name="kernel_id"\r\n\r\n{kernel_id}\r\n'
                   f'--{boundary}\r\nContent-Disposition: form-data; name="cache_archive"; filename="bench.tar.gz"'
                   "\r\nContent-Type: application/gzip\r\n\r\n".encode())
        shutil.copyfileobj(data, body, 1 << 20)
        body.write(f"\r\n--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}"


def post_file(port, path, body, content_type):
    """POSTs the file `body`, read from disk in pieces; the reply's status."""
    conn = http.client.HTTPConnection("127.0.0.1", port, blocksize=1 << 20)
    with open(body, "rb") as f:
        conn.request("POST", path, body=f, headers={
            **HEADERS, "Content-Type": content_type, "Content-Length": str(os.path.getsize(body))})
        reply = conn.getresponse()
        text = reply.read()
    conn.close()
    if reply.status != 200:
        raise RuntimeError(f"import failed: {reply.status} {text[:200]!r}")


def measure(base, port, work, mib, server_pid):
    kernel_id = requests.post(f"{base}/api/kernels", headers=HEADERS, json={"name": "python3"}).json()["id"]
    folder = os.path.join(work, "cache", "pipelines", f"pipeline-{kernel_id}")
    count = 4
    make_caches(folder, mib, count)
    components = {
        f"c{i}": {"identifier": f"c{i}", "name": f"c{i}", "code": f"x{i} = {i}\n",
                  "execution_status": "successful", "diskcache_status": "cached",
                  "diskcache_dir": os.path.join(folder, f"component-c{i}"), "parent_ids": []}
        for i in range(count)
    }
    record = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
              "successful": {"identifier": kernel_id, "components": components, "diskcache_dir": folder},
              "failed": {}}
    requests.post(f"{base}/qel-plyx/dag/kernels/{kernel_id}", headers=HEADERS, json=record).raise_for_status()
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/qel-plyx/channel", header=HEADERS)
    ws.send(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    ws.recv()

    archive = os.path.join(work, f"bench-{mib}.tar.gz")
    start = time.perf_counter()
    with requests.get(f"{base}/qel-plyx/cache/export", headers=HEADERS, stream=True,
                      params={"kernel_id": kernel_id, "ipynb_name": "bench.ipynb"}) as response:
        response.raise_for_status()
        with open(archive, "wb") as out:
            for piece in response.iter_content(1 << 20):
                out.write(piece)
    export_time = time.perf_counter() - start
    body = os.path.join(work, f"bench-{mib}.body")
    content_type = form_file(body, kernel_id, archive)

    def restore():
        post_file(port, "/qel-plyx/cache/import", body, content_type)

    import_time = median_time(restore)
    import_peak = peak_extra_mib(server_pid, restore)
    ws.close()
    os.unlink(body)

    def gnu():
        target = tempfile.mkdtemp(dir=work)
        subprocess.run(f"gzip -dc '{archive}' | tar -xf - -C '{target}'", shell=True, check=True)
        shutil.rmtree(target)

    reference = median_time(gnu)
    size = os.path.getsize(archive) / 2**20
    os.unlink(archive)
    shutil.rmtree(folder)
    print(f"archive {size:7.1f} MiB ({mib} MiB of caches in {count} components); export route {export_time:6.2f} s")
    print(f"  import route: {import_time:6.2f} s   | GNU tar + gzip -d of the same file: {reference:6.2f} s"
          f"   ({import_time / reference:.2f}x)")
    print(f"  server peak RSS growth during an import: {import_peak:7.1f} MiB   | archive {size:7.1f} MiB"
          f"   ({import_peak / size:.2f}x; target at most 64 MiB)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, nargs="+", default=[256, 1024], help="cache sizes in MiB")
    parser.add_argument("--src", help="the package tree to serve (default: this checkout's src)")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qelplyx-bench-"))
    port = free_port()
    extra = {"PYTHONPATH": os.path.abspath(args.src)} if args.src else None
    server = start_server(work, port, extra)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_for(f"{base}/api/status")
        for mib in args.mib:
            measure(base, port, str(work), mib, server.pid)
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
