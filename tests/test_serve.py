"""The serve command as the README gives it: it makes the project environment
(here a throwaway one), installs the package into it, starts JupyterLab on
127.0.0.1 and prints the URL with its token. The page at that URL is
JupyterLab's, and a kernel of that server loads the extension and sends a DAG
change down the road to a front-end channel of the same server. Without the
extension serve never says ready: a wrong setting stops it in one line."""

import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest
import requests
import websocket
from patience import ANSWER_SECONDS, START_SECONDS

PROJECT = Path(__file__).resolve().parents[1]
# A fixed place inside the build folder rather than a fresh temporary one: the
# compile commands of the package's build name the environment's pybind11
# headers, so only a path that stays the same lets ccache serve later builds.
# It is emptied before each run, and left like the other build products after.
SCRATCH = PROJECT / "build" / "serve-test"
# Making the environments and building the package from a cold cache on two
# cores takes minutes; a server that is up answers in seconds.
SETUP_SECONDS = 900
URL = re.compile(r"(http://127\.0\.0\.1:(\d+)/lab\?token=(\w+))")
# printed beside the URL, ready to paste after a magic command's name
OPTIONS = re.compile(r"^    (-b http://127\.0\.0\.1:(\d+)/ -h 'Authorization=token (\w+)')$")
STAGES = ["[1/4] environment", "[2/4] build", "[3/4] start", "[4/4] ready"]
BUILD_STEP = re.compile(r"^serve:   build \[\d+/\d+\] \S")
DAG = {"components": [{"id": "load", "name": "Load", "code": "data = [1, 2]", "parent_ids": []}]}


def user_environment(scratch):
    """The environment of a user's shell, with every place the server and its
    kernels write to moved into `scratch`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VIRTUAL_ENV", "QEL_PLYX_SKIP_KFP", "QEL_PLYX_KFP_PYTHON")
           and not k.startswith(("PYTEST", "JUPYTER", "IPYTHON"))}
    ours = os.environ.get("VIRTUAL_ENV")
    if ours:
        env["PATH"] = os.pathsep.join(
            p for p in env["PATH"].split(os.pathsep) if p != os.path.join(ours, "bin"))
    root = scratch / "notebooks"
    root.mkdir()
    env.update(
        QEL_PLYX_VENV=str(scratch / "venv"),
        # folders named relative to the shell's folder, `scratch` (see Served)
        QEL_PLYX_ROOT_DIR="notebooks",
        QEL_PLYX_TEMP_DIR="caches",
        SKBUILD_BUILD_DIR=str(scratch / "wheel"),
        JUPYTER_CONFIG_DIR=str(scratch / "jupyter-config"),
        JUPYTER_DATA_DIR=str(scratch / "jupyter-data"),
        JUPYTER_RUNTIME_DIR=str(scratch / "jupyter-runtime"),
        JUPYTERLAB_SETTINGS_DIR=str(scratch / "lab-settings"),
        JUPYTERLAB_WORKSPACES_DIR=str(scratch / "lab-workspaces"),
        IPYTHONDIR=str(scratch / "ipython"),
    )
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_answer(url, seconds=START_SECONDS):
    """The server prints its URL just before it starts listening."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return requests.get(url, timeout=ANSWER_SECONDS)
        except requests.ConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Served:
    """The serve command's process (a group of its own) and what it printed,
    started from a shell in SCRATCH."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen(
            [str(PROJECT / "scripts" / "serve"), *args], cwd=SCRATCH, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace", start_new_session=True)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def _lines(self, seconds):
        """The lines serve prints within `seconds`, then None once it has
        ended (and nothing more)."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                return
            yield line
            if line is None:
                return

    def wait_for(self, pattern, seconds):
        for line in self._lines(seconds):
            if line is None:
                pytest.fail(f"serve ended ({self.proc.wait()}):\n{self.output()}")
            if match := pattern.search(line):
                return match
        pytest.fail(f"serve printed no {pattern.pattern} in {seconds} s:\n{self.output()}")

    def ended(self, seconds):
        """Waits until serve ends by itself, which it must do without saying
        ready; its exit status."""
        for line in self._lines(seconds):
            if line is None:
                return self.proc.wait(timeout=30)
            if STAGES[-1] in line:
                pytest.fail(f"serve said ready:\n{self.output()}")
        pytest.fail(f"serve still runs after {seconds} s:\n{self.output()}")

    def output(self):
        return "".join(self.lines[-60:])

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=30)
        except ProcessLookupError:
            pass


