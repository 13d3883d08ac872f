"""The work of the magic commands, one function per command, each called with
the magics instance (`plyx_magic`) and the parsed argument record (`args`).

A mistake in what the user typed (a cell that is no JSON, an unknown
component, a cycle, a bad level or header string) is answered with IPython's
`UsageError`, which the shell shows as one line; an error raised by the user's
own component code keeps its type and is shown from the component's frame."""

import functools
import json
import logging
import os
import sys
import traceback
from pathlib import Path
from typing import List, Optional

from IPython.core.error import UsageError

from qel_plyx_core.common.utils import CacheFolderError, open_private_path
from qel_plyx_core.misc.models import QelPlyxPipelineParameterModel
from qel_plyx_core.pipeline import COMPONENT_FILENAME_PREFIX, default_pipeline_dir

PAIRS_FORM = "name=value items joined by ';', e.g. -h 'Authorization=token <token>'"
DAG_FORM = ('{"components": [{"id": ..., "name": ..., "code": ..., "parent_ids": [...]}, ...]}')
PARAMETERS_FORM = '[{"name": ..., "type": ..., "value": ...}, ...]'
LEVELS = "DEBUG, INFO, WARNING, ERROR, CRITICAL or a number"

_UNSUPPORTED_REMOTE = (
    "qel_plyx runs components in this kernel only; remote execution environments "
    "(broker and result backend) are not supported."
)
_UNSUPPORTED_OPTIMIZE = (
    "qel_plyx has no parameter optimiser; parameter tuning is not supported."
)


def _connect(plyx_magic, args) -> None:
    """Sends the pipeline's events to the server named by -b/-h/-c from now on."""
    from qel_plyx.magic.server_connectors.graphpush import QelPlyxGraphpushUpdater

    try:
        updater = QelPlyxGraphpushUpdater(base_url=args.base_url, header=args.header,
                                          cookie=args.cookie)
    except ValueError as err:
        raise UsageError(f"-h and -c take {PAIRS_FORM}: {err}") from None
    plyx_magic.plyx_pipeline_callback.sender = _ServerReports(updater, args.base_url)


class _ServerReports:
    """The pipeline's sender of its events to the server. A server that takes
    the connection but does not answer in time (or answers with something no
    HTTP client can take) must not stop a run halfway nor undo what a command
    did: the failure is kept, the pipeline goes on, and the command tells it
    in one line when it ends (`_tells_unheard_reports`)."""

    def __init__(self, updater, base_url: str):
        self._updater = updater
        self.base_url = _without_credentials(base_url)
        self.unheard: Optional[BaseException] = None

    def __call__(self, **fields) -> None:
        import requests

        from qel_plyx.server.misc.models import QelPlyxHookschema

        try:
            self._updater(QelPlyxHookschema(**fields))
        except requests.RequestException as err:
            if self.unheard is None:
                self.unheard = err

    def tell_unheard(self) -> None:
        """Says once, on the kernel's error stream, that the server missed
        events since the command began."""
        import requests

        err, self.unheard = self.unheard, None
        if err is None:
            return
        if isinstance(err, requests.Timeout):
            what = "did not answer within the 3 seconds the kernel waits"
        else:
            what = "did not take it (its answer could not be read)"
        print(f"The server at {self.base_url} was sent the pipeline's latest state and {what}; "
              "the pipeline itself went on, but the server may show an older state.",
              file=sys.stderr)


def _without_credentials(url: str) -> str:
    """The URL as it may be shown in a notebook's output, which is saved and
    shared with it: without a user name, password or query."""
    from urllib.parse import urlsplit, urlunsplit

    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        if parts.port is not None:
            host = f"{host}:{parts.port}"
    except ValueError:
        return url if "@" not in url else "the server named by -b"
    return urlunsplit(parts._replace(netloc=host, query="", fragment=""))


def _tells_unheard_reports(command):
    """A command whose pipeline reports to the server: when the server missed
    a report, the command still does all its work, then says so in one line."""
    @functools.wraps(command)
    def run(plyx_magic, args):
        try:
            return command(plyx_magic, args)
        finally:
            sender = plyx_magic.plyx_pipeline_callback.sender
            if isinstance(sender, _ServerReports):
                sender.tell_unheard()
    return run


def _refused_cache_folder(command):
    """A command that touches the pipeline's cache folder: a folder refused
    as unsafe is told as one line that names it and what is wrong."""
    @functools.wraps(command)
    def run(plyx_magic, args):
        try:
            return command(plyx_magic, args)
        except CacheFolderError as err:
            raise UsageError(str(err)) from None
    return run


def _one_line(err: BaseException) -> str:
    return " ".join(str(err).split())


def _json_cell(text: str, what: str, form: str, empty):
    if not text.strip():
        return empty
    try:
        return json.loads(text)
    except ValueError as err:
        raise UsageError(f"The cell of {what} is not JSON ({err}); it takes {form}") from None


