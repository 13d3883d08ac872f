"""A kernel's pipeline as a Kubeflow Pipelines v1 pipeline program, compiled by
the SDK into the Argo workflow document."""

from concurrent.futures import Future
from typing import Dict, List

from qel_plyx.converter.kfpworker import pipeline_yaml
from qel_plyx.converter.templates import Flowstencil
from qel_plyx.converter.utils import convert_component_name


def _parent_order(components: Dict[str, object]) -> List[str]:
    order, state = [], {}

    def visit(cid):
        if state.get(cid) == "done":
            return
        if state.get(cid) == "visiting":
            raise ValueError(f"The pipeline has a cycle through the component {cid}.")
        state[cid] = "visiting"
        for pid in components[cid].parent_ids:
            if pid not in components:
                raise ValueError(f"The component {cid} names an unknown parent {pid}.")
            visit(pid)
        state[cid] = "done"
        order.append(cid)

    for cid in components:
        visit(cid)
    return order


def _component_yaml(component) -> str:
    value = component.kfp_component
    if isinstance(value, Future):  # converted on a worker, see convert_intotarvel_component
        value = value.result()
    if not isinstance(value, str):
        raise ValueError(f"The component {component.name} has no Kubeflow component.")
    return value


def pipeline_program(dag) -> str:
    """The pipeline program of `dag`, whose components carry their component
    YAML in `kfp_component`."""
    components = dag.components
    variables, used = {}, set()
    for cid, component in components.items():
        base = f"{convert_component_name(component.name)}_task"
        variable, n = base, 1
        while variable in used:
            n += 1
            variable = f"{base}_{n}"
        used.add(variable)
        variables[cid] = variable
    ordered = []
    for cid in _parent_order(components):
        component = components[cid]
        ordered.append({
            "variable": variables[cid],
            "component_yaml": _component_yaml(component),
            "parents": [{"name": convert_component_name(components[pid].name),
                         "variable": variables[pid]} for pid in component.parent_ids],
        })
    return Flowstencil().render(name=f"qel-plyx-{dag.identifier}", parameters=dag.parameters,
                                components=ordered)


def convert_intoflow_pipeline(dag) -> str:
    return pipeline_yaml(pipeline_program(dag))
