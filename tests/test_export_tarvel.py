"""Kubeflow components and Tarvel pipelines, made with the real Kubeflow
Pipelines v1 SDK from a throwaway environment; a pipeline that a real kernel
ran is exported through the route, and its pipeline program runs with the
SDK's local client to the values the kernel computed."""

import base64
import glob
import json
import pickle
import sys

import pytest
import yaml

from qel_plyx.converter.components.intoflow import convert_intoflow_component
from qel_plyx.server.handlers.pipeline_export.tarvelout import QelTarvelPipelineOutfeed
from qel_plyx_core.common.utils import get_python_version
from qel_plyx_core.misc.models import (
    QelPlyxComponentMetadataModel,
    QelPlyxDagComponentInfoModel,
    QelPlyxPipelineInfoModel,
    QelPlyxPipelineParameterModel,
)

from export_kit import KERNEL_PARAMETERS, KERNEL_VALUES, export, run_pipeline_in_kernel
from kfp_env import kfp_fixture, run_in_kfp
from test_road_end_to_end import browser_options, execute, kernel_client  # noqa: F401

kfp_interpreter = kfp_fixture()
# The first test here may make the kfp environment (a pip install) for all.
pytestmark = pytest.mark.timeout(900)


def component(cid, name, code="x = 1\n", parents=(), status="successful", **metadata):
    c = QelPlyxDagComponentInfoModel(
        identifier=cid, name=name, code=code, parent_ids=[p for p, _ in parents],
        parent_names=[n for _, n in parents], execution_status=status,
        metadata=QelPlyxComponentMetadataModel(**metadata))
    c.inputs, c.outputs = ["data"], ["x"]
    return c


def registry_entry(*components, parameters=None):
    return QelPlyxPipelineInfoModel(identifier="k", parameters=parameters,
                                    components={c.identifier: c for c in components})


ALPHA = QelPlyxPipelineParameterModel(name="alpha", type="float", value=0.5)
LOAD_KFP = """
import json, sys
from kfp.components import load_component_from_text
op = load_component_from_text(open(sys.argv[1]).read())
spec = op.component_spec
print(json.dumps({"name": spec.name, "inputs": [i.name for i in spec.inputs or []],
                  "outputs": [o.name for o in spec.outputs or []],
                  "image": spec.implementation.container.image,
                  "annotations": spec.metadata.annotations}))
"""


def test_component_becomes_annotated_kubeflow_component(kfp_interpreter, tmp_path):
    c = component("c-2", "Train model \u00e9", code="import os,sys\nmodel=len( data )\n",
                  parents=[("c-1", "Load data")], componentType="CodeCell", headerColor="#fff",
                  comments=[{"message": "why \u00e9", "writer": "ann"}])
    encoded = convert_intoflow_component(c, [ALPHA], ["six"], None)
    text = base64.b64decode(encoded).decode()
    (tmp_path / "c.yaml").write_text(text)
    spec = json.loads(run_in_kfp(kfp_interpreter, LOAD_KFP, str(tmp_path / "c.yaml")))
    assert spec["name"] == "Train model"  # from the converted name, train_model
    assert spec["inputs"] == ["alpha", "load_data_scope"] and spec["outputs"] == ["scope"]
    assert spec["image"] == f"python:{get_python_version()}"
    assert "pip install" in text and "six" in text
    annotation = json.loads(spec["annotations"]["qel_plyx"])
    assert annotation["version"] == "0.1.0"
    own = annotation["component"]
    assert list(own) == ["identifier", "name", "cell_code", "type", "headercolor", "comments"]
    assert (own["identifier"], own["name"], own["type"], own["headercolor"]) == (
        "c-2", "Train model \u00e9", "CodeCell", "#fff")
    assert base64.b64decode(own["cell_code"]).decode() == c.code  # as written, unformatted
    assert json.loads(base64.b64decode(own["comments"])) == [{"message": "why \u00e9", "writer": "ann"}]
    assert "model = len(data)" in text  # the program carries the formatted code

    plain = base64.b64decode(convert_intoflow_component(
        component=component("c-1", "Load data"), parameters=[], docker_image="img:1")).decode()
    (tmp_path / "plain.yaml").write_text(plain)
    spec = json.loads(run_in_kfp(kfp_interpreter, LOAD_KFP, str(tmp_path / "plain.yaml")))
    assert spec["image"] == "img:1" and spec["inputs"] == []
    assert json.loads(spec["annotations"]["qel_plyx"])["component"]["comments"] == "W10="


