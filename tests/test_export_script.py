"""Python script export: the route against a real server, the hook's error
pairs, and a script made from a pipeline that a real kernel ran, run with
python."""

import ast
import json
import subprocess
import sys

import pytest

from qel_plyx_core.misc.models import (
    QelPlyxDagComponentInfoModel,
    QelPlyxPipelineInfoModel,
    QelPlyxPipelineParameterModel,
)

from export_kit import KERNEL_VALUES, export, run_pipeline_in_kernel
from qel_plyx.magic.commands import MAX_CELL_NESTING
from patience import ANSWER_SECONDS
from test_road_end_to_end import browser_options, execute, kernel_client  # noqa: F401


def registry_entry(*components, parameters=None):
    """{id: (name, code, parent ids)} in registry order."""
    return QelPlyxPipelineInfoModel(
        identifier="k",
        components={cid: QelPlyxDagComponentInfoModel(identifier=cid, name=name, code=code,
                                                      parent_ids=list(parents))
                    for cid, name, code, parents in components},
        parameters=parameters,
    )


TWO = [("b", "B", "y=x+1", ["a"]), ("a", "A", "import sys\nimport os\nx=1", [])]


@pytest.mark.parametrize("selection, present, absent", [
    (["a", "b"], ["import os\nimport sys\n\nx = 1", "y = x + 1", "after: A"], []),
    (["b", "ghost"], ["y = x + 1"], ["x = 1", "after: A"]),  # parent not selected
    ([], ['"""Pipeline exported by qel_plyx', "alpha = 0.5"], ["x = 1", "y = x"]),
])
async def test_script_of_the_selection(jp_fetch, dag_cabinet, selection, present, absent):
    dag_cabinet["k"] = registry_entry(*TWO, parameters=[
        QelPlyxPipelineParameterModel(name="alpha", type="float", value=0.5)])
    status, reply = await export(jp_fetch, "script", cell_id=json.dumps(selection))
    assert (status, reply["pipeline_type"]) == (200, "py")
    script = reply["pipeline_contents"]
    for text in present:
        assert text in script
    for text in absent:
        assert text not in script
    if "x = 1" in script and "y = x + 1" in script:  # parents first, whatever the registry order
        assert script.index("x = 1") < script.index("y = x + 1")
    compile(script, "script.py", "exec")


async def test_notebook_path_has_no_influence(jp_fetch, dag_cabinet):
    dag_cabinet["k"] = registry_entry(*TWO)
    one = await export(jp_fetch, "script", cell_id='["a"]', ipynb_name="x.ipynb")
    two = await export(jp_fetch, "script", cell_id='["a"]', ipynb_name="sub/y.ipynb")
    assert one == two and one[0] == 200


@pytest.mark.parametrize("components, cell_id, message", [
    ([], '["a"]', "There are no components in this pipeline."),
    (TWO, "null", "NoneType"),
    (TWO, '{"a": 1}', "dict"),
    (TWO, "[1,", "cell_id must be the JSON text of an array of component ids; it is no JSON text: "
                 "Expecting value: line 1 column 4 (char 3)"),
    (TWO, "[" * 3000, "cell_id must be the JSON text of an array of component ids; "
                         "it is nested too deeply to be read."),
    ([("b", "B", "y = 1", ["gone"])], '["b", "gone"]', "'gone'"),
    ([("b", "B", "y = 1", ["gone"])], '["b", "gone"]',
     "The component 'b' names the parent 'gone', which is no component of the pipeline."),
    ([("a", "A", "x = (", [])], '["a"]', "cannot parse"),  # black refuses it
])
async def test_error_pairs(jp_fetch, dag_cabinet, components, cell_id, message):
    dag_cabinet["k"] = registry_entry(*components)
    before = dag_cabinet["k"].json()
    status, reply = await export(jp_fetch, "script", cell_id=cell_id)
    assert (status, reply["pipeline_type"]) == (400, "error")
    assert message in reply["pipeline_contents"]
    assert dag_cabinet["k"].json() == before


