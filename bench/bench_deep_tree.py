"""Restoring, measuring, packing and clearing a component cache that is one
deep chain of folders, beside restoring as many folders side by side.

Run from the repository root after a build:
    PYTHONPATH=src .venv/bin/python bench/bench_deep_tree.py [--levels 1000 2000 4000]

The archive holds "pipeline.json" and a chain of `levels` folders, each a
member of its own as the packer writes them, with a small file at the bottom
(deeper than the platform's path limit from 2,000 levels on). Printed per
depth: the unpacker thread's restore time of the chain and of the flat tree
(the reference: the same number of members, one level deep), their ratio, the
outcome status, and the times of the size measure and of a pack of the
restored chain by the packer thread with the members it holds (E<errno> where
a step fails). A restore that is linear in the members and the depth keeps
the ratio flat as the depth doubles.
"""

import argparse
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from qel_plyx.server.misc import CacheCompressThread, CacheDecompressThread, get_dir_size  # noqa: E402
from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel  # noqa: E402

RECORD = {"component_name": "one", "component_metadata": {}, "component_cell_code": "x = 1\n",
          "component_cache_dir": None, "execution_status": "successful", "parent_ids": []}


def chain_archive(levels, deep=True):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        description = json.dumps({"1": RECORD}).encode()
        info = tarfile.TarInfo("pipeline.json")
        info.size = len(description)
        tar.addfile(info, io.BytesIO(description))
        name = "component-1"
        for _ in range(levels + 1):
            folder = tarfile.TarInfo(name)
            folder.type, folder.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(folder)
            name += "/d" if deep else ""
            if not deep:
                name = f"component-1/d{_}"
        leaf = tarfile.TarInfo((name[: -len("/d")] if deep else "component-1") + "/leaf.txt")
        leaf.size = 5
        tar.addfile(leaf, io.BytesIO(b"leaf\n"))
    return out.getvalue()


def timed(action):
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


def restore(archive, target):
    thread = CacheDecompressThread(byte_obj=io.BytesIO(archive), cache_dir=target,
                                   dag_components={"1": QelPlyxDagComponentInfoModel(identifier="1", name="one",
                                                                                     code="x = 1\n")})
    thread.start()
    thread.join()
    return thread.status_code, thread.err_msg


def pack(work, target):
    with open(os.path.join(work, "pipeline.json"), "w") as f:
        json.dump({"1": RECORD}, f)
    thread = CacheCompressThread(tarfile_path=os.path.join(work, "repacked.tar.gz"),
                                 pipeline_info={"filepath": os.path.join(work, "pipeline.json"),
                                                "arcname": "pipeline.json"},
                                 cache_info=[{"dirpath": os.path.join(target, "component-1"),
                                              "arcname": "component-1"}])
    thread.start()
    thread.join()
    with tarfile.open(os.path.join(work, "repacked.tar.gz")) as tar:
        return sum(1 for _ in tar)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--levels", type=int, nargs="+", default=[1000, 2000, 4000])
    args = parser.parse_args()
    print(f"{'levels':>7}{'deep s':>9}{'flat s':>9}{'deep/flat':>10}{'outcome':>9}"
          f"{'size s':>9}{'pack s':>9}{'members':>9}")
    # The code comparison's helper process started before timing, as in a
    # running server.
    warm = tempfile.mkdtemp(prefix="qelplyx-deep-")
    restore(chain_archive(1), os.path.join(warm, "pipelines", "pipeline-k"))
    subprocess.run(["rm", "-rf", warm], check=False)
    for levels in args.levels:
        work = tempfile.mkdtemp(prefix="qelplyx-deep-")  # rm -rf removes it: shutil recurses too deep
        try:
            flat_target = os.path.join(work, "flat", "pipeline-k")
            flat_archive = chain_archive(levels, deep=False)
            flat, _ = timed(lambda: restore(flat_archive, flat_target))
            target = os.path.join(work, "pipelines", "pipeline-k")
            archive = chain_archive(levels)
            seconds, (status, err) = timed(lambda: restore(archive, target))
            try:
                size_s, _ = timed(lambda: get_dir_size(path=target))
                size_text = f"{size_s:9.3f}"
            except OSError as error:
                size_text = f"{'E' + str(error.errno):>9}"
            pack_s, members = timed(lambda: pack(work, target))
            print(f"{levels:7d}{seconds:9.2f}{flat:9.2f}{seconds / flat:9.1f}x{int(status):9d}"
                  f"{size_text}{pack_s:9.3f}{members:9d}")
            if err:
                print(f"        error: {err[:100]}")
        finally:
            subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
