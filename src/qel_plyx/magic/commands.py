"""The work of the magic commands, one function per command, each called with
the magics instance (`plyx_magic`) and the parsed argument record (`args`)."""

import json
import logging
from typing import List

from qel_plyx_core.misc.models import QelPlyxPipelineParameterModel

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
    from qel_plyx.server.misc.models import QelPlyxHookschema

    updater = QelPlyxGraphpushUpdater(base_url=args.base_url, header=args.header,
                                      cookie=args.cookie)
    plyx_magic.plyx_pipeline_callback.sender = lambda **fields: updater(
        QelPlyxHookschema(**fields))


def _dag_specs(text: str) -> List[dict]:
    """The cell of qelplyx_update_dag: {"components": [{"id", "name", "code",
    "parent_ids", "metadata"}, ...]} (a bare list of components also does)."""
    dag = json.loads(text) if text.strip() else {"components": []}
    components = dag.get("components") if isinstance(dag, dict) else dag
    if not isinstance(components, list):
        raise ValueError('The DAG must be a JSON object with a "components" list.')
    specs = []
    for item in components:
        if not isinstance(item, dict) or not isinstance(item.get("id"), str):
            raise ValueError(f'Every component needs a text "id": {item!r}')
        specs.append({
            "identifier": item["id"],
            "name": item.get("name"),
            "code": item.get("code", ""),
            "parent_ids": item.get("parent_ids", []),
            "metadata": item.get("metadata"),
        })
    return specs


def qelplyx_set_config(plyx_magic, args):
    plyx_magic.plyx_pipeline.config[args.var] = args.value


def qelplyx_reference_dag(plyx_magic, args):
    if not args.dag.isidentifier():
        raise ValueError(f"{args.dag!r} is not a valid variable name.")
    plyx_magic.shell.push({args.dag: plyx_magic.plyx_pipeline})


def qelplyx_update_dag(plyx_magic, args):
    specs = _dag_specs(args.cell)
    _connect(plyx_magic, args)
    pipeline = plyx_magic.plyx_pipeline
    pipeline.update_dag(specs)
    pipeline.report_updated()


def qelplyx_execute_component(plyx_magic, args):
    pipeline = plyx_magic.plyx_pipeline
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
    return pipeline.execute([args.id], plyx_magic.shell.user_ns)


def qelplyx_execute_components(plyx_magic, args):
    return plyx_magic.plyx_pipeline.execute(args.ids, plyx_magic.shell.user_ns)


def qelplyx_logging_level(plyx_magic, args):
    level = int(args.level) if args.level.isdigit() else args.level.upper()
    logging.getLogger().setLevel(level)


def qelplyx_cache_dir(plyx_magic, args):
    pipeline = plyx_magic.plyx_pipeline
    if args.set is not None:
        pipeline.set_diskcache_dir(args.set)
    return pipeline.diskcache_dir


def qelplyx_use_diskcache(plyx_magic, args):
    plyx_magic.plyx_pipeline.use_diskcache(args.id, args.use)
    plyx_magic.plyx_pipeline.report_updated()


def qelplyx_clear_cache(plyx_magic, args):
    plyx_magic.plyx_pipeline.clear_cache(args.id)
    plyx_magic.plyx_pipeline.report_updated()


def qelplyx_clear_all_cache(plyx_magic, args):
    plyx_magic.plyx_pipeline.clear_all_cache()
    plyx_magic.plyx_pipeline.report_updated()


def qelplyx_set_parameters(plyx_magic, args):
    """The cell is a JSON list of {"name", "type", "value"} objects; each value
    becomes a variable of the user namespace."""
    items = json.loads(args.cell) if args.cell.strip() else []
    if not isinstance(items, list):
        raise ValueError("Parameters must be a JSON list of objects.")
    parameters = [QelPlyxPipelineParameterModel(**item) for item in items]
    pipeline = plyx_magic.plyx_pipeline
    pipeline.set_parameters(parameters, plyx_magic.shell.user_ns)
    if not args.no_reply:
        _connect(plyx_magic, args)
        pipeline.report_updated()


def qelplyx_logging_filename(plyx_magic, args):
    root = logging.getLogger()
    previous = getattr(plyx_magic, "_plyx_file_handler", None)
    handler = logging.FileHandler(args.filename)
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