def _dag_specs(text: str) -> List[dict]:
    """The cell of qelplyx_update_dag: {"components": [{"id", "name", "code",
    "parent_ids", "metadata"}, ...]} (a bare list of components also does)."""
    dag = _json_cell(text, "%%qelplyx_update_dag", DAG_FORM, {"components": []})
    components = dag.get("components") if isinstance(dag, dict) else dag
    if not isinstance(components, list):
        raise UsageError(f'The DAG must be a JSON object with a "components" list: {DAG_FORM}')
    specs = []
    for item in components:
        if not isinstance(item, dict) or not isinstance(item.get("id"), str):
            raise UsageError(f'Every component needs a text "id": {item!r}')
        specs.append({
            "identifier": item["id"],
            "name": item.get("name"),
            "code": item.get("code", ""),
            "parent_ids": item.get("parent_ids", []),
            "metadata": item.get("metadata"),
        })
    return specs


def _known(pipeline, ids: List[str]) -> None:
    for cid in ids:
        if cid not in pipeline.components:
            known = ", ".join(pipeline.components) or "none yet; send one with %%qelplyx_update_dag"
            raise UsageError(f"No component {cid!r} in the DAG (components: {known}).")


def _update_dag(pipeline, specs: List[dict]) -> None:
    """The pipeline refuses a DAG with a repeated id, an unknown parent or a
    cycle (or malformed metadata) with a value error and keeps the old DAG."""
    try:
        pipeline.update_dag(specs)
    except (TypeError, ValueError) as err:
        raise UsageError(f"DAG refused: {_one_line(err)}") from None


def _execute(plyx_magic, ids: List[str]):
    pipeline = plyx_magic.plyx_pipeline
    _known(pipeline, ids)
    try:
        return pipeline.execute(ids, plyx_magic.shell.user_ns)
    except SyntaxError as err:
        if not (err.filename or "").startswith(COMPONENT_FILENAME_PREFIX):
            raise
        # a component whose code does not compile: nothing of it ran
        raise UsageError("".join(traceback.format_exception_only(err)).rstrip()) from None
    except BaseException as err:
        _show_from_component(plyx_magic.shell, err)
        raise


def _show_from_component(shell, err: BaseException) -> None:
    """Lets the shell show the traceback from the first frame of component
    code on: the user's own frames with their source lines, not the frames of
    the shell, the commands and the pipeline that ran them."""
    tb = err.__traceback__
    while tb is not None and not tb.tb_frame.f_code.co_filename.startswith(
            COMPONENT_FILENAME_PREFIX):
        tb = tb.tb_next
    if tb is None or shell is None:
        return  # not raised by component code: shown as it is

    def render():
        return shell.InteractiveTB.structured_traceback(type(err), err, tb, tb_offset=0)

    try:
        err._render_traceback_ = render
    except AttributeError:
        pass


def qelplyx_set_config(plyx_magic, args):
    plyx_magic.plyx_pipeline.config[args.var] = args.value


def qelplyx_reference_dag(plyx_magic, args):
    if not args.dag.isidentifier():
        raise UsageError(f"{args.dag!r} is not a valid variable name.")
    plyx_magic.shell.push({args.dag: plyx_magic.plyx_pipeline})


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_update_dag(plyx_magic, args):
    specs = _dag_specs(args.cell)
    _connect(plyx_magic, args)
    pipeline = plyx_magic.plyx_pipeline
    _update_dag(pipeline, specs)
    pipeline.report_updated()


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_execute_component(plyx_magic, args):
    pipeline = plyx_magic.plyx_pipeline
    _known(pipeline, [args.id])
    component = pipeline.component(args.id)
    # The shell hands a cell body over with a final line feed of its own.
    if args.cell.rstrip("\n") != component.code.rstrip("\n"):
        # the cell was edited since the DAG was sent: run what the user sees
        specs = [dict(identifier=c.identifier, name=c.name, code=c.code,
                      parent_ids=c.parent_ids, metadata=c.metadata.dict())
                 for c in pipeline.components.values()]
        for spec in specs:
            if spec["identifier"] == args.id:
                spec["code"] = args.cell
        pipeline.update_dag(specs)
    return _execute(plyx_magic, [args.id])


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_execute_components(plyx_magic, args):
    return _execute(plyx_magic, args.ids)


def qelplyx_logging_level(plyx_magic, args):
    level = int(args.level) if args.level.isdigit() else args.level.upper()
    try:
        logging.getLogger().setLevel(level)
    except ValueError:
        raise UsageError(f"Unknown logging level {args.level!r}: use {LEVELS}.") from None


def qelplyx_cache_dir(plyx_magic, args):
    pipeline = plyx_magic.plyx_pipeline
    if args.set is not None:
        pipeline.set_diskcache_dir(
            _usable_cache_folder(args.set, default_pipeline_dir(pipeline.identifier))
            if args.set else args.set)
    return pipeline.diskcache_dir


