"""Helpers of the pipeline export tests: the export routes' requests and
notebook files with canvas metadata."""

import json

from channel_kit import wait_until


async def export(fetch, kind, kernel_id="k", cell_id="[]", ipynb_name="nb.ipynb"):
    """GETs an export route; returns (status, reply map)."""
    reply = await fetch("qel-plyx", "pipeline", "export", kind, raise_error=False,
                        params={"kernel_id": kernel_id, "cell_id": cell_id,
                                "ipynb_name": ipynb_name})
    body = reply.body.decode()
    assert reply.headers["Content-Type"] == "application/json"
    assert int(reply.headers["Content-Length"]) == len(reply.body)
    return reply.code, json.loads(body)


def code_cell(source, **canvas):
    """A notebook cell whose canvas metadata holds `canvas`; a component
    unless isComponent is given."""
    canvas.setdefault("isComponent", True)
    return {"cell_type": "code", "source": source, "metadata": {"canvas": canvas},
            "outputs": [], "execution_count": None}


def notebook(cells, parameters=None, canvas=True):
    metadata = {"kernelspec": {"name": "python3"}}
    if canvas:
        metadata["canvas"] = {"parameters": parameters or []}
    return {"cells": cells, "metadata": metadata, "nbformat": 4, "nbformat_minor": 5}


# A pipeline whose registry order is not its parent order, with parameters
# and a module that one component imports and another uses.
KERNEL_PARAMETERS = [
    {"name": "alpha", "type": "float", "value": 1.5},
    {"name": "label", "type": "str", "value": "run's"},
]
KERNEL_DAG = {"components": [
    {"id": "c-total", "name": "Total", "parent_ids": ["c-scale", "c-load"],
     "code": "total = sum(scaled) + math.floor(alpha)\nsummary = f'{label}: {total}'\n"},
    {"id": "c-load", "name": "Load data", "parent_ids": [],
     "code": "import math\n\ndata = [1, 2, 3]\n"},
    {"id": "c-scale", "name": "Scale", "parent_ids": ["c-load"],
     "code": 'scaled = [x * alpha for x in data]\nnote = """two\nlines"""\n'},
]}
KERNEL_VALUES = ["data", "scaled", "note", "total", "summary"]


async def run_pipeline_in_kernel(execute, kernel_client, browser_options, dag_cabinet, kernel_id):
    """Runs KERNEL_DAG in a real kernel of the server until the server's
    registry holds it with every component successful; returns the values
    that the kernel computed."""
    await execute(kernel_client, "%load_ext qel_plyx")
    await execute(kernel_client, f"%%qelplyx_update_dag {browser_options}\n{json.dumps(KERNEL_DAG)}")
    await execute(kernel_client, f"%%qelplyx_set_parameters {browser_options}\n"
                                 + json.dumps(KERNEL_PARAMETERS))
    await execute(kernel_client, "%qelplyx_execute_components -i c-total")
    def reached():
        entry = dag_cabinet.get(kernel_id)
        return bool(entry and entry.parameters and all(
            c.execution_status == "successful" for c in entry.components.values()))

    await wait_until(reached, failure="the kernel's pipeline never reached the server")
    shown = await execute(kernel_client, f"import json; json.dumps({{k: globals()[k] for k in {KERNEL_VALUES!r}}})")
    return json.loads(eval(shown))  # the repr of the JSON text
