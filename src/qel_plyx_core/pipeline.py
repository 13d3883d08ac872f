import ast
import hashlib
import importlib
import json
import linecache
import logging
import os
import pickle
import stat
import time
import types
from pathlib import Path
from typing import Any, BinaryIO, Dict, Iterable, List, Optional

from .callbacks import QelPlyxPipelineCallback
from .common.codeinfo import analyze_code
from .common.utils import (APP_TEMP_DIRECTORY, CLOEXEC, FOLDER_FLAGS, NOFOLLOW, CacheFolderError,
                           open_private_path)
from .misc import QelPlyxComponentStatus, QelPlyxDiskcacheStatus
from .misc.models import (
    QelPlyxComponentMetadataModel,
    QelPlyxComponentOutputsSummaryModel,
    QelPlyxDagComponentInfoModel,
    QelPlyxPipelineInfoModel,
    QelPlyxPipelineParameterModel,
)

CACHE_FILE = "result.pkl"
# Beside the result: the fingerprint of what it was made from (code, parents,
# the parameters the code reads); a result is loaded only when it matches.
SOURCE_FILE = "source.json"
# During a run the pipeline is reported at most once per this many times the
# last report's own cost, so reporting stays a bounded share of the run
# whatever the pipeline's size; what changed meanwhile goes in the next one.
REPORT_SPACING = 4.0
# Component code runs under the file name "<component NAME>"; its source is
# kept in linecache there, so tracebacks show the lines.
COMPONENT_FILENAME_PREFIX = "<component "
# What the pipeline itself writes in a component's cache folder. The pipeline
# folder may be any folder of the user's (%qelplyx_cache_dir -s), so an entry
# under a component's name is taken for a cache folder only when it is a real
# folder of this user holding nothing else: anything else there is the user's,
# and is never written into, loaded from or removed.
_OWN_ENTRIES = frozenset({CACHE_FILE, SOURCE_FILE, CACHE_FILE + ".tmp", SOURCE_FILE + ".tmp"})

logger = logging.getLogger(__name__)


def default_pipeline_dir(identifier: str) -> str:
    return str(APP_TEMP_DIRECTORY / "pipelines" / f"pipeline-{identifier}")


# Non-blocking, so that a pipe planted under a cache file's name cannot hold
# the open; a regular file reads as ever.
_READ_FLAGS = os.O_RDONLY | NOFOLLOW | CLOEXEC | getattr(os, "O_NONBLOCK", 0)
# A temporary file is always a new one: never an existing file, nor what a
# link of that name points at.
_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW | CLOEXEC


class _Untrusted(Exception):
    """A cache file that is not loaded: a link, no regular file, or a file
    of another user. Its text says which."""


