"""What a kernel reports reaches the exported programs only as data: hostile
pipelines posted through the DAG route export and never run anything in the
server, and every parameter name exports and
reaches the cells under its own name when the pipeline runs with the SDK's
local client."""

import glob
import json
import os
import pickle

import pytest
import yaml

from qel_plyx_core.misc.models import (
    QelPlyxDagComponentInfoModel,
    QelPlyxPipelineInfoModel,
    QelPlyxPipelineParameterModel,
)

from export_kit import export
from kfp_env import kfp_fixture, run_in_kfp
from test_dag_route import pipeline_updated

kfp_interpreter = kfp_fixture()
pytestmark = pytest.mark.timeout(900)

CONVERTER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "src", "qel_plyx", "converter")


def reported(run):
    """A pipeline of two components that ran, as a kernel reports it; `run`
    is a statement that creates the marker file."""
    def component(cid, name, parents):
        return {"identifier": cid, "name": name, "code": "x = 1\n", "parent_ids": parents,
                "parent_names": ["Load"] if parents else [], "execution_status": "successful",
                "inputs": ["data"], "outputs": ["x"], "imports": ["import os"]}

    return {"components": {"a": component("a", "Load", []), "b": component("b", "Use", ["a"])},
            "parameters": [{"name": "alpha", "type": "float", "value": 0.5}]}


def in_component(field, text):
    def change(p):
        p["components"]["b"][field] = [text] if isinstance(p["components"]["b"][field], list) \
            else text
    return change


def in_parameter(field, text):
    def change(p):
        p["parameters"].append({"name": "beta", "type": "str", "value": "v", field: text})
    return change


# Each text would create the marker if any program holding it ran in the
# server, as code at the top level of a program or of a function.
ESCAPES = {
    "cr": "x\rif __name__ != '':\r    RUN\r#",
    "lf": "x\nif __name__ != '':\n    RUN\n#",
    "u2028": "x\u2028RUN\u2028#",
    "else branch": "x\nif __name__ == '__main__':\n    pass\nelse:\n    RUN\n#",
    "closing the signature": "x: int = RUN, y",
    "decorator": "x\n@(RUN).pipeline()\ndef f():\n    pass\n#",
    "annotation": "x: RUN.attr",
    "rebound factory": "x\nfrom builtins import exec as create_component_from_func\n#",
    "quotes and backslashes": "'''\"\"\"\\\\'\\\n); RUN #",
}
CASES = [(f"{escape} in {where}", change(field, text))
         for escape, text in ESCAPES.items()
         for where, change, field in [("inputs", in_component, "inputs"),
                                      ("outputs", in_component, "outputs"),
                                      ("imports", in_component, "imports"),
                                      ("a component name", in_component, "name"),
                                      ("a parameter name", in_parameter, "name"),
                                      ("a parameter value", in_parameter, "value"),
                                      ("a parameter type", in_parameter, "type")]]
CASES += [
    ("cell code", in_component("code", "RUN\n")),
    ("keywords and dunders as names", lambda p: (
        p["parameters"].extend({"name": n, "type": "str", "value": n} for n in
                               ("in", "__name__", "__builtins__", "_qel_namespace", "class")),
        p["components"]["a"].update(name="class"), p["components"]["b"].update(name="__init__"))),
    ("program names as component names", lambda p: (
        p["components"]["a"].update(name="sys"),
        p["components"]["b"].update(name="component op", parent_names=["sys"]))),
]


