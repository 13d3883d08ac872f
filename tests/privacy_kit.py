"""Tests of cache privacy: a second local user, made for the test (root
only) and removed after, a kernel's pipeline run as that user in a process of
its own, and this process's own cache root broken for a while."""

import contextlib
import json
import os
import pwd
import stat
import subprocess
import sys
import uuid

import pytest

from cachepipe import PIPELINES

from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY

# Run as the other user: the interpreter's own files may lie where that user
# cannot read them (below /root), so everything the engine needs is loaded
# first, while the process is still root; the engine's modules are then
# loaded again as the user, so that what they read at import (the user id in
# the default cache folder) is the user's. The pipeline of the DAG in argv[3]
# runs argv[4] (a list of component ids) and the outcome is printed as JSON:
# the result or the error's text, what ran, and the warnings logged.
_PIPELINE_RUN = r"""
import json, logging, os, sys
import qel_plyx_core.pipeline, qel_plyx_core.callbacks
for name in [n for n in sys.modules if n.split(".")[0] == "qel_plyx_core"]:
    del sys.modules[name]
uid, gid = int(sys.argv[1]), int(sys.argv[2])
os.setgroups([])
os.setgid(gid)
os.setuid(uid)

from qel_plyx_core.callbacks import QelPlyxPipelineCallback
from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY
from qel_plyx_core.pipeline import QelPlyxPipeline

warnings = []
handler = logging.Handler()
handler.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("qel_plyx_core").addHandler(handler)

callback = QelPlyxPipelineCallback(endpoint="http://127.0.0.1:1")
callback.sender = lambda **record: None
pipeline = QelPlyxPipeline(identifier="k", callback=callback)
ns = {"ran": []}
outcome = {"root": str(APP_TEMP_DIRECTORY), "result": None, "error": None}
try:
    pipeline.update_dag(json.loads(sys.argv[3]))
    outcome["result"] = pipeline.execute(json.loads(sys.argv[4]), ns)
except Exception as err:
    outcome["error"] = str(err)
outcome.update(ran=ns["ran"], warnings=warnings)
print(json.dumps(outcome))
"""


@contextlib.contextmanager
def throwaway_user():
    """A new local user without home or login, removed afterwards; the test
    is skipped where users cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("making a second local user needs root")
    name = f"qelplyx-{uuid.uuid4().hex[:12]}"
    made = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"useradd cannot make a second user here: {made.stderr.strip()}")
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run(["userdel", name], capture_output=True)


def run_pipeline(user, dag, ids, env):
    """Runs `ids` of the DAG (id, code, parent ids each) as `user` (a pwd
    entry, or None for this process's own user) with the environment `env`
    added; returns the outcome map."""
    specs = [dict(identifier=cid, code=code, parent_ids=list(parents))
             for cid, code, parents in dag]
    uid, gid = (user.pw_uid, user.pw_gid) if user else (os.geteuid(), os.getegid())
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("QEL_PLYX_TEMP_DIR", "TMPDIR")}
    environment.update(env)
    done = subprocess.run(
        [sys.executable, "-c", _PIPELINE_RUN, str(uid), str(gid), json.dumps(specs),
         json.dumps(list(ids))],
        env=environment, capture_output=True, text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


UNSAFE_ROOTS = ["linked root", "linked pipelines folder", "group-writable root",
                "root of another user"]


@contextlib.contextmanager
def broken_root(kind):
    """Breaks this test process's cache root (or its pipelines folder) in one
    way for the block; yields the folder that must be refused and the reason.
    A moved root is refused only where nothing makes it again: by a route
    that finds it gone after its work."""
    root = APP_TEMP_DIRECTORY
    PIPELINES.mkdir(exist_ok=True)
    if kind in ("linked root", "linked pipelines folder"):
        folder = root if kind == "linked root" else PIPELINES
        real = folder.with_name(folder.name + "-real")
        folder.rename(real)
        folder.symlink_to(real)
        try:
            yield folder, "it is a symbolic link"
        finally:
            folder.unlink()
            real.rename(folder)
    elif kind == "moved root":  # moved away, nothing in its place
        away = root.with_name(root.name + "-away")
        root.rename(away)
        try:
            yield root, "it vanished while it was in use"
        finally:
            away.rename(root)
    elif kind == "group-writable root":
        mode = stat.S_IMODE(root.stat().st_mode)
        root.chmod(0o770)
        try:
            yield root, "group or other users can write to it (mode 0770)"
        finally:
            root.chmod(mode)
    else:  # a root of another user
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        owner = root.stat()
        os.chown(root, 4321, 4321)
        try:
            yield root, "it belongs to another user (uid 4321)"
        finally:
            os.chown(root, owner.st_uid, owner.st_gid)