@pytest.mark.parametrize("args", [
    (component("a", "A"), ()), (component("a", "A"), None),
    (component("a", "A"), [], ("x",)), (component("a", "A"), [], None, 3),
])
def test_component_converter_refuses_argument_types(args):
    with pytest.raises(TypeError):
        convert_intoflow_component(*args)


async def test_hook_errors_before_any_conversion(jp_fetch, dag_cabinet):
    dag_cabinet["k"] = registry_entry()
    assert await export(jp_fetch, "tarvel") == (400, {
        "pipeline_contents": "There are no components in this pipeline.",
        "pipeline_type": "error"})
    assert await export(jp_fetch, "tarvel", kernel_id="ghost") == (
        400, {"message": "Cannot get dag data in ghost."})
    with pytest.raises(TypeError, match="ipynb_name"):
        QelTarvelPipelineOutfeed._get_pipeline(None, "k", "[]", None)


async def test_without_the_sdk_the_error_names_the_setting(jp_fetch, dag_cabinet, monkeypatch):
    monkeypatch.setenv("QEL_PLYX_KFP_PYTHON", sys.executable)  # no kfp there
    dag_cabinet["k"] = registry_entry(component("a", "A"))
    status, reply = await export(jp_fetch, "tarvel")
    assert (status, reply["pipeline_type"]) == (400, "error")
    for name in ("QelPlyxKfpConfiguration.interpreter", "QEL_PLYX_KFP_PYTHON", sys.executable):
        assert name in reply["pipeline_contents"]


async def test_first_unsuccessful_component_is_named(jp_fetch, dag_cabinet, kfp_interpreter):
    bad = component("c", "C", status="failed")
    bad.name = 7  # never looked at: B ends the export first
    dag_cabinet["k"] = registry_entry(component("a", "A"), component("b", "B", status="invalid"),
                                      bad, parameters=[ALPHA])
    before = dag_cabinet["k"].json()
    assert await export(jp_fetch, "tarvel") == (400, {
        "pipeline_contents": "B(b) execution was not successful.", "pipeline_type": "error"})
    assert dag_cabinet["k"].json() == before


@pytest.mark.parametrize("ipynb_name, cell_id, working_dir", [
    ("nb.ipynb", "not json", ""),
    ("sub/dir/nb.ipynb", '["a"]', "sub/dir"),
])
async def test_tarvel_yaml_of_a_pipeline_without_parameters(jp_fetch, dag_cabinet, kfp_interpreter,
                                                             ipynb_name, cell_id, working_dir):
    dag_cabinet["k"] = registry_entry(
        component("a", "Load"), component("b", "Use it", parents=[("a", "Load")]))
    dag_cabinet["k"].python_requirements = ["numpy"]
    before = dag_cabinet["k"].json()
    status, reply = await export(jp_fetch, "tarvel", cell_id=cell_id, ipynb_name=ipynb_name)
    assert (status, reply["pipeline_type"]) == (200, "yaml"), reply
    doc = yaml.safe_load(reply["pipeline_contents"])
    assert (doc["apiVersion"], doc["kind"]) == ("argoproj.io/v1alpha1", "Workflow")
    assert doc["metadata"]["annotations"]["python_packages"] == '["numpy"]'
    containers = [t for t in doc["spec"]["templates"] if "container" in t]
    assert sorted(t["name"] for t in containers) == ["load", "use-it"]
    assert {t["container"]["workingDir"] for t in containers} == {working_dir}
    assert dag_cabinet["k"].json() == before