@pytest.mark.parametrize("case, change", CASES, ids=[c for c, _ in CASES])
async def test_hostile_reports_never_run_in_the_server(
        case, change, jp_fetch, running_kernel_id, post_callback, dag_cabinet, kfp_interpreter,
        tmp_path):
    marker = tmp_path / "ran"
    run = f"open({str(marker)!r}, 'w').close()"
    pipeline = reported(run)
    change(pipeline)
    record = pipeline_updated(**json.loads(json.dumps(pipeline).replace("RUN", json.dumps(run)[1:-1])))
    reply = await post_callback(running_kernel_id, record)
    assert reply.code == 200 and running_kernel_id in dag_cabinet
    ids = json.dumps(list(dag_cabinet[running_kernel_id].components))
    for kind, exported in (("tarvel", "yaml"), ("script", "py")):
        status, reply = await export(jp_fetch, kind, kernel_id=running_kernel_id, cell_id=ids)
        assert (status, reply["pipeline_type"]) == (200, exported), reply
        if kind == "tarvel":
            assert yaml.safe_load(reply["pipeline_contents"])["kind"] == "Workflow"
        else:
            compile(reply["pipeline_contents"], "script.py", "exec")
        assert not marker.exists()


def test_thousands_of_alike_parameter_names_each_get_their_own_at_once():
    # a search of every name made so far per candidate took hours here
    from qel_plyx.converter.utils import kfp_argument_names

    names = ["a b"] * 20000 + ["param_a_b_3", "a"]
    exported = kfp_argument_names(names)
    assert exported[:3] == ["param_a_b", "param_a_b_2", "param_a_b_4"]
    assert exported[-3:] == ["param_a_b_20001", "param_a_b_3", "a"]
    assert len(set(exported)) == len(names)


NAMES = ["TARVEL_DATA_PATH_TRAIN", "Alpha", "x__y", "_x", "types", "pickle", "namespace",
         "importlib", "gr\u00fc\u00dfe", "scope_path", "in"]


def named_pipeline():
    def component(cid, name, parents):
        return QelPlyxDagComponentInfoModel(
            identifier=cid, name=name, code="seen = sorted(k for k in globals() if k[:1] != '_')\n",
            parent_ids=[p for p, _ in parents], parent_names=[n for _, n in parents],
            execution_status="successful")

    return QelPlyxPipelineInfoModel(
        identifier="k",
        components={"a": component("a", "Load", []), "b": component("b", "Use", [("a", "Load")])},
        parameters=[QelPlyxPipelineParameterModel(name=n, type="str", value=f"value {i}")
                    for i, n in enumerate(NAMES)])


async def test_every_parameter_name_exports_and_reaches_the_cells_under_its_own_name(
        jp_fetch, dag_cabinet, kfp_interpreter, tmp_path):
    from qel_plyx.converter.components import convert_intotarvel_component
    from qel_plyx.converter.pipeline.intoflow import pipeline_program, pipeline_request
    from qel_plyx.converter.utils import kfp_argument_names

    dag_cabinet["k"] = named_pipeline()
    exported = kfp_argument_names(NAMES)
    assert exported[:3] == NAMES[:3] and exported[4:8] == NAMES[4:8]
    replies = [await export(jp_fetch, "tarvel") for _ in range(2)]
    assert replies[0] == replies[1]  # byte for byte: no compilation time
    status, reply = replies[0]
    assert (status, reply["pipeline_type"]) == (200, "yaml"), reply
    assert "compilation_time" not in reply["pipeline_contents"]
    workflow = yaml.safe_load(reply["pipeline_contents"])
    assert [p["name"] for p in workflow["spec"]["arguments"]["parameters"]] == exported
    status, reply = await export(jp_fetch, "script", cell_id='["a", "b"]')
    assert status == 200
    script = {}
    exec(compile(reply["pipeline_contents"], "script.py", "exec"), script)
    assert {n: script[n] for n in NAMES} == {n: f"value {i}" for i, n in enumerate(NAMES)}

    # the pipeline, as the worker compiles it and as its program text, run locally
    copy = dag_cabinet["k"].copy(deep=True)
    for c in copy.components.values():
        c.kfp_component = convert_intotarvel_component(component=c, parameters=copy.parameters)
    (tmp_path / "request.json").write_text(json.dumps(pipeline_request(copy)))
    (tmp_path / "program.py").write_text(pipeline_program(copy))
    arguments = {e: f"value {i}" for i, e in enumerate(exported)}
    run_in_kfp(kfp_interpreter, (
        "import json, runpy, sys, kfp\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import _kfpchild\n"
        "folder = sys.argv[2]\n"
        "request = json.load(open(folder + '/request.json'))\n"
        "program = runpy.run_path(folder + '/program.py', run_name='pipeline_program')\n"
        "for label, function in [('worker', _kfpchild.pipeline_function(request)),\n"
        "                        ('program', program['pipeline'])]:\n"
        "    kfp.run_pipeline_func_locally(function, json.loads(sys.argv[3]),\n"
        "        pipeline_root=folder + '/' + label,\n"
        "        execution_mode=kfp.LocalClient.ExecutionMode('local'))\n"),
        CONVERTER, str(tmp_path), json.dumps(arguments))
    for label in ("worker", "program"):
        for task in ("load", "use"):
            [data] = glob.glob(str(tmp_path / label / "*" / task / "outputs" / "scope" / "data"))
            with open(data, "rb") as f:
                scope = pickle.load(f)
            assert {n: scope[n] for n in NAMES} == {
                n: ("value", f"value {i}") for i, n in enumerate(NAMES)}, (label, task)
            # the program's own names are nowhere in the cell's namespace
            visible = [n for n in NAMES if n[:1] != "_"] + (["seen"] if task == "use" else [])
            assert scope["seen"] == ("value", sorted(visible)), (label, task)