class _PipelineFolder:
    """A pipeline's cache folder during one operation. It is opened by
    descriptor on first need, every folder from the cache root down checked
    (`open_private_path`: a refused one raises `CacheFolderError` before
    anything there is read or written), and everything inside is reached
    through that descriptor without following links. Component folders are
    made with mode 0700 and cache files with 0600."""

    def __init__(self, path: str):
        self.path = path
        self._fd: Optional[int] = None

    def __enter__(self) -> "_PipelineFolder":
        return self

    def __exit__(self, *exc) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def check(self) -> None:
        """Refuses an unsafe folder on the way now, before any work."""
        self._open(create=False)

    def _open(self, create: bool) -> Optional[int]:
        if self._fd is None:
            self._fd = open_private_path(self.path, create=create)
        return self._fd

    @staticmethod
    def _name(cid: str) -> Optional[str]:
        """The component's folder name; None for an id that cannot name one
        folder (such a component is not cached)."""
        name = f"component-{cid}"
        return None if "/" in name or "\0" in name or os.sep in name else name

    def _component(self, cid: str, create: bool) -> Optional[int]:
        """The descriptor of the component's cache folder, made when missing
        and `create` is set; None when there is none. Raises `_Untrusted` when
        the entry under its name is not a cache folder of the pipeline's."""
        name = self._name(cid)
        fd = None if name is None else self._open(create)
        if fd is None:
            return None
        if create:
            try:
                os.mkdir(name, 0o700, dir_fd=fd)
            except FileExistsError:
                pass
        try:
            folder = os.open(name, FOLDER_FLAGS, dir_fd=fd)
        except FileNotFoundError:
            return None
        except OSError:
            raise _Untrusted(f"{name!r} in {self.path!r} is not a folder the pipeline made "
                             "(a link or a file)") from None
        why = _not_own_folder(folder)
        if why is not None:
            os.close(folder)
            raise _Untrusted(f"{name!r} in {self.path!r} is not a folder the pipeline made ({why})")
        return folder

    def open_file(self, cid: str, name: str) -> Optional[BinaryIO]:
        """The component's cache file `name` for reading; None when there is
        none. Raises `_Untrusted` for a file that is not loaded."""
        folder = self._component(cid, create=False)
        if folder is None:
            return None
        try:
            fd = os.open(name, _READ_FLAGS, dir_fd=folder)
        except FileNotFoundError:
            return None
        except OSError as err:
            if _is_link(folder, name):
                raise _Untrusted(f"its file {name!r} is a symbolic link") from None
            raise _Untrusted(f"its file {name!r} cannot be opened ({err.strerror})") from None
        finally:
            os.close(folder)
        st = os.fstat(fd)
        why = None
        if not stat.S_ISREG(st.st_mode):
            why = f"its file {name!r} is no regular file"
        elif hasattr(os, "geteuid") and st.st_uid != os.geteuid():
            # Loading a pickle runs what its maker chose: only our own files.
            why = f"its file {name!r} belongs to another user"
        if why is not None:
            os.close(fd)
            raise _Untrusted(why)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")

    def write_cache(self, cid: str, result: bytes, source: bytes) -> bool:
        """Writes the component's cache: its result, then the fingerprint
        file. The fingerprint goes first and comes back last, so a folder
        caught between the two never passes for a cache of the new result.
        False for a component whose id names no folder."""
        folder = self._component(cid, create=True)
        if folder is None:
            return False
        try:
            _unlink_quietly(folder, SOURCE_FILE)
            _write_file(folder, CACHE_FILE, result)
            _write_file(folder, SOURCE_FILE, source)
        finally:
            os.close(folder)
        return True

    def remove(self, cid: str) -> None:
        """Removes the component's cache folder: the pipeline's own files in
        it, then the folder once empty. An entry under its name that is not a
        cache folder of the pipeline's stays whole, and so does what cannot
        be removed."""
        try:
            folder = self._component(cid, create=False)
        except _Untrusted:
            return
        if folder is None:
            return
        try:
            for entry in _OWN_ENTRIES:
                _unlink_quietly(folder, entry)
        finally:
            os.close(folder)
        try:
            os.rmdir(self._name(cid), dir_fd=self._fd)
        except OSError:
            pass  # something else came meanwhile: it is not the pipeline's


def _not_own_folder(folder: int) -> Optional[str]:
    """Why the opened folder is not a cache folder of the pipeline's; None
    when it is one (this user's, holding only the pipeline's own files)."""
    st = os.fstat(folder)
    if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
        return "it belongs to another user"
    foreign = sorted(set(os.listdir(folder)) - _OWN_ENTRIES)
    if foreign:
        return f"it holds {foreign[0]!r}"
    return None


