"""Small file helpers of the cache route tests."""

import contextlib
import ctypes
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


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                ("inheritable", ctypes.c_uint32)]


# Root reads whatever the permission bits say through these two.
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 1, 2


@contextlib.contextmanager
def _without_read_override():
    """Takes from this thread, while the block runs, what lets root read past
    permission bits, so that root too is refused what its bits forbid. The
    server of the route tests serves on this thread; a thread it starts
    meanwhile (the packer) inherits the same."""
    libc = ctypes.CDLL(None, use_errno=True)
    header, data = _CapHeader(0x20080522, 0), (_CapData * 2)()  # version 3: two words
    if libc.capget(ctypes.byref(header), data) != 0:
        pytest.skip("the capabilities of this thread cannot be read")
    kept = data[0].effective
    data[0].effective &= ~((1 << _CAP_DAC_OVERRIDE) | (1 << _CAP_DAC_READ_SEARCH))
    if libc.capset(ctypes.byref(header), data) != 0:
        pytest.skip("the capabilities of this thread cannot be changed")
    try:
        yield
    finally:
        data[0].effective = kept
        assert libc.capset(ctypes.byref(header), data) == 0, os.strerror(ctypes.get_errno())


@contextlib.contextmanager
def unreadable(path):
    """Makes `path` (a file or folder) one that this process cannot read or
    list while the block runs, root included."""
    path = os.fspath(path)
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    os.chmod(path, 0)
    try:
        with _without_read_override() if os.geteuid() == 0 else contextlib.nullcontext():
            yield
    finally:
        os.chmod(path, mode)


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