# Folders of the system itself: no cache goes there, whoever runs the kernel
# (as root each of them passes the folder check that a run makes). Below them
# only the folders every user may keep files in are allowed.
_SYSTEM_FOLDERS = ("/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                   "/proc", "/run", "/sbin", "/sys", "/usr", "/var")
_SHARED_FOLDERS = ("/var/tmp",)


def _within(path: Path, folders) -> bool:
    return any(path == Path(f) or Path(f) in path.parents for f in folders)


def _in_other_kernels_folder(real: Path, own: str) -> bool:
    """Whether `real` lies below the cache root's pipelines folder elsewhere
    than in this kernel's own folder `own`: the server removes each folder
    there whole when its kernel ends, the user's files and other pipelines'
    caches with it."""
    pipelines = Path(os.path.realpath(own)).parent
    try:
        first = real.relative_to(pipelines).parts[:1]
    except ValueError:
        return False
    return bool(first) and first[0] != Path(own).name


def _usable_cache_folder(text: str, own: str) -> str:
    """The folder `-s` names, as an absolute path (a relative one is taken
    from the kernel's folder now, not wherever it is when the cache is
    written, and the server reads it from its own folder); refused in one
    line when the pipeline cannot keep its caches there. A folder that does
    not exist yet is made on the first run. `own` is the kernel's own cache
    folder."""
    def refuse(why: str):
        return UsageError(f"%qelplyx_cache_dir -s {text!r}: {why}; give a folder of your own.")

    if "\0" in text:
        raise refuse("a path cannot hold a NUL character")
    try:
        os.fsencode(text)
    except UnicodeEncodeError:
        raise refuse("the path is not text the file system can hold") from None
    folder = os.path.abspath(text)
    real = Path(os.path.realpath(folder))
    if real == Path("/") or (_within(real, _SYSTEM_FOLDERS + (sys.prefix, sys.base_prefix))
                             and not _within(real, _SHARED_FOLDERS)):
        raise refuse(f"{str(real)!r} is a folder of the system")
    if _in_other_kernels_folder(real, own):
        raise refuse("it lies in another kernel's cache folder, which is removed whole when "
                     "that kernel ends")
    try:
        fd = open_private_path(folder, create=False)
    except CacheFolderError as err:
        raise refuse(err.reason) from None
    if fd is not None:
        os.close(fd)
    return folder


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_use_diskcache(plyx_magic, args):
    _known(plyx_magic.plyx_pipeline, [args.id])
    plyx_magic.plyx_pipeline.use_diskcache(args.id, args.use)
    plyx_magic.plyx_pipeline.report_updated()


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_clear_cache(plyx_magic, args):
    _known(plyx_magic.plyx_pipeline, [args.id])
    plyx_magic.plyx_pipeline.clear_cache(args.id)
    plyx_magic.plyx_pipeline.report_updated()


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_clear_all_cache(plyx_magic, args):
    plyx_magic.plyx_pipeline.clear_all_cache()
    plyx_magic.plyx_pipeline.report_updated()


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_set_parameters(plyx_magic, args):
    """The cell is a JSON list of {"name", "type", "value"} objects; each value
    becomes a variable of the user namespace."""
    items = _json_cell(args.cell, "%%qelplyx_set_parameters", PARAMETERS_FORM, [])
    if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
        raise UsageError(f"Parameters must be a JSON list of objects: {PARAMETERS_FORM}")
    try:
        parameters = [QelPlyxPipelineParameterModel(**item) for item in items]
    except (TypeError, ValueError) as err:
        raise UsageError(
            f"Parameters must have the form {PARAMETERS_FORM}: {_one_line(err)}") from None
    pipeline = plyx_magic.plyx_pipeline
    pipeline.set_parameters(parameters, plyx_magic.shell.user_ns)
    if not args.no_reply:
        _connect(plyx_magic, args)
        pipeline.report_updated()


def qelplyx_logging_filename(plyx_magic, args):
    root = logging.getLogger()
    previous = getattr(plyx_magic, "_plyx_file_handler", None)
    try:
        handler = logging.FileHandler(args.filename)
    except OSError as err:
        raise UsageError(f"Cannot write the log file: {err}") from None
    if previous is not None:
        root.removeHandler(previous)
        previous.close()
    root.addHandler(handler)
    plyx_magic._plyx_file_handler = handler


def qelplyx_optimize_parameters(plyx_magic, args):
    raise NotImplementedError(_UNSUPPORTED_OPTIMIZE)


def qelplyx_get_target_exp_in_last_exp(plyx_magic, args):
    """The source text of the component's last expression, None without one."""
    import ast

    _known(plyx_magic.plyx_pipeline, [args.id])
    code = plyx_magic.plyx_pipeline.component(args.id).code
    body = ast.parse(code).body
    if body and isinstance(body[-1], ast.Expr):
        return ast.get_source_segment(code, body[-1].value)
    return None


def _remote(plyx_magic, args):
    raise NotImplementedError(_UNSUPPORTED_REMOTE)


qelplyx_remote_ping = _remote
qelplyx_remote_load_config = _remote
qelplyx_remote_save_config = _remote
qelplyx_remote_update_config = _remote
qelplyx_remote_remove_config = _remote
qelplyx_remote_add_component = _remote
qelplyx_remote_remove_component = _remote