PROGRAM = '''
import sys as _qel_sys
from kfp.components import InputPath, OutputPath
from kfp.components import create_component_from_func as _qel_create_component_from_func
RUN


def step(alpha: float, load_scope_path: InputPath("S"), scope_path: OutputPath("S")):
    RUN


component_op = _qel_create_component_from_func(
    step, base_image="python:3.11", packages_to_install=["six"], annotations={"a": "b"})
if __name__ == "__main__":
    RUN
'''


@pytest.mark.parametrize("change, refused", [
    (lambda p: p, None),
    (lambda p: p.replace("def step", "@(RUN).pipeline()\ndef step"), "plain typed arguments"),
    (lambda p: p.replace('OutputPath("S")', 'OutputPath("S") = RUN'), "plain typed arguments"),
    (lambda p: p.replace("alpha: float", "alpha: RUN.attr"), "'alpha' has no value or path type"),
    (lambda p: p.replace('InputPath("S")', "InputPath(RUN)"), "no value or path type"),
    (lambda p: p.replace("scope_path: OutputPath", "*scope_path: OutputPath"), "plain typed"),
    (lambda p: p.replace('base_image="python:3.11"', "base_image=RUN"), "'base_image' is not"),
    (lambda p: p.replace("annotations=", "x=1, annotations="), "'x' is not"),
    (lambda p: p + "\ndef other():\n    RUN\n", "one function"),
    (lambda p: p.replace("component_op =", "component_op = ()\nc2 ="), None),
    (lambda p: p.replace("component_op = _qel_create_component_from_func(\n    step,",
                         "component_op = print(\n    RUN,"), "makes its component once"),
])
def test_a_component_program_is_read_not_run(change, refused, kfp_interpreter, tmp_path,
                                               monkeypatch):
    from qel_plyx.converter.kfpworker import KfpProgramRefused
    from qel_plyx.converter.utils import kfp_python_to_yaml

    marker = tmp_path / "ran"
    program = change(PROGRAM).replace("RUN", f"open({str(marker)!r}, 'w')")
    if refused:
        with pytest.raises(KfpProgramRefused, match=refused):
            kfp_python_to_yaml(code=program)
    else:
        spec = yaml.safe_load(kfp_python_to_yaml(code=program))
        assert [i["name"] for i in spec["inputs"]] == ["alpha", "load_scope"]
        assert [o["name"] for o in spec["outputs"]] == ["scope"]
        assert spec["metadata"]["annotations"] == {"a": "b"}
        command = "\n".join(spec["implementation"]["container"]["command"])
        assert str(marker) in command and "six" in command  # the body, as text only
    assert not marker.exists()