class KernelSession:
    """Runs code in a kernel over the server's kernel WebSocket, as the
    notebook page does."""

    def __init__(self, ws_url, token):
        self.ws = websocket.create_connection(
            ws_url, header=[f"Authorization: token {token}"], timeout=START_SECONDS)
        self.session = uuid.uuid4().hex

    def execute(self, code, seconds=START_SECONDS):
        msg_id = uuid.uuid4().hex
        self.ws.send(json.dumps({
            "header": {"msg_id": msg_id, "msg_type": "execute_request", "session": self.session,
                       "username": "test", "date": "", "version": "5.3"},
            "parent_header": {}, "metadata": {}, "channel": "shell", "buffers": [],
            "content": {"code": code, "silent": False, "store_history": True,
                        "user_expressions": {}, "allow_stdin": False, "stop_on_error": True},
        }))
        out, errors, replied, idle = [], [], False, False
        deadline = time.monotonic() + seconds
        while not (replied and idle):
            assert time.monotonic() < deadline, f"no reply to {code!r} in {seconds} s"
            msg = json.loads(self.ws.recv())
            if msg.get("parent_header", {}).get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "stream":
                out.append(content["text"])
            elif kind == "execute_result":
                out.append(content["data"]["text/plain"])
            elif kind == "error":
                errors.append(f"{content['ename']}: {content['evalue']}")
            elif kind == "execute_reply":
                replied = True
            elif kind == "status":
                idle = content["execution_state"] == "idle"
        assert not errors, errors
        return "".join(out)

    def close(self):
        self.ws.close()


@pytest.fixture
def served():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    SCRATCH.mkdir(parents=True)
    env = user_environment(SCRATCH)
    server = Served(env, f"--port={free_port()}")
    try:
        url = server.wait_for(URL, SETUP_SECONDS)
        yield url, server.wait_for(OPTIONS, ANSWER_SECONDS), server, env
    finally:
        server.stop()
        print(server.output())  # shown when the test fails


def serve_to_its_end(env, *args):
    """Runs serve where the environment is made and the package built;
    returns its exit status and what it printed."""
    again = Served(env, f"--port={free_port()}", *args)
    try:
        return again.ended(300), again.lines
    finally:
        again.stop()
        print(again.output())  # shown when the test fails


