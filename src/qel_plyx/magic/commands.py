"""The work of the magic commands, one function per command, each called with
the magics instance (`plyx_magic`) and the parsed argument record (`args`).

A mistake in what the user typed (a cell that is no JSON, an unknown
component, a cycle, a bad level or header string) is answered with IPython's
`UsageError`, which the shell shows as one line; an error raised by the user's
own component code keeps its type and is shown from the component's frame."""

import errno
import functools
import json
import keyword
import logging
import os
import re
import stat
import sys
import traceback
import unicodedata
from pathlib import Path
from typing import List, Optional
from urllib.parse import urlsplit, urlunsplit

from IPython.core.error import UsageError

from qel_plyx_core.common.utils import CacheFolderError, open_private_path
from qel_plyx_core.misc.models import QelPlyxComponentMetadataModel, QelPlyxPipelineParameterModel
from qel_plyx_core.pipeline import COMPONENT_FILENAME_PREFIX, default_pipeline_dir

PAIRS_FORM = "name=value items joined by ';', e.g. -h 'Authorization=token <token>'"
DAG_FORM = ('{"components": [{"id": ..., "name": ..., "code": ..., "parent_ids": [...]}, ...]}')
PARAMETERS_FORM = '[{"name": ..., "type": ..., "value": ...}, ...]'
LEVELS = "DEBUG, INFO, WARNING, ERROR, CRITICAL or a number"
BASE_URL_FORM = "-b http://127.0.0.1:8888/"

# How deep the lists and objects of a cell may nest. The kernel's report of
# its pipeline and the server's work on it (the DAG post, the script export)
# recurse at every level and give out a little above 400 levels; what a cell
# keeps must go through all of them.
MAX_CELL_NESTING = 300

# A component's cache folder is "component-" and its id, one folder name:
# at most this many bytes on the file systems the caches live on.
COMPONENT_FOLDER_PREFIX = "component-"
MAX_FOLDER_NAME_BYTES = 255

# The names IPython keeps in the user namespace for itself: bound to a value
# of the user's, they break the shell (output history, the prompt's
# underscores, every magic) for the rest of the kernel's life.
SHELL_NAMES = frozenset(
    {"get_ipython", "In", "Out", "_", "__", "___", "_i", "_ii", "_iii", "_ih", "_oh", "_dh",
     "exit", "quit"})
_NUMBERED_SHELL_NAME = re.compile(r"_i?[0-9]+")  # _i7 and _7: input and output of prompt 7

_UNSUPPORTED_REMOTE = (
    "qel_plyx runs components in this kernel only; remote execution environments "
    "(broker and result backend) are not supported."
)
_UNSUPPORTED_OPTIMIZE = (
    "qel_plyx has no parameter optimiser; parameter tuning is not supported."
)


def _check_base_url(base_url: str) -> None:
    """-b names the Jupyter server by an http(s) URL. The sender passes over
    an address it cannot use in silence, as it must for a server that is
    down, so a mistyped one is caught here or never."""
    try:
        parts = urlsplit(base_url)
        usable = parts.scheme.lower() in ("http", "https") and bool(parts.hostname)
        parts.port  # a port that is no number or out of range raises
    except ValueError:
        usable = False
    if not usable:
        raise UsageError(f"-b must be an http(s) URL of the Jupyter server, e.g. {BASE_URL_FORM}"
                         f" (got {base_url!r}).")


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
        value = json.loads(text)
    except RecursionError:  # the parser's own limit, far beyond ours
        raise UsageError(_too_deep(what)) from None
    except ValueError as err:
        raise UsageError(f"The cell of {what} is not JSON ({err}); it takes {form}") from None
    _check_json_value(value, what)
    return value


def _too_deep(what: str) -> str:
    return (f"The cell of {what} nests lists and objects more than {MAX_CELL_NESTING} deep; "
            f"at most {MAX_CELL_NESTING} levels go on to the server and into exports.")


