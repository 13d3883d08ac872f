"""scripts/bootstrap keeps the project's environments: made once, reused by
later runs, refreshed when a requirement file or the interpreter changes. It
runs on a copy of the scripts whose requirement files name only pip, which a
new environment already has, so nothing is downloaded."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parents[1]
BASE_OF = "import os, sys; print(os.path.realpath(sys._base_executable))"
BASE_PYTHON = os.path.realpath(sys._base_executable)


class Project:
    def __init__(self, root):
        self.root = root
        (root / "scripts").mkdir()
        for name in ("bootstrap", "venv.sh"):
            shutil.copy2(PROJECT / "scripts" / name, root / "scripts" / name)
        for name in ("dev", "serve", "kfp"):
            (root / f"requirements-{name}.txt").write_text("pip\n")

    def bootstrap(self, *args, python=BASE_PYTHON, **env):
        """Runs the script; True when it ran pip."""
        log = self.root / "pip.log"
        log.unlink(missing_ok=True)
        run_env = {k: v for k, v in os.environ.items()
                   if k not in ("VIRTUAL_ENV", "PYTHONPATH", "QEL_PLYX_VENV", "QEL_PLYX_SKIP_KFP")}
        run_env.update(PYTHON=python, PIP_LOG=str(log), **env)
        done = subprocess.run([str(self.root / "scripts" / "bootstrap"), *args], env=run_env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=240)
        assert done.returncode == 0, done.stderr
        return log.exists()

    def plant(self, venv):
        """A file that lasts as long as the environment is not made anew."""
        marker = self.root / venv / "planted"
        marker.write_text("")
        return marker


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


def test_second_run_reuses_and_a_changed_requirement_refreshes(project):
    assert project.bootstrap()
    assert (project.root / ".venv" / "bin" / "python").exists()
    assert not (project.root / ".venv-kfp").exists()
    marker = project.plant(".venv")

    assert not project.bootstrap()
    # run from inside the environment, python3 is the environment's own: it
    # stands for the interpreter it was made from
    assert not project.bootstrap(python=str(project.root / ".venv" / "bin" / "python3"))
    (project.root / "requirements-dev.txt").write_text("pip\n# another pin\n")
    assert project.bootstrap()
    assert not project.bootstrap()
    assert marker.exists()


def test_serve_set_adds_to_the_environment_and_makes_the_kfp_one_beside_it(project):
    assert project.bootstrap("serve", QEL_PLYX_SKIP_KFP="1", QEL_PLYX_VENV="envs/main")
    assert (project.root / "envs" / "main" / "bin" / "python").exists()
    assert not (project.root / "envs" / "main-kfp").exists()

    assert project.bootstrap("serve", QEL_PLYX_VENV="envs/main")
    kfp_python = project.root / "envs" / "main-kfp" / "bin" / "python"
    assert subprocess.run([kfp_python, "-c", "import sys; print(sys.prefix)"], capture_output=True,
                          text=True, check=True).stdout.strip() == str(kfp_python.parents[1])
    assert not project.bootstrap("serve", QEL_PLYX_VENV="envs/main")
    # what serve installed stays current for a plain run too
    assert not project.bootstrap(QEL_PLYX_VENV="envs/main")

    (project.root / "requirements-kfp.txt").write_text("pip  # for the SDK\n")
    assert project.bootstrap("serve", QEL_PLYX_VENV="envs/main")
    assert not project.bootstrap("serve", QEL_PLYX_VENV="envs/main")


def base_interpreter(python):
    return subprocess.run([python, "-c", BASE_OF], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_another_interpreter_makes_the_environment_anew(project):
    others = {base_interpreter(p) for p in ("/usr/bin/python3", shutil.which("python3"))
              if p and os.path.exists(p)} - {BASE_PYTHON}
    if not others:
        pytest.skip("only one Python interpreter on this machine")
    other = sorted(others)[0]
    assert project.bootstrap()
    marker = project.plant(".venv")
    assert project.bootstrap(python=other)
    assert not marker.exists()
    assert base_interpreter(project.root / ".venv" / "bin" / "python") == other



def test_a_folder_that_holds_no_environment_is_left_alone(project):
    folder = project.root / "notes"
    folder.mkdir()
    (folder / "keep.txt").write_text("mine")
    with pytest.raises(AssertionError, match="is no virtual environment"):
        project.bootstrap(QEL_PLYX_VENV="notes")
    assert [p.name for p in folder.iterdir()] == ["keep.txt"]