def _write_file(folder: int, name: str, data: bytes) -> None:
    """Writes the file `name` of the folder `folder` whole: a new file put in
    place by rename."""
    tmp = name + ".tmp"
    try:
        fd = os.open(tmp, _CREATE_FLAGS, 0o600, dir_fd=folder)
    except FileExistsError:  # left by a write cut short, or planted
        os.unlink(tmp, dir_fd=folder)
        fd = os.open(tmp, _CREATE_FLAGS, 0o600, dir_fd=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(tmp, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        _unlink_quietly(folder, tmp)
        raise


def _is_link(dir_fd: int, name: str) -> bool:
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode)
    except OSError:
        return False


def _unlink_quietly(dir_fd: int, name: str) -> None:
    try:
        os.unlink(name, dir_fd=dir_fd)
    except OSError:
        pass


class QelPlyxPipeline:
    """A kernel's pipeline: components with code and parents, run in a
    namespace in parent order, each result kept in memory and in the
    component's disk-cache folder, from which an unchanged component takes
    it back when it has none in memory (after a restart or a cache import)."""

    def __init__(self, identifier: str, callback: QelPlyxPipelineCallback):
        self.identifier = identifier
        self.callback = callback
        self.components: Dict[str, QelPlyxDagComponentInfoModel] = {}
        self.parameters: Optional[List[QelPlyxPipelineParameterModel]] = None
        self.diskcache_dir = default_pipeline_dir(identifier)
        self.config: Dict[str, str] = {}
        self._results: Dict[str, Any] = {}
        # Map form of each component as last reported; a component's entry
        # goes whenever the pipeline changes it, so a report rebuilds only those.
        self._dicts: Dict[str, dict] = {}
        self._report_after = 0.0  # monotonic time before which a run holds its reports
        self._report_held = False

    # -- information ------------------------------------------------------
    def info_dict(self) -> dict:
        """The map form of the pipeline information (what info().dict() gives),
        built without copying the components first. The components' maps are
        kept from report to report while a component is unchanged: read them,
        do not change them."""
        dicts = self._dicts
        for cid, c in self.components.items():
            if cid not in dicts:
                dicts[cid] = c.dict()
        return {
            "identifier": self.identifier,
            "components": {cid: dicts[cid] for cid in self.components},
            "diskcache_dir": self.diskcache_dir,
            "parameters": None if self.parameters is None else [p.dict() for p in self.parameters],
            "python_requirements": None,
        }

    def info(self) -> QelPlyxPipelineInfoModel:
        return QelPlyxPipelineInfoModel(**self.info_dict())

    def report_updated(self) -> None:
        began = time.monotonic()
        self._report_held = False
        self.callback.report("pipeline:updated", successful=self.info_dict())
        ended = time.monotonic()
        self._report_after = ended + REPORT_SPACING * (ended - began)

    def _report_progress(self) -> None:
        """Reports a change made during a run now, or holds it for the next
        report when the last one was too recent (`execute` sends what is held
        before it returns)."""
        if time.monotonic() >= self._report_after:
            self.report_updated()
        else:
            self._report_held = True

    def _changed(self, cid: str) -> None:
        """Marks a component whose fields the pipeline has just changed."""
        self._dicts.pop(cid, None)

    def component(self, cid: str) -> QelPlyxDagComponentInfoModel:
        try:
            return self.components[cid]
        except KeyError:
            raise ValueError(f"No component {cid!r} in the pipeline.") from None

    def component_dir(self, cid: str) -> Path:
        return Path(self.diskcache_dir) / f"component-{cid}"

    # -- structure --------------------------------------------------------
    def update_dag(self, specs: Iterable[dict]) -> None:
        """Replaces the DAG by `specs` (identifier, name, code, parent_ids,
        metadata). Components whose code or parents changed lose their results,
        and so do their descendants. Nothing changes when the DAG is invalid."""
        new: Dict[str, QelPlyxDagComponentInfoModel] = {}
        for spec in specs:
            cid = spec["identifier"]
            if cid in new:
                raise ValueError(f"Component {cid!r} appears twice.")
            new[cid] = QelPlyxDagComponentInfoModel(
                identifier=cid,
                name=spec.get("name") or cid,
                code=spec.get("code", ""),
                parent_ids=list(spec.get("parent_ids", [])),
                metadata=QelPlyxComponentMetadataModel(**(spec.get("metadata") or {})),
            )
        for c in new.values():
            for pid in c.parent_ids:
                if pid not in new:
                    raise ValueError(f"Component {c.identifier!r} has unknown parent {pid!r}.")
            c.parent_names = [new[pid].name for pid in c.parent_ids]
        self._topological(new, new)  # refuses cycles before anything changes

        stale = []
        for cid, c in new.items():
            old = self.components.get(cid)
            if old is None or old.code != c.code:
                c.inputs, c.outputs, c.imports = analyze_code(c.code)
            else:  # same code, same findings: no need to parse it again
                c.inputs, c.outputs, c.imports = list(old.inputs), list(old.outputs), list(old.imports)
            if old is None:
                continue
            for field in ("execution_status", "diskcache_status", "diskcache_dir", "summary",
                          "use_diskcache"):
                setattr(c, field, getattr(old, field))
            if old.code != c.code or old.parent_ids != c.parent_ids:
                stale.append(cid)
        gone = list(self.components.keys() - new.keys())
        stale = self._with_descendants(stale, new)
        # The disk first: a cache folder that is refused leaves the DAG as it was.
        self._remove_caches(gone + stale)
        for cid in gone:
            self._results.pop(cid, None)
        self.components = new
        self._dicts = {}
        for cid in stale:
            self._invalidate(cid)

    def set_parameters(self, parameters: List[QelPlyxPipelineParameterModel], namespace) -> None:
        """Sets the parameters as variables of `namespace`. The components whose
        code reads a parameter that is new, gone, or changed in value or type
        lose their results and caches, and so do their descendants."""
        old = None if self.parameters is None else {p.name: p for p in self.parameters}
        new = {p.name: p for p in parameters}
        if old is None:
            # The first parameters of this pipeline: results made here before
            # read whatever the namespace held; caches made by an earlier kernel
            # carry the parameter values they were made with.
            changed = set(new)
            readers = [cid for cid, c in self.components.items()
                       if cid in self._results and changed.intersection(c.inputs)]
        else:
            changed = {name for name in old.keys() | new.keys()
                       if _parameter_state(old.get(name)) != _parameter_state(new.get(name))}
            readers = [cid for cid, c in self.components.items()
                       if changed.intersection(c.inputs)]
        readers = self._with_descendants(readers)
        self._remove_caches(readers)  # a refused cache folder changes nothing
        for p in parameters:
            namespace[p.name] = p.value
        self.parameters = parameters
        for cid in readers:
            self._invalidate(cid)

    def set_diskcache_dir(self, folder: Optional[str]) -> None:
        self.diskcache_dir = folder or default_pipeline_dir(self.identifier)

    # -- execution --------------------------------------------------------
    def execute(self, ids: List[str], namespace: dict) -> Any:
        """Runs the components `ids` (always) and the ancestors they need in
        parent order: an ancestor without a result takes it from its cache
        folder when the cache was made from what the ancestor is now, and runs
        otherwise. Returns the last evaluated expression of the last component
        of `ids`."""
        wanted = set()
        for cid in ids:
            self.component(cid)
            wanted.update(self._ancestors(cid))
        order = self._topological(self.components, wanted)
        fingerprints = self._fingerprints(order)
        chosen = set(ids)
        read = set()  # what the pipeline's code reads: a cache must hold all of it
        for c in self.components.values():
            read.update(c.inputs)
        self._report_after = 0.0  # the run's first change goes out at once
        with _PipelineFolder(self.diskcache_dir) as folder:
            if any(self.components[cid].use_diskcache for cid in order):
                folder.check()  # a refused cache folder stops the run before it starts
            try:
                for cid in order:
                    if cid in chosen or (cid not in self._results and not self._load_cache(
                            folder, cid, namespace, fingerprints[cid], read)):
                        self._run(folder, cid, namespace, fingerprints[cid])
            finally:
                if self._report_held:
                    self.report_updated()
        return self._results.get(ids[-1]) if ids else None

    def _fingerprints(self, order: List[str]) -> Dict[str, str]:
        """For each component of `order` (parents first): a digest of its code,
        its parents with their digests, and the parameters its code reads, so
        that a change anywhere above a component changes its digest too."""
        parameters = {p.name: _parameter_state(p) for p in self.parameters or []}
        digests: Dict[str, str] = {}
        for cid in order:
            c = self.components[cid]
            read = {name: parameters[name] for name in c.inputs if name in parameters}
            made_from = json.dumps([c.code, [[pid, digests[pid]] for pid in c.parent_ids], read],
                                   sort_keys=True)
            digests[cid] = hashlib.sha256(made_from.encode("utf-8")).hexdigest()
        return digests

    def _run(self, folder: _PipelineFolder, cid: str, namespace: dict, fingerprint: str) -> None:
        c = self.components[cid]
        filename = f"{COMPONENT_FILENAME_PREFIX}{c.name}>"
        linecache.cache[filename] = (len(c.code), None, c.code.splitlines(True), filename)
        tree = ast.parse(c.code, filename=filename)
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        # A star import binds names that the code analysis cannot see; only
        # then is the whole namespace compared before and after.
        before = {k: id(v) for k, v in namespace.items()} if _star_import(c.imports) else None
        try:
            exec(compile(tree, filename, "exec"), namespace)
            value = eval(compile(last, filename, "eval"), namespace) if last else None
        except BaseException:
            folder.remove(cid)
            self._forget(cid)
            c.execution_status = QelPlyxComponentStatus.FAILED.value
            self._changed(cid)
            self.report_updated()
            raise
        outputs = {k: namespace[k] for k in c.outputs if k in namespace}
        if before is not None:
            outputs.update((k, v) for k, v in namespace.items()
                           if not k.startswith("_") and before.get(k) != id(v))
        self._succeeded(cid, value, QelPlyxComponentOutputsSummaryModel(
            last_expression=None if value is None else repr(value)[:200],
            outputs={k: type(v).__name__ for k, v in outputs.items()}))
        if c.use_diskcache:
            self._write_cache(folder, cid, value, outputs, fingerprint)
        self._report_progress()

    def _succeeded(self, cid: str, value: Any,
                   summary: QelPlyxComponentOutputsSummaryModel) -> None:
        c = self.components[cid]
        self._results[cid] = value
        c.execution_status = QelPlyxComponentStatus.SUCCESSFUL.value
        c.summary = summary
        self._changed(cid)

    def _cached(self, cid: str, folder: Path) -> None:
        c = self.components[cid]
        c.diskcache_dir = str(folder)
        c.diskcache_status = QelPlyxDiskcacheStatus.CACHED.value
        self._changed(cid)

    def _write_cache(self, folder: _PipelineFolder, cid: str, value: Any,
                     outputs: Dict[str, Any], fingerprint: str) -> None:
        kept, modules, unstored = {}, {}, []
        for name, obj in outputs.items():
            if isinstance(obj, types.ModuleType):  # modules are imported again, by name
                modules[name] = obj.__name__
                continue
            try:
                kept[name] = pickle.dumps(obj)
            except Exception:  # not every object can be stored; the rest still can
                unstored.append(name)
        try:
            last = pickle.dumps(value)
        except Exception:  # only the component's own run returns it; its summary stays
            last = None
        try:
            written = folder.write_cache(
                cid,
                pickle.dumps({"last_expression": last, "outputs": kept, "modules": modules}),
                json.dumps({
                    "fingerprint": fingerprint,
                    # loaded only while nothing in the pipeline reads these
                    "unstored_outputs": unstored,
                    "summary": self.components[cid].summary.dict(),
                }).encode("utf-8"))
        except _Untrusted as why:
            logger.warning("Component %r is not cached: %s.", cid, why)
            return
        if not written:
            logger.warning("Component %r has an id that names no folder; it is not cached.", cid)
            return
        self._cached(cid, self.component_dir(cid))

    def _load_cache(self, folder: _PipelineFolder, cid: str, namespace: dict, fingerprint: str,
                    read: set) -> bool:
        """Puts a component's outputs into `namespace` and its last expression
        among the results, from its cache folder, when that holds a cache made
        from what the component is now and lacks none of the names in `read`.
        False, with nothing changed, when there is no such cache."""
        if not self.components[cid].use_diskcache:
            return False
        try:
            source_file = folder.open_file(cid, SOURCE_FILE)
            if source_file is None:
                return False
            with source_file:
                source = json.loads(source_file.read().decode("utf-8"))
            if source["fingerprint"] != fingerprint or any(
                    name in read for name in source["unstored_outputs"]):
                return False
            summary = QelPlyxComponentOutputsSummaryModel(**source["summary"])
            stored_file = folder.open_file(cid, CACHE_FILE)
            if stored_file is None:
                return False
        except CacheFolderError:
            raise
        except _Untrusted as why:
            logger.warning("The cache of component %r is not used: %s; the component runs.",
                           cid, why)
            return False
        except (OSError, ValueError, TypeError, KeyError):  # none, or not one of ours
            return False
        try:
            with stored_file:
                stored = pickle.load(stored_file)
            outputs = {name: pickle.loads(blob) for name, blob in stored["outputs"].items()}
            for name, module in stored["modules"].items():
                outputs[name] = importlib.import_module(module)
            last = stored["last_expression"]
            value = None if last is None else pickle.loads(last)
        except Exception:  # unreadable, or made with objects this kernel lacks
            logger.warning("The cache of component %r cannot be loaded; the component runs.",
                           cid, exc_info=True)
            return False
        namespace.update(outputs)
        # the summary as the run left it, with what could not be stored
        self._succeeded(cid, value, summary)
        self._cached(cid, self.component_dir(cid))
        self._report_progress()
        return True

    # -- caches -----------------------------------------------------------
    # Each of these removes the cache folders first: a cache folder that is
    # refused raises before anything changes.
    def use_diskcache(self, cid: str, use: bool) -> None:
        c = self.component(cid)
        if not use:
            self._remove_caches([cid])
            self._uncached(cid)
        c.use_diskcache = use
        self._changed(cid)

    def clear_cache(self, cid: str) -> None:
        self.component(cid)
        doomed = self._with_descendants([cid])
        self._remove_caches(doomed)
        for each in doomed:
            self._invalidate(each)

    def clear_all_cache(self) -> None:
        # The caches of this pipeline's components, and nothing else of the
        # folder: it may hold the user's files or other pipelines' caches.
        self._remove_caches(self.components)
        for cid in self.components:
            self._invalidate(cid)

    def _remove_caches(self, ids: Iterable[str]) -> None:
        ids = list(ids)
        if ids:
            with _PipelineFolder(self.diskcache_dir) as folder:
                for cid in ids:
                    folder.remove(cid)

    def _invalidate(self, cid: str) -> None:
        self._results.pop(cid, None)
        self._uncached(cid)
        self.components[cid].execution_status = QelPlyxComponentStatus.INVALID.value

    def _forget(self, cid: str) -> None:
        """Drops the component's result; its cache folder is gone already."""
        self._results.pop(cid, None)
        self._uncached(cid)

    def _uncached(self, cid: str) -> None:
        c = self.components[cid]
        c.diskcache_dir = None
        c.diskcache_status = QelPlyxDiskcacheStatus.UNCACHED.value
        self._changed(cid)

    # -- graph ------------------------------------------------------------
    def _ancestors(self, cid: str) -> set:
        seen, stack = set(), [cid]
        while stack:
            each = stack.pop()
            if each not in seen:
                seen.add(each)
                stack.extend(self.components[each].parent_ids)
        return seen

    def _with_descendants(self, ids: Iterable[str],
                          components: Optional[Dict[str, QelPlyxDagComponentInfoModel]] = None
                          ) -> List[str]:
        children: Dict[str, List[str]] = {}
        for c in (self.components if components is None else components).values():
            for pid in c.parent_ids:
                children.setdefault(pid, []).append(c.identifier)
        seen, found, stack = set(), [], list(ids)
        while stack:
            each = stack.pop()
            if each not in seen:
                seen.add(each)
                found.append(each)
                stack.extend(children.get(each, []))
        return found

    @staticmethod
    def _topological(components: Dict[str, QelPlyxDagComponentInfoModel], ids) -> List[str]:
        """The components `ids` with parents before children (depth first, in
        the map's order); a cycle is an error. Iterative, so a chain of any
        length fits."""
        order: List[str] = []
        done, visiting = set(), set()
        for root in components:
            if root not in ids or root in done:
                continue
            visiting.add(root)
            stack = [(root, iter(components[root].parent_ids))]
            while stack:
                cid, parents = stack[-1]
                for pid in parents:
                    if pid in done:
                        continue
                    if pid in visiting:
                        raise ValueError(f"The DAG has a cycle through {pid!r}.")
                    visiting.add(pid)
                    stack.append((pid, iter(components[pid].parent_ids)))
                    break
                else:
                    stack.pop()
                    visiting.discard(cid)
                    done.add(cid)
                    order.append(cid)
        return order


def _parameter_state(p: Optional[QelPlyxPipelineParameterModel]):
    """What a change of a parameter is judged by: its type and its value
    (1, 1.0 and true differ)."""
    if p is None:
        return None
    try:
        value = json.dumps(p.value, sort_keys=True, default=repr)
    except (TypeError, ValueError):
        value = repr(p.value)
    return [p.type, type(p.value).__name__, value]


def _star_import(imports: List[str]) -> bool:
    return any(text.rstrip(" )").endswith("*") for text in imports)

