import os
import re


def get_ipykernel_id(ipython_shell) -> str:
    """The id under which the server's kernel manager lists the running kernel,
    read from the kernel's connection file name ("kernel-<id>.json")."""
    kernel = getattr(ipython_shell, "kernel", None)
    connection_file = None
    if kernel is not None:
        from ipykernel.connect import get_connection_file

        connection_file = get_connection_file()
    if not connection_file:
        raise RuntimeError("Not running inside an IPython kernel.")
    match = re.match(r"kernel-(.+)\.json$", os.path.basename(connection_file))
    if match is None:
        raise RuntimeError(f"Unexpected kernel connection file {connection_file!r}.")
    return match.group(1)
