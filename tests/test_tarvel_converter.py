"""Tarvel conversion: resource parameters, the additions to Kubeflow YAML,
and the resource description model."""

import pytest
import yaml
from pydantic.v1 import ValidationError

from qel_plyx.converter.misc.models import QelTarvelParameterMetadataModel
from qel_plyx.converter.pipeline import intotarvel
from qel_plyx.converter.pipeline.intotarvel import (
    _postprocess,
    convert_intotarvel_parameters,
    convert_intotarvel_pipeline,
)
from qel_plyx_core.misc.models import QelPlyxGraphpushModel, QelPlyxPipelineParameterModel

DATASET = "{'resource_type': 'tarvel_dataset', 'resource_id': None, 'resource_name': None}"


def param(name, type_="str", value="v", metadata=None):
    return QelPlyxPipelineParameterModel(name=name, type=type_, value=value, metadata=metadata)


@pytest.mark.parametrize("given, value", [
    (param("TARVEL_DATA_PATH_TRAIN", value="data/train.csv"),
     "{'type': 'String', 'value': 'data/train.csv', 'metadata': " + DATASET + "}"),
    (param("TARVEL_DATA_PATH", "Bool", True), "{'type': 'Boolean', 'value': True, 'metadata': " + DATASET + "}"),
    (param("net", "int", "10", {"resource_type": "tarvelschema", "resource_id": 7,
                                "resource_name": "net", "extra": 1}),
     "{'type': 'Integer', 'value': '10', 'metadata': {'resource_type': 'tarvelschema', "
     "'resource_id': 7, 'resource_name': 'net'}}"),
    (param("TARVEL_DATA_PATH_X", "dict", "it's"), "{'type': 'String', 'value': \"it's\", 'metadata': " + DATASET + "}"),
    (param("TARVEL_DATA_PATH_N", "FLOAT", None), "{'type': 'Float', 'value': None, 'metadata': " + DATASET + "}"),
    (param("TARVEL_DATA_PATH_L", "Integer", "\u00e9\n"), "{'type': 'String', 'value': '\u00e9\\n', 'metadata': " + DATASET + "}"),
])
def test_resource_parameters_become_literal_envelopes(given, value):
    [converted] = convert_intotarvel_parameters(parameters=[given])
    assert (converted.name, converted.type, converted.value, converted.metadata) == (
        given.name, "dict", value, None)


def test_other_parameters_are_kept_as_the_very_objects():
    keep = [param("tarvel_data_path_train"), param("alpha", "float", 0.5)]
    assert all(a is b for a, b in zip(convert_intotarvel_parameters(keep), keep))
    assert convert_intotarvel_parameters([]) == []


@pytest.mark.parametrize("parameters, error", [
    (None, TypeError), ((), TypeError), ([param("a", metadata={})], ValidationError),
    ([param("a", metadata={"resource_type": "Tarvel_Dataset"})], ValidationError),
    ([param("a", metadata={"resource_type": "tarvelschema", "resource_id": "x7"})], ValidationError),
    ([object()], AttributeError),
])
def test_refused_parameters(parameters, error):
    with pytest.raises(error):
        convert_intotarvel_parameters(parameters)


def test_resource_description_model():
    m = QelTarvelParameterMetadataModel(resource_type="tarvelschema", resource_id="12", x=1)
    assert m.dict() == {"resource_type": "tarvelschema", "resource_id": 12, "resource_name": None}
    assert QelTarvelParameterMetadataModel(resource_type="tarvel_dataset", resource_id=True).resource_id == 1
    assert QelTarvelParameterMetadataModel.__doc__ == "Metadata of QelTarvelResourceParameter."
    with pytest.raises(ValidationError):
        QelTarvelParameterMetadataModel(resource_type=None)


WORKFLOW = """spec:
  templates:
  - name: main
    dag: {tasks: []}
  - name: a
    container: {image: x, workingDir: /old}
  - name: b
    container: {image: "\u00e9"}
metadata:
  annotations: {python_packages: old, keep: me}
apiVersion: argoproj.io/v1alpha1
kind: Workflow
"""


@pytest.mark.parametrize("kwargs, packages, working_dir", [
    ({}, "[]", "/home/jovyan"),
    ({"python_packages": ["numpy==1.26", "caf\u00e9"], "working_dir": ""},
     '["numpy==1.26", "caf\\u00e9"]', ""),
    ({"working_dir": "sub/dir"}, "[]", "sub/dir"),
])
def test_additions(kwargs, packages, working_dir):
    text = _postprocess(WORKFLOW, **kwargs)
    assert text.startswith("apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nmetadata:\n")
    assert text.endswith("\n") and text.isascii()
    doc = yaml.safe_load(text)
    assert doc["metadata"]["annotations"] == {"python_packages": packages, "keep": "me"}
    templates = doc["spec"]["templates"]
    assert "workingDir" not in templates[0] and "container" not in templates[0]
    assert [t["container"]["workingDir"] for t in templates[1:]] == [working_dir] * 2
    assert templates[2]["container"]["image"] == "\u00e9"


def test_a_document_without_metadata_gains_the_annotation():
    doc = yaml.safe_load(_postprocess("spec: {templates: []}"))
    assert doc == {"metadata": {"annotations": {"python_packages": "[]"}}, "spec": {"templates": []}}


@pytest.mark.parametrize("args, error", [
    (("",), TypeError), (("- a\n- b",), TypeError), (("kind: x",), KeyError),
    (("spec: {}",), KeyError), (("metadata: null\nspec: {templates: []}",), TypeError),
    (("spec: {templates: [{container: null}]}",), TypeError),
    ((None,), TypeError), (("spec: {templates: []}", ("a",)), TypeError),
    (("spec: {templates: []}", None, 3), TypeError), (("a: [",), yaml.YAMLError),
])
def test_postprocess_refuses(args, error):
    with pytest.raises(error):
        _postprocess(*args)


def test_python_tags_build_nothing():
    """The YAML holds names and code that came from a kernel: a tag that
    would build a Python object or run a function is refused."""
    assert intotarvel.YamlLoader in (yaml.SafeLoader, getattr(yaml, "CSafeLoader", None))
    for tag in ("!!python/object/apply:os.system ['true']", "!!python/name:os.system"):
        with pytest.raises(yaml.constructor.ConstructorError):
            _postprocess(f"spec: {{templates: []}}\nx: {tag}\n")


def test_pipeline_conversion_refuses_argument_types_first():
    dag = QelPlyxGraphpushModel(identifier="k")
    with pytest.raises(TypeError, match="working_dir"):
        convert_intotarvel_pipeline(dag, b"w")
    dag.python_requirements = ("pandas",)
    with pytest.raises(TypeError, match="python_requirements"):
        convert_intotarvel_pipeline(dag=dag)
