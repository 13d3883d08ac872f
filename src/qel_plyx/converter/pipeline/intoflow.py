"""A kernel's pipeline as a Kubeflow Pipelines v1 pipeline, compiled by the
SDK into the Argo workflow document. The pipeline goes to the SDK's worker as
data (component YAML texts, parameters, wiring); the same data renders the
pipeline's program text (Flowstencil) for whoever wants to read or run it."""

from concurrent.futures import Future
from typing import Dict, List

import yaml

from qel_plyx.converter.kfpworker import pipeline_yaml
from qel_plyx.converter.templates import Flowstencil
from qel_plyx.converter.utils import kfp_argument_names

_YamlLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def _parent_order(components: Dict[str, object]) -> List[str]:
    """Component ids, each after its parents (depth first from the registry's
    order), without recursion: a chain may be as long as the pipeline."""
    order, state = [], {}
    for root in components:
        if root in state:
            continue
        state[root] = "visiting"
        stack = [(root, iter(components[root].parent_ids))]
        while stack:
            cid, parents = stack[-1]
            for pid in parents:
                if pid not in components:
                    raise ValueError(f"The component {cid} names an unknown parent {pid}.")
                if state.get(pid) == "visiting":
                    raise ValueError(f"The pipeline has a cycle through the component {pid}.")
                if pid not in state:
                    state[pid] = "visiting"
                    stack.append((pid, iter(components[pid].parent_ids)))
                    break
            else:
                stack.pop()
                state[cid] = "done"
                order.append(cid)
    return order


def _component_yaml(component) -> str:
    value = component.kfp_component
    if isinstance(value, Future):  # converted on a worker, see convert_intotarvel_component
        value = value.result()
    if not isinstance(value, str):
        raise ValueError(f"The component {component.name} has no Kubeflow component.")
    return value


def _kfp_type(value) -> str:
    """The parameter's type, as the component template declares it."""
    for kind in (bool, int, float, dict, str, list):
        if isinstance(value, kind):
            return kind.__name__
    return "str"


def pipeline_request(dag) -> dict:
    """The pipeline of `dag`, whose components carry their component YAML in
    `kfp_component`, as data: every component gets every parameter (its first
    inputs, in order) and the "scope" output of each parent (the inputs after
    them, in the order of its parents)."""
    components = dag.components
    parameters = list(dag.parameters or [])
    names = kfp_argument_names([p.name for p in parameters])
    order = _parent_order(components)
    index = {cid: i for i, cid in enumerate(order)}
    steps = []
    for cid in order:
        component = components[cid]
        text = _component_yaml(component)
        spec = yaml.load(text, Loader=_YamlLoader)
        inputs = [i["name"] for i in (spec.get("inputs") or [])] if isinstance(spec, dict) else []
        sources = [["parameter", n] for n in names]
        sources += [["task", index[pid], "scope"] for pid in component.parent_ids]
        if len(inputs) != len(sources):
            raise ValueError(f"The Kubeflow component of {component.name} ({cid}) takes "
                             f"{len(inputs)} inputs, not {len(sources)}.")
        steps.append({"yaml": text, "arguments": [[i, s] for i, s in zip(inputs, sources)]})
    return {
        "name": f"qel-plyx-{dag.identifier}",
        "parameters": [{"name": n, "type": _kfp_type(p.value), "default": p.value}
                       for n, p in zip(names, parameters)],
        "components": steps,
    }


def pipeline_program(dag) -> str:
    """The pipeline program of `dag`: running it compiles the same workflow."""
    request = pipeline_request(dag)
    return Flowstencil().render(name=request["name"], parameters=request["parameters"],
                                components=request["components"])


def convert_intoflow_pipeline(dag) -> str:
    return pipeline_yaml(pipeline_request(dag))
