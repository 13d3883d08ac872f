"""Small file helpers of the cache route tests."""

import contextlib
import os
import stat
import subprocess

import pytest


@contextlib.contextmanager
def pinned(path):
    """Makes `path` impossible to remove while the block runs: the immutable
    attribute for root (who ignores folder permissions), a read-only parent
    folder for anyone else."""
    path = os.fspath(path)
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
            pytest.skip("no way to pin a file on this file system")
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", path], check=True)
    else:
        parent = os.path.dirname(path)
        mode = stat.S_IMODE(os.stat(parent).st_mode)
        os.chmod(parent, stat.S_IRUSR | stat.S_IXUSR)
        try:
            yield
        finally:
            os.chmod(parent, mode)


def write_tree(root, files):
    """Creates `files` ({relative path: bytes}) below `root`."""
    for rel, data in files.items():
        target = os.path.join(root, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


def snapshot(root):
    """Everything below `root` as {relative path: (kind, bytes or link target,
    permission bits, modification time in ns)}; folders included."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(full), None, None)
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir", None, stat.S_IMODE(st.st_mode), st.st_mtime_ns)
            else:
                with open(full, "rb") as f:
                    found[rel] = ("file", f.read(), stat.S_IMODE(st.st_mode), st.st_mtime_ns)
    return found


def set_times(root, files, mtime_ns):
    """Gives each of `files` below `root` a distinct modification time with a
    fraction of a second, and each folder too (deepest first)."""
    for i, rel in enumerate(sorted(files)):
        os.utime(os.path.join(root, rel), ns=(mtime_ns, mtime_ns + i * 1_000_003))
    for folder, _, _ in sorted(os.walk(root), key=lambda item: -len(item[0])):
        os.utime(folder, ns=(mtime_ns, mtime_ns - 7_500_000_000))