async def test_kernel_pipeline_exports_and_runs_locally_to_the_kernels_values(
        jp_fetch, kernel_client, running_kernel_id, browser_options, dag_cabinet,
        kfp_interpreter, tmp_path):
    kid = running_kernel_id
    kernel_values = await run_pipeline_in_kernel(execute, kernel_client, browser_options,
                                                 dag_cabinet, kid)
    status, reply = await export(jp_fetch, "tarvel", kernel_id=kid, ipynb_name="work/nb.ipynb")
    assert (status, reply["pipeline_type"]) == (200, "yaml"), reply
    doc = yaml.safe_load(reply["pipeline_contents"])
    components = dag_cabinet[kid].components
    containers = {t["name"]: t for t in doc["spec"]["templates"] if "container" in t}
    assert sorted(containers) == ["load-data", "scale", "total"]
    for name, t in containers.items():
        own = json.loads(t["metadata"]["annotations"]["qel_plyx"])["component"]
        assert base64.b64decode(own["cell_code"]).decode() == components[own["identifier"]].code
        assert t["container"]["workingDir"] == "work"
    [dag] = [t for t in doc["spec"]["templates"] if "dag" in t]
    deps = {task["name"]: sorted(task.get("dependencies", [])) for task in dag["dag"]["tasks"]}
    assert deps == {"load-data": [], "scale": ["load-data"], "total": ["load-data", "scale"]}
    assert doc["metadata"]["annotations"]["python_packages"] == "[]"

    # the pipeline program of the same pipeline, run by the SDK's local client
    from qel_plyx.converter.components import convert_intotarvel_component
    from qel_plyx.converter.pipeline.intoflow import pipeline_program

    copy = dag_cabinet[kid].copy(deep=True)
    for c in copy.components.values():
        c.kfp_component = convert_intotarvel_component(component=c, parameters=copy.parameters)
    program = tmp_path / "pipeline.py"
    program.write_text(pipeline_program(copy))
    root = tmp_path / "root"
    arguments = {p["name"]: str(p["value"]) for p in KERNEL_PARAMETERS}
    run_in_kfp(kfp_interpreter, (
        "import json, runpy, sys, kfp\n"
        "ns = runpy.run_path(sys.argv[1], run_name='pipeline_program')\n"
        "kfp.run_pipeline_func_locally(ns['pipeline'], json.loads(sys.argv[3]), pipeline_root=sys.argv[2],"
        " execution_mode=kfp.LocalClient.ExecutionMode('local'))\n"),
        str(program), str(root), json.dumps(arguments))
    [scope_file] = glob.glob(str(root / "*" / "total" / "outputs" / "scope" / "data"))
    with open(scope_file, "rb") as f:
        scope = pickle.load(f)
    assert {k: scope[k][1] for k in KERNEL_VALUES} == kernel_values
    assert scope["math"] == ("module", "math")
    # and the same program compiles on its own, as its entry point says
    compiled = tmp_path / "compiled.yaml"
    run_in_kfp(kfp_interpreter, "import runpy, sys; out = sys.argv[2]; sys.argv = [sys.argv[1], out]; "
               "runpy.run_path(sys.argv[0], run_name='__main__')", str(program), str(compiled))
    assert yaml.safe_load(compiled.read_text())["kind"] == "Workflow"



def test_pipeline_data_of_a_5000_component_chain_wires_each_parent():
    from qel_plyx.converter.pipeline.intoflow import pipeline_request

    size = 5000
    chain = [component(f"c{i}", f"C{i}", parents=[(f"c{i - 1}", f"C{i - 1}")] if i else [])
             for i in range(size)]
    for c in chain:  # a component YAML as the SDK writes it: parameters, then parents' scopes
        scopes = "".join(f"- {{name: {p.lower()}_scope}}\n" for p in c.parent_names)
        c.kfp_component = f"name: {c.name}\ninputs:\n- {{name: alpha, type: Float}}\n{scopes}"
    request = pipeline_request(registry_entry(*reversed(chain), parameters=[ALPHA]))
    assert request["parameters"] == [{"name": "alpha", "type": "float", "default": 0.5}]
    steps = request["components"]
    assert [s["yaml"].split("\n")[0] for s in steps] == [f"name: C{i}" for i in range(size)]
    assert steps[0]["arguments"] == [["alpha", ["parameter", "alpha"]]]
    assert steps[-1]["arguments"] == [["alpha", ["parameter", "alpha"]],
                                      [f"c{size - 2}_scope", ["task", size - 2, "scope"]]]


def test_pipeline_data_refuses_unknown_parents_and_cycles():
    from qel_plyx.converter.pipeline.intoflow import pipeline_request

    a, b = component("a", "A", parents=[("b", "B")]), component("b", "B", parents=[("a", "A")])
    with pytest.raises(ValueError, match="cycle"):
        pipeline_request(registry_entry(a, b))
    with pytest.raises(ValueError, match="unknown parent ghost"):
        pipeline_request(registry_entry(component("a", "A", parents=[("ghost", "G")])))
