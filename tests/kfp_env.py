"""A throwaway interpreter with the Kubeflow Pipelines v1 SDK, made once per
checkout and shared by every test process: the SDK pins old versions of common
libraries, so it never goes into the environment that runs the tests."""

import fcntl
import hashlib
import os
import subprocess
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
# The same pin as the serve command's kfp environment.
KFP_REQUIREMENTS_FILE = PROJECT / "requirements-kfp.txt"
KFP_REQUIREMENTS = KFP_REQUIREMENTS_FILE.read_text()
ROOT = PROJECT / "build" / "test-venvs"


def kfp_python() -> str:
    """The interpreter of the kfp environment, made now unless a finished one
    with the same requirement text is there already."""
    digest = hashlib.sha256(KFP_REQUIREMENTS.encode()).hexdigest()[:12]
    folder = ROOT / f"kfp-{digest}"
    python = folder / "bin" / "python"
    done = folder / ".complete"
    ROOT.mkdir(parents=True, exist_ok=True)
    with open(ROOT / f"kfp-{digest}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one maker; the others wait and reuse
        if not done.exists():
            _make(folder)
            done.write_text(KFP_REQUIREMENTS)
    return str(python)


def _make(folder: Path) -> None:
    import shutil

    shutil.rmtree(folder, ignore_errors=True)
    # The venv comes from the interpreter that runs the tests, never a bare python3.
    subprocess.run([sys.executable, "-m", "venv", str(folder)], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_REQUIRE_VIRTUALENV")}
    subprocess.run(
        [str(folder / "bin" / "python"), "-m", "pip", "install", "-q",
         "--disable-pip-version-check", "-r", str(KFP_REQUIREMENTS_FILE)],
        check=True, env=env,
    )


if __name__ == "__main__":
    print(kfp_python())


def kfp_fixture():
    """A fixture that points the server's kfp setting at the kfp environment
    through the environment variable, for one test."""
    import pytest

    @pytest.fixture
    def kfp_interpreter(monkeypatch):
        python = kfp_python()
        monkeypatch.setenv("QEL_PLYX_KFP_PYTHON", python)
        return python

    return kfp_interpreter


def run_in_kfp(python: str, code: str, *args: str, timeout: int = 300) -> str:
    """Runs `code` with the kfp interpreter, isolated from the test's
    environment; returns what it printed."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    done = subprocess.run([python, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout
