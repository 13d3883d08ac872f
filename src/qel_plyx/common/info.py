def get_version() -> str:
    from qel_plyx import __version__

    return __version__
