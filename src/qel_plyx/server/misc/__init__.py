import os

# The cache worker threads and the server probe live in their own modules and
# are loaded on first use, so importing this package stays cheap and free of
# import cycles.
_LAZY = {
    "CacheCompressThread": "qel_plyx.server.misc.bundlepack",
    "CacheDecompressThread": "qel_plyx.server.misc.bundleunpack",
    "JupyterHostprobe": "qel_plyx.server.misc.hostprobe",
}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def get_dir_size(path: str) -> int:
    """Total size in bytes of the regular files below `path` (links not
    followed). A folder that is missing, or that vanishes or moves while it is
    walked, counts what was found.

    The tree is walked by descriptor (each folder opened relative to its
    parent, climbing back through ".."), so a tree of any depth is measured
    without the platform's path-length limit or one descriptor per level."""
    try:
        top = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except (FileNotFoundError, NotADirectoryError):
        return 0
    total = 0
    # One descriptor open at a time: the current folder. `pending` holds, per
    # level, the subfolders still to visit and the identity of that level's
    # folder, which ".." must lead back to.
    current = top
    pending = []
    try:
        subfolders = []
        while True:
            try:
                with os.scandir(current) as entries:
                    for entry in entries:
                        try:
                            if entry.is_dir(follow_symlinks=False):
                                subfolders.append(entry.name)
                            elif entry.is_file(follow_symlinks=False):
                                total += entry.stat(follow_symlinks=False).st_size
                        except FileNotFoundError:
                            continue
            except FileNotFoundError:
                pass
            here = os.fstat(current)
            pending.append(((here.st_dev, here.st_ino), subfolders))
            # Down into the next subfolder, or up until one is left.
            while pending:
                _, names = pending[-1]
                entered = None
                while names and entered is None:
                    try:
                        entered = os.open(names.pop(), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW,
                                          dir_fd=current)
                    except (FileNotFoundError, NotADirectoryError):
                        continue
                if entered is not None:
                    os.close(current)
                    current = entered
                    subfolders = []
                    break
                pending.pop()
                if not pending:
                    return total
                try:
                    parent = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=current)
                except FileNotFoundError:
                    return total  # removed while it was measured
                os.close(current)
                current = parent
                st = os.fstat(current)
                if (st.st_dev, st.st_ino) != pending[-1][0]:
                    return total  # moved while it was measured: what was found
    finally:
        os.close(current)