async def test_unknown_kernel_is_refused_by_the_base(jp_fetch, dag_cabinet):
    status, reply = await export(jp_fetch, "script", kernel_id="nobody")
    assert (status, reply) == (400, {"message": "Cannot get dag data in nobody."})
    from qel_plyx.server.handlers.pipeline_export.scriptout import PyPipelineOutfeed

    with pytest.raises(KeyError):
        PyPipelineOutfeed._get_pipeline(None, "nobody", "[]", "x")
    with pytest.raises(TypeError, match="cell_id"):
        PyPipelineOutfeed._get_pipeline(None, kernel_id="k", cell_id=[], ipynb_name="x")


async def test_script_of_a_kernel_run_computes_what_the_kernel_did(
        jp_fetch, kernel_client, running_kernel_id, browser_options, dag_cabinet, tmp_path):
    kernel_values = await run_pipeline_in_kernel(execute, kernel_client, browser_options,
                                                 dag_cabinet, running_kernel_id)
    selection = json.dumps(list(dag_cabinet[running_kernel_id].components))
    status, reply = await export(jp_fetch, "script", kernel_id=running_kernel_id,
                                 cell_id=selection)
    assert (status, reply["pipeline_type"]) == (200, "py")
    script = tmp_path / "pipeline.py"
    script.write_text(reply["pipeline_contents"])
    assert subprocess.run([sys.executable, str(script)], timeout=ANSWER_SECONDS).returncode == 0
    shown = subprocess.run(
        [sys.executable, "-c", "import json, runpy, sys; ns = runpy.run_path(sys.argv[1]); "
         f"print(json.dumps({{k: ns[k] for k in {KERNEL_VALUES!r}}}))", str(script)],
        capture_output=True, text=True, timeout=ANSWER_SECONDS, check=True)
    assert json.loads(shown.stdout) == kernel_values
    assert kernel_values["summary"] == "run's: 10.0"


# A parameter cell with every kind of value that its JSON holds, as a user
# types it, with a name that takes one the literals call; a type text and a
# component name with characters that no program text may hold as they are.
# The deepest value the cell may hold, far deeper than Python's parser takes
# brackets, goes through the kernel's report, the server and the script.
DEEP = MAX_CELL_NESTING - 2  # in the cell's list and the parameter's object
PARAMETER_CELL = """[
  {"name": "float", "type": "int", "value": 1},
  {"name": "not_a_number", "type": "float", "value": NaN},
  {"name": "infinite", "type": "float", "value": Infinity},
  {"name": "minus_infinite", "type": "float", "value": -Infinity},
  {"name": "too_big", "type": "float", "value": 1e400},
  {"name": "minus_zero", "type": "float", "value": -0.0},
  {"name": "smallest", "type": "float", "value": 5e-324},
  {"name": "whole", "type": "float", "value": 2.0},
  {"name": "big_int", "type": "int", "value": %s},
  {"name": "text", "type": "str\\u0000\\n", "value": "it's \\"x\\"\\u0000\\r\\n\\u00e9\\u2028"},
  {"name": "flag", "type": "bool", "value": false},
  {"name": "nothing", "value": null},
  {"name": "absent"},
  {"name": "nested", "type": "dict", "value": {"a": [NaN, -Infinity, {"b": -0.0, "": [true, 1]}], "c": {}}},
  {"name": "deep", "type": "list", "value": %sNaN%s},
  {"name": "not a name", "type": "float", "value": -Infinity}
]""" % ("9" * 4000, "[" * DEEP, "]" * DEEP)
PARAMETER_NAMES = [p["name"] for p in json.loads(PARAMETER_CELL)]


