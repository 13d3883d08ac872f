"""The Kubeflow Pipelines v1 SDK, used from worker processes of an interpreter
that has it. The SDK pins old versions of common libraries, so it does not go
into the server's own environment; its workers (the server's "kfp" pool,
which the export and conversion workers reach through the server) stay alive
across calls so an export does not pay the SDK's import per component. What
crosses to them is data only (see _kfpchild): no text of a kernel ever runs
there."""

import ast
import os
import re
import sys

from traitlets import Unicode
from traitlets.config import Configurable

from qel_plyx.common import workerpool
from qel_plyx.common.workerpool import Worker, WorkerEnded, WorkerError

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


def kfp_call(request: dict) -> str:
    try:
        return workerpool.pool("kfp").call(request)
    except WorkerEnded:
        raise  # the server's failure, not the SDK's: the export says so
    except WorkerError as err:
        raise RuntimeError(f"Kubeflow Pipelines SDK: {err}") from None


def _start() -> Worker:
    python = interpreter()
    worker = Worker([python, "-u", "-I", CHILD_PROGRAM],
                    unavailable=lambda why: _unavailable(python, why))
    worker.key = python  # a worker of another interpreter is ended, not used
    return worker


workerpool.offer("kfp", _start, key=interpreter)


# -- a component program read as data ------------------------------------
#
# The worker runs no program text. A component program (from
# "kfp_component.jinja2") is read here: its one function's source, the
# names and types of its arguments, and the literal keywords of the SDK's
# factory call. Anything else in the program is not read, and a program whose
# function or call does not have that form is refused.

_VALUE_TYPES = {"bool", "int", "float", "str", "dict", "list"}
_PATH_KINDS = {"InputPath": "input_path", "OutputPath": "output_path"}
_FACTORY_KEYWORDS = {"base_image": str, "packages_to_install": list, "annotations": dict}


def _refuse(node: ast.AST, why: str):
    raise KfpProgramRefused(f"line {getattr(node, 'lineno', '?')}: {why}")


def _argument(arg: ast.arg) -> list:
    note = arg.annotation
    if isinstance(note, ast.Name) and note.id in _VALUE_TYPES:
        return [arg.arg, "value", note.id]
    if (isinstance(note, ast.Call) and isinstance(note.func, ast.Name)
            and note.func.id in _PATH_KINDS and not note.keywords and len(note.args) == 1
            and isinstance(note.args[0], ast.Constant) and isinstance(note.args[0].value, str)):
        return [arg.arg, _PATH_KINDS[note.func.id], note.args[0].value]
    _refuse(arg, f"the argument {arg.arg!r} has no value or path type")


def read_component_program(code: str) -> dict:
    """The worker's "component" request for the component program `code`."""
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError, RecursionError, MemoryError) as err:
        raise KfpProgramRefused(f"not Python: {err}") from None
    functions = [s for s in tree.body if isinstance(s, ast.FunctionDef)]
    if len(functions) != 1:
        raise KfpProgramRefused("a component program defines one function")
    [function] = functions
    args = function.args
    if (function.decorator_list or function.returns or args.posonlyargs or args.kwonlyargs
            or args.vararg or args.kwarg or args.defaults):
        _refuse(function, "the component function takes plain typed arguments only")
    calls = [s.value for s in tree.body
             if isinstance(s, ast.Assign) and isinstance(s.value, ast.Call)
             and len(s.value.args) == 1 and isinstance(s.value.args[0], ast.Name)
             and s.value.args[0].id == function.name]
    if len(calls) != 1:
        raise KfpProgramRefused("a component program makes its component once")
    [call] = calls
    keywords = {}
    for keyword in call.keywords:
        expected = _FACTORY_KEYWORDS.get(keyword.arg)
        try:
            value = ast.literal_eval(keyword.value)
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            value = None
        if expected is None or not isinstance(value, expected):
            _refuse(keyword, f"the component's {keyword.arg!r} is not a literal it takes")
        keywords[keyword.arg] = value
    lines = re.findall(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$", code)  # the parser's lines
    return {
        "op": "component",
        "function": function.name,
        "source": "".join(lines[function.lineno - 1:function.end_lineno]),
        "parameters": [_argument(a) for a in args.args],
        "base_image": keywords.get("base_image", ""),
        "packages": keywords.get("packages_to_install", []),
        "annotations": keywords.get("annotations", {}),
    }


def component_yaml(code: str) -> str:
    return kfp_call(read_component_program(code))


def pipeline_yaml(request: dict) -> str:
    """The compiled workflow of a pipeline given as data (see _kfpchild)."""
    return kfp_call(dict(request, op="pipeline"))
