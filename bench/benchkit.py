"""What the benches share: a free loopback port and a real `jupyter server`
with the extension from src/, reached with a fixed token."""

import os
import socket
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOKEN = "bench-token-0123456789"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(workdir: Path, port: int, extra_env=None, src: Path = ROOT / "src",
                 options=()) -> subprocess.Popen:
    """`src`: the package to serve (another checkout's, to compare);
    `options`: more command-line options of the server."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(src), env.get("PYTHONPATH")]))
    env["QEL_PLYX_TEMP_DIR"] = str(workdir / "cache")
    env.update(extra_env or {})
    # Keep the user's own Jupyter configuration out of the measurement.
    for name in ("JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR"):
        env[name] = str(workdir / name.lower())
    command = [
        sys.executable, "-m", "jupyter", "server", "--no-browser",
        "--ip=127.0.0.1", f"--port={port}", "--port-retries=0",
        f"--IdentityProvider.token={TOKEN}", f"--ServerApp.root_dir={workdir}",
        "--ServerApp.jpserver_extensions={'qel_plyx': True}",
        "--ServerApp.allow_unauthenticated_access=False",
        "--ServerApp.log_level=WARN",
        *options,
    ]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.append("--allow-root")
    log = open(workdir / "server.log", "wb")
    return subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