async def test_script_reproduces_every_kind_of_parameter_value_of_the_kernel(
        jp_fetch, kernel_client, running_kernel_id, browser_options, dag_cabinet, tmp_path):
    import asyncio

    dag = {"components": [{"id": "use", "name": "Use\u0000", "parent_ids": [],
                           "code": "import math\nchecked = math.isnan(not_a_number) and infinite > 0"}]}
    await execute(kernel_client, "%load_ext qel_plyx")
    await execute(kernel_client, f"%%qelplyx_update_dag {browser_options}\n{json.dumps(dag)}")
    await execute(kernel_client, f"%%qelplyx_set_parameters {browser_options}\n{PARAMETER_CELL}")
    values = f"repr({{k: globals()[k] for k in {PARAMETER_NAMES!r}}})"
    in_kernel = ast.literal_eval(await execute(kernel_client, values))
    for _ in range(200):
        entry = dag_cabinet.get(running_kernel_id)
        if entry and entry.parameters and entry.components:
            break
        await asyncio.sleep(0.05)
    else:
        raise AssertionError("the kernel's pipeline never reached the server")

    status, reply = await export(jp_fetch, "script", kernel_id=running_kernel_id, cell_id='["use"]')
    assert (status, reply["pipeline_type"]) == (200, "py"), reply
    script = tmp_path / "pipeline.py"
    script.write_text(reply["pipeline_contents"], encoding="utf-8")
    ran = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=ANSWER_SECONDS)
    assert ran.returncode == 0, ran.stderr
    shown = subprocess.run(
        [sys.executable, "-c", "import runpy, sys; ns = runpy.run_path(sys.argv[1]); "
         f"print(repr({{k: ns[k] for k in {PARAMETER_NAMES!r}}})); print(ns['checked'])", str(script)],
        capture_output=True, text=True, timeout=ANSWER_SECONDS, check=True)
    in_script, checked = shown.stdout.splitlines()
    # repr tells -0.0 from 0.0, 2.0 from 2 and nan from any name
    assert in_script == in_kernel
    assert checked == "True"


def test_script_binds_every_name_and_text_of_parameters_set_before_the_kernel_checked_them(
        dag_cabinet, tmp_path):
    """Names and texts that a kernel now refuses may still be in a pipeline
    that an earlier kernel reported: each is bound under its own name, and
    a name the parser would read as another binds no other name."""
    from qel_plyx.server.handlers.pipeline_export.scriptout import PyPipelineOutfeed

    values = {"\uff58": 7, "__import__": float("inf"), "float": 1, "\u210cx": "\ud800",
              "text": ["\udfff", {"\ud800": 2}]}
    dag_cabinet["k"] = registry_entry(
        ("use", "Use\ud800", "seen = float", []),
        parameters=[QelPlyxPipelineParameterModel(name=name, type="any\ud800", value=value)
                    for name, value in values.items()])
    script, kind = PyPipelineOutfeed._get_pipeline(None, "k", '["use"]', "")
    assert kind == "py"
    path = tmp_path / "pipeline.py"
    path.write_text(script, encoding="utf-8")
    shown = subprocess.run(
        [sys.executable, "-c", "import runpy, sys; ns = runpy.run_path(sys.argv[1]); "
         f"print(ascii([ns[k] for k in {list(values)!r}]), 'x' in ns, 'Hx' in ns, ns['seen'])",
         str(path)], capture_output=True, text=True, timeout=ANSWER_SECONDS, check=True)
    assert shown.stdout == f"{ascii(list(values.values()))} False False 1\n"


async def test_an_export_worker_that_ended_is_replaced(jp_fetch, dag_cabinet):
    from qel_plyx.common import workerpool

    dag_cabinet["k"] = registry_entry(*TWO)
    first = await export(jp_fetch, "script", cell_id='["a"]')
    workers = workerpool.pool("export")
    idle = list(workers._idle.queue)
    for worker in idle:
        worker.process.kill()
        worker.process.wait()
    assert await export(jp_fetch, "script", cell_id='["a"]') == first
    ended = {w.process.pid for w in idle}
    assert ended and not ended & {w.process.pid for w in workers._idle.queue}


def test_a_chain_of_5000_components_exports_in_parent_order(dag_cabinet):
    from qel_plyx.server.handlers.pipeline_export.scriptout import PyPipelineOutfeed

    size = 5000
    chain = [(f"c{i}", f"C{i}", f"v{i} = {i}", [f"c{i - 1}"] if i else []) for i in range(size)]
    dag_cabinet["k"] = registry_entry(*reversed(chain))  # children before parents
    # the hook itself: a selection this long does not fit in a request's URL
    script, kind = PyPipelineOutfeed._get_pipeline(None, "k", json.dumps([c[0] for c in chain]), "")
    assert kind == "py"
    positions = [script.index(f"\nv{i} = {i}\n") for i in range(size)]
    assert positions == sorted(positions)
