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
    walked, counts what was found. The tree is walked natively by descriptor,
    so any depth is measured without the platform's path-length limit."""
    from qel_plyx.server.misc.treesize import tree_size

    return tree_size(os.fspath(path))