@pytest.mark.timeout(SETUP_SECONDS + 900)
def test_serve_opens_a_notebook_server_whose_kernels_load_the_extension(served):
    url_printed, options_printed, server, env = served
    url, port, token = url_printed.groups()
    options, options_port, options_token = options_printed.groups()
    # it said what it was doing at each stage, and the options name this server
    said = [line for line in server.lines if line.startswith("serve: [")]
    assert [stage for stage in STAGES if any(stage in line for line in said)] == STAGES
    # ... and the first build showed how far it had come
    assert any(BUILD_STEP.match(line) for line in server.lines), server.output()
    assert (options_port, options_token) == (port, token)
    base = f"http://127.0.0.1:{port}/"
    auth = {"Authorization": f"token {token}"}

    # the printed URL gives JupyterLab's page, whose scripts are served too
    page = first_answer(url)
    assert page.status_code == 200
    assert "<title>JupyterLab</title>" in page.text
    config = json.loads(re.search(
        r'<script id="jupyter-config-data" type="application/json">(.*?)</script>',
        page.text, re.S).group(1))
    assert config["appName"] == "JupyterLab"
    [script] = re.findall(r'<script defer="defer" src="([^"]+)"', page.text)
    assert requests.get(base.rstrip("/") + script, timeout=ANSWER_SECONDS).status_code == 200
    # ... and without the token there is nothing to see
    assert requests.get(f"{base}api/kernels", timeout=ANSWER_SECONDS).status_code == 403

    kernel_id = requests.post(f"{base}api/kernels", headers=auth, json={"name": "python3"},
                              timeout=ANSWER_SECONDS).json()["id"]
    kernel = KernelSession(f"ws://127.0.0.1:{port}/api/kernels/{kernel_id}/channels", token)
    channel = websocket.create_connection(
        f"ws://127.0.0.1:{port}/qel-plyx/channel", header=[f"Authorization: token {token}"],
        timeout=ANSWER_SECONDS)
    try:
        # the kernel runs the package installed into the project environment
        where = kernel.execute("import qel_plyx, sys; print(qel_plyx.__file__, sys.prefix)")
        package, prefix = map(Path, where.split())
        assert prefix == SCRATCH / "venv" and package.is_relative_to(prefix / "lib")
        # in the notebook folder, with the cache root that the shell named
        where = kernel.execute("import os; print(os.getcwd(), os.environ['QEL_PLYX_TEMP_DIR'])")
        assert where.split() == [str(SCRATCH / "notebooks"), str(SCRATCH / "caches")]

        kernel.execute("%load_ext qel_plyx")
        channel.send(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
        assert json.loads(channel.recv())["kernelID"] == kernel_id
        kernel.execute(f"%%qelplyx_update_dag {options}\n" + json.dumps(DAG))
        record = json.loads(channel.recv())
        assert (record["procedure"], record["status"]) == ("pipeline:updated", "successful")
        assert record["successful"]["identifier"] == kernel_id
        assert list(record["successful"]["updated_components"]["added"]) == ["load"]

        # the Kubeflow SDK lives in an environment of its own, named to the server
        kfp = kernel.execute(
            "import os, subprocess, importlib.util\n"
            "kfp = os.environ['QEL_PLYX_KFP_PYTHON']\n"
            "print(kfp, importlib.util.find_spec('kfp') is None)\n"
            "print(subprocess.run([kfp, '-c', 'import kfp, pydantic; print(kfp.__version__,"
            " pydantic.VERSION)'], capture_output=True, text=True, check=True).stdout)")
        path, absent_here, kfp_version, pydantic_version = kfp.split()
        assert (path, absent_here, kfp_version) == (
            str(SCRATCH / "venv-kfp" / "bin" / "python"), "True", "1.8.22")
        assert pydantic_version.startswith("1.")
    finally:
        channel.close()
        kernel.close()

    # Without qel_plyx, serve never says ready. A wrong setting stops the
    # server: one line says which, and what it takes (run where the first
    # serve made the environment: making it again would take minutes).
    server.stop()
    status, printed = serve_to_its_end(env, "--QelPlyxWorkerConfiguration.max_processes=2")
    assert status == 1
    said = [line.split("] ", 1)[-1].rstrip("\n") for line in printed if "qel_plyx" in line and "cannot" in line]
    assert said == ["qel_plyx cannot start: the setting QelPlyxWorkerConfiguration.max_processes=2 is refused; "
                    "it takes an integer of at least 4."], "".join(printed)
    assert not any("Traceback" in line for line in printed), "".join(printed)
    # ... and a server that runs on without the extension is stopped
    runtime = Path(env["JUPYTER_RUNTIME_DIR"])
    config = Path(env["JUPYTER_CONFIG_DIR"]) / "jupyter_server_config.json"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(json.dumps({"ServerApp": {"jpserver_extensions": {"qel_plyx": False}}}))
    try:
        status, printed = serve_to_its_end(env)
    finally:
        config.unlink()
    assert status == 1
    assert "serve: qel_plyx did not load into JupyterLab, so its routes are missing; the server's log above says " \
           "why\n" in printed, "".join(printed)
    assert list(runtime.glob("jpserver-*.json")) == []  # the server ended with serve