def _check_json_value(value, what: str) -> None:
    """Refuses a cell's JSON value that nests deeper than MAX_CELL_NESTING or
    holds text that is no Unicode text (a lone surrogate, which a "\\ud800"
    escape makes): neither could be posted to the server or exported. Walks
    without recursion, since the value is as deep as the cell says."""
    todo = [(value, 0, "")]
    while todo:
        item, depth, where = todo.pop()
        if isinstance(item, (dict, list)):
            if depth == MAX_CELL_NESTING:
                raise UsageError(_too_deep(what))
            entries = item.items() if isinstance(item, dict) else enumerate(item)
            for key, member in entries:
                if isinstance(key, str):
                    _check_unicode(key, what, f"{where} (a name)")
                todo.append((member, depth + 1, f"{where}[{key!r}]"))
        elif isinstance(item, str):
            _check_unicode(item, what, where)


def _check_unicode(text: str, what: str, where: str) -> None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as err:
        raise UsageError(
            f"The cell of {what} holds text that is no Unicode text at {where or 'its top'}: "
            f"{text[err.start]!r} at position {err.start} is a lone surrogate.") from None


def _json_kind(value) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true or false"
    return {str: "text", int: "a number", float: "a number", list: "a list",
            dict: "an object"}[type(value)]


def _check_component_id(cid: str) -> None:
    """Refuses an id whose cache folder, "component-" and the id, cannot
    exist: every run of the component would fail on it."""
    folder = COMPONENT_FOLDER_PREFIX + cid
    for separator in ("/", "\0"):  # what no folder name can hold
        if separator in cid:
            raise UsageError(f"Component id {cid!r} cannot name a cache folder: it holds "
                             f"{separator!r}.")
    size = len(folder.encode("utf-8"))
    if size > MAX_FOLDER_NAME_BYTES:
        most = MAX_FOLDER_NAME_BYTES - len(COMPONENT_FOLDER_PREFIX)
        raise UsageError(f"Component id {cid[:20]!r}... is {size - len(COMPONENT_FOLDER_PREFIX)} "
                         f"bytes long (UTF-8); its cache folder's name allows ids of at most "
                         f"{most} bytes.")


def _component_field(item: dict, cid: str, field: str, default, kinds: tuple, form: str):
    value = item.get(field, default)
    if not isinstance(value, kinds):
        raise UsageError(f'Component {cid!r}: "{field}" must be {form}, not {_json_kind(value)}.')
    return value


def _component_spec(item) -> dict:
    if not isinstance(item, dict) or not isinstance(item.get("id"), str):
        raise UsageError(f'Every component needs a text "id": {item!r}')
    cid = item["id"]
    _check_component_id(cid)
    parent_ids = _component_field(item, cid, "parent_ids", [], (list,), "a list of component ids")
    if not all(isinstance(pid, str) for pid in parent_ids):
        raise UsageError(f'Component {cid!r}: "parent_ids" must be a list of component ids '
                         "(texts).")
    metadata = _component_field(item, cid, "metadata", None, (dict, type(None)),
                                "an object or null")
    try:
        QelPlyxComponentMetadataModel(**(metadata or {}))
    except ValueError as err:  # the model's own word on each member
        wrong = "; ".join(".".join(str(part) for part in ("metadata",) + tuple(e["loc"]))
                          + f": {e['msg']}" for e in err.errors())
        raise UsageError(f"Component {cid!r}: {wrong}.") from None
    return {
        "identifier": cid,
        "name": _component_field(item, cid, "name", None, (str, type(None)), "text or null"),
        "code": _component_field(item, cid, "code", "", (str,), "text"),
        "parent_ids": parent_ids,
        "metadata": metadata,
    }


def _dag_specs(text: str) -> List[dict]:
    """The cell of qelplyx_update_dag: {"components": [{"id", "name", "code",
    "parent_ids", "metadata"}, ...]} (a bare list of components also does)."""
    dag = _json_cell(text, "%%qelplyx_update_dag", DAG_FORM, {"components": []})
    components = dag.get("components") if isinstance(dag, dict) else dag
    if not isinstance(components, list):
        raise UsageError(f'The DAG must be a JSON object with a "components" list: {DAG_FORM}')
    return [_component_spec(item) for item in components]


