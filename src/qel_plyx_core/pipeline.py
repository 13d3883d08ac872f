import ast
import linecache
import pickle
import shutil
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional

from .callbacks import QelPlyxPipelineCallback
from .common.codeinfo import analyze_code
from .common.utils import APP_TEMP_DIRECTORY
from .misc import QelPlyxComponentStatus, QelPlyxDiskcacheStatus
from .misc.models import (
    QelPlyxComponentMetadataModel,
    QelPlyxDagComponentInfoModel,
    QelPlyxPipelineInfoModel,
    QelPlyxPipelineParameterModel,
)

CACHE_FILE = "result.pkl"
# Component code runs under the file name "<component NAME>"; its source is
# kept in linecache there, so tracebacks show the lines.
COMPONENT_FILENAME_PREFIX = "<component "


def default_pipeline_dir(identifier: str) -> str:
    return str(APP_TEMP_DIRECTORY / "pipelines" / f"pipeline-{identifier}")


class QelPlyxPipeline:
    """A kernel's pipeline: components with code and parents, run in a
    namespace in parent order, each result kept in memory and in the
    component's disk-cache folder."""

    def __init__(self, identifier: str, callback: QelPlyxPipelineCallback):
        self.identifier = identifier
        self.callback = callback
        self.components: Dict[str, QelPlyxDagComponentInfoModel] = {}
        self.parameters: Optional[List[QelPlyxPipelineParameterModel]] = None
        self.diskcache_dir = default_pipeline_dir(identifier)
        self.config: Dict[str, str] = {}
        self._results: Dict[str, Any] = {}

    # -- information ------------------------------------------------------
    def info_dict(self) -> dict:
        """The map form of the pipeline information (what info().dict() gives),
        built without copying the components first."""
        return {
            "identifier": self.identifier,
            "components": {cid: c.dict() for cid, c in self.components.items()},
            "diskcache_dir": self.diskcache_dir,
            "parameters": None if self.parameters is None else [p.dict() for p in self.parameters],
            "python_requirements": None,
        }

    def info(self) -> QelPlyxPipelineInfoModel:
        return QelPlyxPipelineInfoModel(**self.info_dict())

    def report_updated(self) -> None:
        self.callback.report("pipeline:updated", successful=self.info_dict())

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
        for cid in self.components.keys() - new.keys():
            self._drop_results(cid)
        self.components = new
        for cid in self._with_descendants(stale):
            self._invalidate(cid)

    def set_parameters(self, parameters: List[QelPlyxPipelineParameterModel], namespace) -> None:
        for p in parameters:
            namespace[p.name] = p.value
        self.parameters = parameters

    def set_diskcache_dir(self, folder: Optional[str]) -> None:
        self.diskcache_dir = folder or default_pipeline_dir(self.identifier)

    # -- execution --------------------------------------------------------
    def execute(self, ids: List[str], namespace: dict) -> Any:
        """Runs the components `ids` (always) and the ancestors they need
        (those without a result) in parent order; returns the last evaluated
        expression of the last component of `ids`."""
        wanted = set()
        for cid in ids:
            self.component(cid)
            wanted.update(self._ancestors(cid))
        for cid in self._topological(self.components, wanted):
            if cid in ids or cid not in self._results:
                self._run(cid, namespace)
        return self._results.get(ids[-1]) if ids else None

    def _run(self, cid: str, namespace: dict) -> None:
        c = self.components[cid]
        filename = f"{COMPONENT_FILENAME_PREFIX}{c.name}>"
        linecache.cache[filename] = (len(c.code), None, c.code.splitlines(True), filename)
        tree = ast.parse(c.code, filename=filename)
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        before = {k: id(v) for k, v in namespace.items()}
        try:
            exec(compile(tree, filename, "exec"), namespace)
            value = eval(compile(last, filename, "eval"), namespace) if last else None
        except BaseException:
            self._drop_results(cid)
            c.execution_status = QelPlyxComponentStatus.FAILED.value
            self.report_updated()
            raise
        outputs = {k: v for k, v in namespace.items()
                   if not k.startswith("_") and before.get(k) != id(v)}
        self._results[cid] = value
        c.execution_status = QelPlyxComponentStatus.SUCCESSFUL.value
        c.summary.last_expression = None if value is None else repr(value)[:200]
        c.summary.outputs = {k: type(v).__name__ for k, v in outputs.items()}
        if c.use_diskcache:
            self._write_cache(cid, value, outputs)
        self.report_updated()

    def _write_cache(self, cid: str, value: Any, outputs: Dict[str, Any]) -> None:
        folder = self.component_dir(cid)
        folder.mkdir(parents=True, exist_ok=True)
        kept = {}
        for name, obj in outputs.items():
            try:
                kept[name] = pickle.dumps(obj)
            except Exception:  # not every object can be stored; the rest still can
                continue
        try:
            last = pickle.dumps(value)
        except Exception:
            last = None
        tmp = folder / (CACHE_FILE + ".tmp")
        tmp.write_bytes(pickle.dumps({"last_expression": last, "outputs": kept}))
        tmp.replace(folder / CACHE_FILE)
        c = self.components[cid]
        c.diskcache_dir = str(folder)
        c.diskcache_status = QelPlyxDiskcacheStatus.CACHED.value

    # -- caches -----------------------------------------------------------
    def use_diskcache(self, cid: str, use: bool) -> None:
        c = self.component(cid)
        c.use_diskcache = use
        if not use:
            self._remove_cache_dir(cid)

    def clear_cache(self, cid: str) -> None:
        self.component(cid)
        for each in self._with_descendants([cid]):
            self._invalidate(each)

    def clear_all_cache(self) -> None:
        for cid in self.components:
            self._invalidate(cid)
        shutil.rmtree(self.diskcache_dir, ignore_errors=True)

    def _invalidate(self, cid: str) -> None:
        self._drop_results(cid)
        self.components[cid].execution_status = QelPlyxComponentStatus.INVALID.value

    def _drop_results(self, cid: str) -> None:
        self._results.pop(cid, None)
        if cid in self.components:
            self._remove_cache_dir(cid)
        else:
            shutil.rmtree(self.component_dir(cid), ignore_errors=True)

    def _remove_cache_dir(self, cid: str) -> None:
        shutil.rmtree(self.component_dir(cid), ignore_errors=True)
        c = self.components[cid]
        c.diskcache_dir = None
        c.diskcache_status = QelPlyxDiskcacheStatus.UNCACHED.value

    # -- graph ------------------------------------------------------------
    def _ancestors(self, cid: str) -> set:
        seen, stack = set(), [cid]
        while stack:
            each = stack.pop()
            if each not in seen:
                seen.add(each)
                stack.extend(self.components[each].parent_ids)
        return seen

    def _with_descendants(self, ids: Iterable[str]) -> List[str]:
        children: Dict[str, List[str]] = {}
        for c in self.components.values():
            for pid in c.parent_ids:
                children.setdefault(pid, []).append(c.identifier)
        seen, stack = [], list(ids)
        while stack:
            each = stack.pop()
            if each not in seen:
                seen.append(each)
                stack.extend(children.get(each, []))
        return seen

    @staticmethod
    def _topological(components: Dict[str, QelPlyxDagComponentInfoModel], ids) -> List[str]:
        order, state = [], {}

        def visit(cid):
            if state.get(cid) == "done":
                return
            if state.get(cid) == "visiting":
                raise ValueError(f"The DAG has a cycle through {cid!r}.")
            state[cid] = "visiting"
            for pid in components[cid].parent_ids:
                visit(pid)
            state[cid] = "done"
            order.append(cid)

        for cid in components:
            if cid in ids:
                visit(cid)
        return order
