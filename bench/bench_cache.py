"""Packing and restoring a realistic component cache with the cache worker
threads, beside Python's tarfile ("w:gz", compresslevel 9, PAX_FORMAT; restore
from an in-memory upload with extractall).

Run from the repository root after a build:
    PYTHONPATH=src .venv/bin/python bench/bench_cache.py [--scale 2] [--small-files 50000]

Three cache sets are built in a temporary folder: incompressible arrays
(random bytes), compressible records (CSV and JSON text) and many small files.
Every pack and restore runs in its own child process, which reports its wall
time, its processor time and its peak resident memory above what it held
before the work began (the upload itself counts as held before a restore,
held by a reference of its own as the framework holds it).
Printed per set: throughput in MB/s of cache data, packing processor time,
archive size, peak extra memory, and our figures over the reference's, with
the targets beside them. Packing uses every core: other load on the machine
lowers its wall-time ratio, not its processor time.
"""

import argparse
import io
import json
import os
import random
import subprocess
import sys
import tarfile
import tempfile
import time

MB = 1_000_000


# ------------------------------------------------------------ the cache sets


def build_arrays(root, scale):
    os.makedirs(root)
    for i in range(int(8 * scale)):
        with open(os.path.join(root, f"array-{i:02d}.npy"), "wb") as f:
            for _ in range(16):
                f.write(os.urandom(1 << 20))


def build_records(root, scale):
    rng = random.Random(7)
    os.makedirs(root)
    for i in range(int(4 * scale)):
        with open(os.path.join(root, f"table-{i}.csv"), "w") as f:
            f.write("id,sensor,reading,label,when\n")
            for row in range(220_000):
                f.write(f"{row},s{rng.randrange(400)},{rng.gauss(20, 5):.4f},"
                        f"{rng.choice(['ok', 'warn', 'fail'])},2024-05-{rng.randrange(1, 29):02d}\n")
        with open(os.path.join(root, f"events-{i}.json"), "w") as f:
            json.dump([{"event": rng.randrange(10_000), "kind": rng.choice(["start", "stop", "tick"]),
                        "values": [round(rng.random(), 6) for _ in range(6)]} for _ in range(60_000)], f)


def build_small(root, count):
    rng = random.Random(11)
    for i in range(count):
        folder = os.path.join(root, f"shard-{i // 500:03d}")
        if i % 500 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"item-{i:06d}.json"), "w") as f:
            f.write(json.dumps({"id": i, "score": rng.random(), "tags": rng.sample(range(1000), 8)}) * rng.randrange(1, 12))


def tree_bytes(root):
    total = 0
    for dirpath, _, files in os.walk(root):
        total += sum(os.lstat(os.path.join(dirpath, f)).st_size for f in files)
    return total


