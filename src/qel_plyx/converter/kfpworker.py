"""The Kubeflow Pipelines v1 SDK, used from worker processes of an interpreter
that has it. The SDK pins old versions of common libraries, so it does not go
into the server's own environment; its workers stay alive across calls so an
export does not pay the SDK's import per component."""

import ast
import os
import sys
import threading
from typing import Dict, Optional

from traitlets import Unicode
from traitlets.config import Configurable

from qel_plyx.common.workerpool import Worker, WorkerError, WorkerPool

CHILD_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_kfpchild.py")
ENVIRONMENT_VARIABLE = "QEL_PLYX_KFP_PYTHON"
SETTING = "QelPlyxKfpConfiguration.interpreter"


class QelPlyxKfpConfiguration(Configurable):
    interpreter = Unicode(
        "",
        config=True,
        help="Python interpreter that has the Kubeflow Pipelines v1 SDK (kfp 1.8). "
             f"Empty: the environment variable {ENVIRONMENT_VARIABLE}, else the "
             "server's own interpreter.",
    )

    def resolved_interpreter(self) -> str:
        return self.interpreter or os.environ.get(ENVIRONMENT_VARIABLE) or sys.executable


_server_config = None


def configure(config) -> None:
    """Takes the server's configuration (jupyter_server_config, command line)."""
    global _server_config
    _server_config = config


def interpreter() -> str:
    return QelPlyxKfpConfiguration(config=_server_config).resolved_interpreter()


class KfpUnavailable(RuntimeError):
    pass


class KfpProgramRefused(ValueError):
    pass


def _unavailable(python: str, why: str) -> KfpUnavailable:
    return KfpUnavailable(
        f"The Kubeflow Pipelines SDK (kfp 1.8) cannot be used from the interpreter {python} "
        f"({why}). Name an interpreter that has it with the setting {SETTING} or the "
        f"environment variable {ENVIRONMENT_VARIABLE}.")


def kfp_call(op: str, code: str) -> str:
    try:
        return pool().call({"op": op, "code": code})
    except WorkerError as err:
        raise RuntimeError(f"Kubeflow Pipelines SDK: {err}") from None


_pools: Dict[str, WorkerPool] = {}
_pools_lock = threading.Lock()


def pool() -> WorkerPool:
    """The workers of the configured interpreter, one per core at most."""
    python = interpreter()
    with _pools_lock:
        if python not in _pools:
            def start():
                return Worker([python, "-u", "-I", CHILD_PROGRAM],
                               unavailable=lambda why: _unavailable(python, why))

            _pools[python] = WorkerPool(start, size=os.cpu_count() or 1)
        return _pools[python]


# -- what a program may do when the worker defines it ------------------------

_FACTORIES = {"create_component_from_func", "load_component_from_text"}
_ARTIFACT_TYPES = {"InputPath", "OutputPath"}


def _refuse(node: ast.AST, why: str):
    raise KfpProgramRefused(f"line {getattr(node, 'lineno', '?')}: {why}")


def _literal(node: ast.AST) -> bool:
    try:
        ast.literal_eval(node)
        return True
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return False


def _check_annotation(node: Optional[ast.AST]) -> None:
    if node is None or isinstance(node, (ast.Name, ast.Attribute)):
        return
    if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
            and node.func.id in _ARTIFACT_TYPES and not node.keywords
            and all(_literal(a) for a in node.args)):
        return
    _refuse(node, "an annotation that is not a type")


def _check_pipeline_body(fn: ast.FunctionDef) -> None:
    for stmt in fn.body:
        if isinstance(stmt, ast.Pass):
            continue
        if not (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1
                and isinstance(stmt.targets[0], ast.Name) and isinstance(stmt.value, ast.Call)
                and isinstance(stmt.value.func, ast.Name) and not stmt.value.args):
            _refuse(stmt, "a pipeline step that is not a component call")
        for keyword in stmt.value.keywords:
            value = keyword.value
            output = (isinstance(value, ast.Subscript) and isinstance(value.value, ast.Attribute)
                      and isinstance(value.value.value, ast.Name)
                      and value.value.attr == "outputs" and _literal(value.slice))
            if keyword.arg is None or not (isinstance(value, ast.Name) or output):
                _refuse(stmt, "a component argument that is not a parameter or an output")


def check_program(code: str) -> None:
    """Refuses a program whose definition would run anything but the SDK's
    component and pipeline definitions: the worker runs it to learn them.
    Function bodies other than the pipeline's are not run there."""
    try:
        tree = ast.parse(code)
    except SyntaxError as err:
        raise KfpProgramRefused(f"not Python: {err}") from None
    for stmt in tree.body:
        if isinstance(stmt, (ast.Import, ast.ImportFrom)):
            continue
        if isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant):
            continue
        if isinstance(stmt, ast.If):
            test = stmt.test
            if (isinstance(test, ast.Compare) and isinstance(test.left, ast.Name)
                    and test.left.id == "__name__" and len(test.comparators) == 1
                    and _literal(test.comparators[0])):
                continue  # the program's own entry point: not run by the worker
            _refuse(stmt, "a condition")
        if isinstance(stmt, ast.FunctionDef):
            args = stmt.args
            for default in args.defaults + [d for d in args.kw_defaults if d is not None]:
                if not _literal(default):
                    _refuse(default, "a default value that is not a literal")
            for arg in args.posonlyargs + args.args + args.kwonlyargs:
                _check_annotation(arg.annotation)
            _check_annotation(stmt.returns)
            if not stmt.decorator_list:
                continue
            [decorator] = stmt.decorator_list if len(stmt.decorator_list) == 1 else [None]
            if not (isinstance(decorator, ast.Call) and isinstance(decorator.func, ast.Attribute)
                    and decorator.func.attr == "pipeline" and not decorator.args
                    and all(_literal(k.value) for k in decorator.keywords)):
                _refuse(stmt, "a decorator other than the pipeline's")
            _check_pipeline_body(stmt)
            continue
        if (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1
                and isinstance(stmt.targets[0], ast.Name) and isinstance(stmt.value, ast.Call)
                and isinstance(stmt.value.func, ast.Name) and stmt.value.func.id in _FACTORIES
                and all(isinstance(a, ast.Name) or _literal(a) for a in stmt.value.args)
                and all(_literal(k.value) for k in stmt.value.keywords)):
            continue
        _refuse(stmt, f"a statement the SDK does not need ({type(stmt).__name__})")


def component_yaml(code: str) -> str:
    check_program(code)
    return kfp_call("component", code)


def pipeline_yaml(code: str) -> str:
    check_program(code)
    return kfp_call("pipeline", code)