def _check_variable_name(name: str, what: str) -> None:
    """Refuses a name that would take the place of one Python or the shell
    lives on, or that Python reads as another name. Checked before
    anything is bound, so the kernel keeps what it held."""
    if keyword.iskeyword(name):
        raise UsageError(f"{what} {name!r} is a Python keyword; choose another name.")
    normal = unicodedata.normalize("NFKC", name)
    if normal != name:
        raise UsageError(f"{what} {name!r} is read by Python as {normal!r}; write it that way "
                         "or choose another name.")
    if name in SHELL_NAMES or _NUMBERED_SHELL_NAME.fullmatch(name):
        raise UsageError(f"{what} {name!r} is kept by IPython for itself; choose another name.")
    if name.startswith("__") and name.endswith("__"):
        raise UsageError(f"{what} {name!r} is one of Python's double-underscore names; choose "
                         "another name.")


def _parameter(item) -> QelPlyxPipelineParameterModel:
    if not isinstance(item.get("name"), str):
        raise UsageError(f'Parameters must have the form {PARAMETERS_FORM}: every parameter '
                         f'needs a text "name": {item!r}')
    name = item["name"]
    _check_variable_name(name, "Parameter name")
    kind = item.get("type", "str")
    if not isinstance(kind, str):
        raise UsageError(f'Parameter {name!r}: "type" must be text that names the type of its '
                         f'value, e.g. "int", "float" or "str", not {_json_kind(kind)}.')
    if not isinstance(item.get("metadata"), (dict, type(None))):
        raise UsageError(f'Parameter {name!r}: "metadata" must be an object or null, not '
                         f'{_json_kind(item["metadata"])}.')
    try:
        return QelPlyxPipelineParameterModel(**item)
    except (TypeError, ValueError) as err:
        raise UsageError(
            f"Parameters must have the form {PARAMETERS_FORM}: {_one_line(err)}") from None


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
    _check_variable_name(args.dag, "The name")
    plyx_magic.shell.push({args.dag: plyx_magic.plyx_pipeline})


@_tells_unheard_reports
@_refused_cache_folder
def qelplyx_update_dag(plyx_magic, args):
    _check_base_url(args.base_url)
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
    try:
        # a number in ASCII digits; other digits ("²") are no number here
        level = int(args.level) if re.fullmatch("[0-9]+", args.level) else args.level.upper()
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
    _check_base_url(args.base_url)
    items = _json_cell(args.cell, "%%qelplyx_set_parameters", PARAMETERS_FORM, [])
    if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
        raise UsageError(f"Parameters must be a JSON list of objects: {PARAMETERS_FORM}")
    parameters = [_parameter(item) for item in items]
    if not args.no_reply:
        _connect(plyx_magic, args)  # a bad -h or -c is refused before anything is set
    pipeline = plyx_magic.plyx_pipeline
    pipeline.set_parameters(parameters, plyx_magic.shell.user_ns)
    if not args.no_reply:
        pipeline.report_updated()


def _not_regular(filename: str) -> UsageError:
    return UsageError(f"Cannot write the log file {filename!r}: it is no regular file, and logs "
                      "go only to regular files.")


def _open_log_file(filename: str):
    """The log file, opened to append: a regular file, made when missing.
    Opened without waiting, so that a pipe with no reader under that name
    is refused at once instead of holding the kernel; anything but a regular
    file (pipe, device, socket) is refused."""
    if "\0" in filename:
        raise UsageError(f"Cannot write the log file {filename!r}: a path cannot hold a NUL "
                         "character.")
    flags = (os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_NONBLOCK", 0)
             | getattr(os, "O_CLOEXEC", 0))
    try:
        fd = os.open(filename, flags, 0o666)
    except OSError as err:
        if err.errno == errno.ENXIO:  # a pipe that no one reads
            raise _not_regular(filename) from None
        raise UsageError(f"Cannot write the log file: {err}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise _not_regular(filename)
        if hasattr(os, "O_NONBLOCK"):
            os.set_blocking(fd, True)
        return open(fd, "a")  # the encoding a file handler takes by default
    except BaseException:
        os.close(fd)
        raise


def qelplyx_logging_filename(plyx_magic, args):
    root = logging.getLogger()
    previous = getattr(plyx_magic, "_plyx_file_handler", None)
    stream = _open_log_file(args.filename)
    handler = logging.FileHandler(args.filename, delay=True)
    handler.stream = stream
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
    try:
        body = ast.parse(code).body
    except (SyntaxError, ValueError, RecursionError, MemoryError) as err:
        raise UsageError(f"The code of component {args.id!r} is no Python that parses, so it has "
                         f"no last expression: {_one_line(err)}") from None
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