# ------------------------------------------------------- child-process work


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(op, source, archive, target):
    """Runs one pack or restore; prints {"seconds", "cpu", "peak_mib"} (cpu:
    processor seconds of all the process's threads)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    from qel_plyx.server.misc import CacheCompressThread, CacheDecompressThread
    from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel

    description = os.path.join(os.path.dirname(archive), "pipeline.json")
    components = {"1": QelPlyxDagComponentInfoModel(identifier="1", name="one", code="x = 1\n")}
    upload = None
    if op.startswith("restore"):
        with open(archive, "rb") as f:
            # The upload as the server holds it: the framework keeps its
            # bytes (the parsed request's file) and the route reads them
            # through an in-memory stream.
            held = f.read()
        upload = io.BytesIO(held)
        # Imports and formatters loaded before measuring, as in a running server.
        from qel_plyx_core.common import format_with_black, format_with_isort

        format_with_black(format_with_isort("x = 1\n"))
        # So is the helper process that compares code, where there is one.
        warm = CacheDecompressThread(byte_obj=io.BytesIO(b""), cache_dir=target, dag_components=components)
        warm._compare_pipeline_for_import(plyx_pipeline=components, cached_pipeline={
            "1": {"parent_ids": [], "component_cell_code": "x = 1\n"}})
    reset_peak()
    baseline = status_kib("VmRSS")
    cpu_start = time.process_time()
    start = time.perf_counter()
    if op == "pack-ours":
        thread = CacheCompressThread(tarfile_path=archive,
                                     pipeline_info={"filepath": description, "arcname": "pipeline.json"},
                                     cache_info=[{"dirpath": source, "arcname": "component-1"}])
        thread.start()
        thread.join()
        assert thread.status_code == 200, thread.err_msg
    elif op == "pack-reference":
        with tarfile.open(archive, "w:gz", compresslevel=9, format=tarfile.PAX_FORMAT) as tf:
            tf.add(description, "pipeline.json")
            tf.add(source, "component-1")
    elif op == "restore-ours":
        thread = CacheDecompressThread(byte_obj=upload, cache_dir=target, dag_components=components)
        thread.start()
        thread.join()
        assert thread.status_code == 200, thread.err_msg
    elif op == "restore-reference":
        with tarfile.open(fileobj=upload, mode="r:gz") as tf:
            tf.extractall(target, filter="fully_trusted")
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu_start
    peak = status_kib("VmHWM")
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mib": max(0, peak - baseline) / 1024}))


def run_child(op, source, archive, target):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", op, source, archive, target],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ----------------------------------------------------------------- driver


def measure(name, source, work):
    data = tree_bytes(source)
    with open(os.path.join(work, "pipeline.json"), "w") as f:
        json.dump({"1": {"component_name": "one", "component_metadata": {}, "component_cell_code": "x = 1\n",
                         "component_cache_dir": source, "execution_status": "successful", "parent_ids": []}}, f)
    result = {}
    for who in ("ours", "reference"):
        archive = os.path.join(work, f"{name}-{who}.tar.gz")
        packed = run_child(f"pack-{who}", source, archive, "")
        target = os.path.join(work, f"restored-{name}-{who}", "pipeline-k")
        restored = run_child(f"restore-{who}", source, archive, target)
        result[who] = {
            "pack_mbps": data / MB / packed["seconds"],
            "pack_cpu": packed["cpu"],
            "restore_mbps": data / MB / restored["seconds"],
            "size": os.path.getsize(archive),
            "pack_peak": packed["peak_mib"],
            "restore_peak": restored["peak_mib"],
        }
        subprocess.run(["rm", "-rf", os.path.dirname(target)], check=True)
    return data, result


def report(name, data, r, cores, restore_target):
    ours, ref = r["ours"], r["reference"]
    print(f"\n{name}: {data / MB:.0f} MB of cache data")
    print(f"  {'':22}{'ours':>12}{'reference':>12}{'ratio':>9}   target")
    print(f"  {'pack MB/s':22}{ours['pack_mbps']:12.1f}{ref['pack_mbps']:12.1f}"
          f"{ours['pack_mbps'] / ref['pack_mbps']:8.2f}x   >= {0.6 * cores:.1f}x (0.6 x {cores} cores)")
    # Processor time shows what the machine's other load hides: the same
    # level-9 work spread over the cores, or extra work.
    print(f"  {'pack CPU seconds':22}{ours['pack_cpu']:12.2f}{ref['pack_cpu']:12.2f}"
          f"{ours['pack_cpu'] / ref['pack_cpu']:8.2f}x   (load average now {os.getloadavg()[0]:.1f})")
    print(f"  {'archive MB':22}{ours['size'] / MB:12.2f}{ref['size'] / MB:12.2f}"
          f"{ours['size'] / ref['size']:8.4f}x   <= 1.01x")
    print(f"  {'restore MB/s':22}{ours['restore_mbps']:12.1f}{ref['restore_mbps']:12.1f}"
          f"{ours['restore_mbps'] / ref['restore_mbps']:8.2f}x   >= {restore_target}x")
    print(f"  {'pack peak extra MiB':22}{ours['pack_peak']:12.1f}{ref['pack_peak']:12.1f}"
          f"{'':9}   a few tens of MiB")
    print(f"  {'restore peak extra MiB':22}{ours['restore_peak']:12.1f}{ref['restore_peak']:12.1f}"
          f"{'':9}   a few tens of MiB")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0,
                        help="size of the arrays and records sets (1: 128 MB arrays, ~100 MB records)")
    parser.add_argument("--small-files", type=int, default=50_000)
    args = parser.parse_args()
    cores = os.cpu_count()
    print(f"cores: {cores}")
    with tempfile.TemporaryDirectory(prefix="qelplyx-bench-") as work:
        sets = [
            ("arrays", lambda p: build_arrays(p, args.scale), 2),
            ("records", lambda p: build_records(p, args.scale), 2),
            ("small files", lambda p: build_small(p, args.small_files), 4),
        ]
        for name, build, restore_target in sets:
            source = os.path.join(work, "source-" + name.replace(" ", "-"))
            build(source)
            data, result = measure(name.replace(" ", "-"), source, work)
            report(name, data, result, cores, restore_target)
            subprocess.run(["rm", "-rf", source], check=True)


if __name__ == "__main__":
    main()
