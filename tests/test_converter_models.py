"""The converters' data models: defaults, coercions, refusals and key order,
one table per model module."""

import json

import pytest

from qel_plyx.converter.misc.models import (
    JupyterCellMetadataCanvasModel,
    JupyterCellModel,
    JupyterNotebookMetadataCanvasModel,
    JupyterNotebookModel,
    KfpParameterModel,
    KfpPipelineModel,
    KfpTaskModel,
    KfpTemplateModel,
    QelPlyxAnnotationComponentModel,
    QelPlyxAnnotationModel,
    QelPlyxComponentModel,
    QelPlyxParameterModel,
)

try:
    from pydantic.v1 import ValidationError
except ImportError:  # pragma: no cover
    from pydantic import ValidationError

PARAM_MAP = {"name": "a", "type": "int", "value": "1", "metadata": None}


def bad_fields(err):
    return sorted(tuple(e["loc"]) for e in err.value.errors())


def check(model, values, expected):
    """`expected` is the whole `dict()` of the record, or the list of failing
    locations when the values must be refused."""
    if isinstance(expected, list):
        with pytest.raises(ValidationError) as err:
            model(**values)
        assert bad_fields(err) == sorted(expected)
    else:
        record = model(**values)
        assert list(record.dict().items()) == list(expected.items())


NATIVE_CASES = [
    # parameter
    (QelPlyxParameterModel, {"name": "a", "type": "str", "value": "'x'"},
     {"name": "a", "type": "str", "value": "'x'", "metadata": None}),
    (QelPlyxParameterModel, {"name": "a", "type": "int", "value": 5, "metadata": {"k": [1]}},
     {"name": "a", "type": "int", "value": "5", "metadata": {"k": [1]}}),
    (QelPlyxParameterModel, {"name": "a", "type": "bool", "value": True, "extra": 1},
     {"name": "a", "type": "bool", "value": "True", "metadata": None}),
    (QelPlyxParameterModel, {"name": "a", "type": "str"}, [("value",)]),
    (QelPlyxParameterModel, {"name": None, "type": "str", "value": [1], "metadata": "x"},
     [("name",), ("value",), ("metadata",)]),
    # component
    (QelPlyxComponentModel, {"component_id": "c1", "component_name": "load"},
     {"component_id": "c1", "component_name": "load", "component_type": "CodeCell",
      "cell_code": "", "headercolor": "transparent", "comments": [], "parents_name": [],
      "dependencies": None}),
    (QelPlyxComponentModel, {"component_id": "", "component_name": "Parameters",
                             "component_type": "PipelineParameters", "cell_code": [PARAM_MAP]},
     {"component_id": "", "component_name": "Parameters", "component_type": "PipelineParameters",
      "cell_code": [PARAM_MAP], "headercolor": "transparent", "comments": [], "parents_name": [],
      "dependencies": None}),
    (QelPlyxComponentModel, {"component_id": 7, "component_name": "n", "cell_code": 3.5,
                             "comments": [{"message": "hi", "writer": 1}],
                             "parents_name": ("a", 2), "dependencies": ["x"]},
     {"component_id": "7", "component_name": "n", "component_type": "CodeCell",
      "cell_code": "3.5", "headercolor": "transparent",
      "comments": [{"message": "hi", "writer": "1"}], "parents_name": ["a", "2"],
      "dependencies": ["x"]}),
    # a list of texts fits neither member of the code's union; null is refused
    (QelPlyxComponentModel, {"component_id": "c", "component_name": "n", "cell_code": ["a"]},
     [("cell_code",), ("cell_code", 0)]),
    (QelPlyxComponentModel, {"component_id": "c", "component_name": "n", "cell_code": None},
     [("cell_code",)]),
    (QelPlyxComponentModel, {"component_id": "c", "component_name": "n",
                             "comments": [{"message": ["x"]}], "parents_name": "a",
                             "headercolor": None},
     [("comments", 0, "message"), ("headercolor",), ("parents_name",)]),
    (QelPlyxComponentModel, {"component_name": "n"}, [("component_id",)]),
    # annotation component and annotation
    (QelPlyxAnnotationComponentModel, {"identifier": "c", "name": "n"},
     {"identifier": "c", "name": "n", "cell_code": "", "type": "CodeCell",
      "headercolor": "transparent", "comments": "W10="}),
    (QelPlyxAnnotationComponentModel, {"identifier": "c"}, [("name",)]),
    (QelPlyxAnnotationModel, {"version": "0.1", "component": {"identifier": "c", "name": "n"}},
     {"version": "0.1", "component": {"identifier": "c", "name": "n", "cell_code": "",
                                       "type": "CodeCell", "headercolor": "transparent",
                                       "comments": "W10="}}),
    (QelPlyxAnnotationModel, {"version": "0.1", "component": {"name": "n"}},
     [("component", "identifier")]),
    (QelPlyxAnnotationModel, {"component": "x"}, [("component",), ("version",)]),
]


@pytest.mark.parametrize("model, values, expected", NATIVE_CASES)
def test_native_records(model, values, expected):
    check(model, values, expected)


def test_native_defaults_are_fresh_and_assignment_is_not_validated():
    one = QelPlyxComponentModel(component_id="a", component_name="a")
    two = QelPlyxComponentModel(component_id="b", component_name="b")
    one.comments.append(1)
    one.parents_name.append("x")
    assert two.comments == [] and two.parents_name == []
    # The pipeline converter assigns these after conversion.
    two.dependencies = ("t",)
    assert two.dependencies == ("t",)


def test_annotation_wire_form_is_the_json_of_its_map():
    annotation = QelPlyxAnnotationModel(
        version="1", component=QelPlyxAnnotationComponentModel(identifier="c", name="n"))
    assert json.dumps(annotation.dict()) == (
        '{"version": "1", "component": {"identifier": "c", "name": "n", "cell_code": "", '
        '"type": "CodeCell", "headercolor": "transparent", "comments": "W10="}}'
    )


# A small valid workflow; cases change one part of it.
def workflow(**spec_changes):
    spec = {
        "arguments": {"parameters": [{"name": "a", "value": "1"}]},
        "entrypoint": "main",
        "templates": [
            {"name": "main", "dag": {"tasks": [{"name": "t", "template": "step"}]}},
            {"name": "step", "container": {"command": ["python3"], "image": "python:3.9"}},
        ],
    }
    spec.update(spec_changes)
    return {"spec": spec}


EMPTY_TEMPLATE_METADATA = {"annotations": {}, "labels": {}}
STEP_TEMPLATE = {
    "name": "step",
    "container": {"args": None, "command": ["python3"], "env": None, "image": "python:3.9"},
    "dag": None, "inputs": None, "outputs": None, "metadata": EMPTY_TEMPLATE_METADATA,
}

FLOW_CASES = [
    # defaults of the document, a task without dependencies holds none
    (KfpPipelineModel, workflow(),
     {"apiVersion": "argoproj.io/v1alpha1", "kind": "Workflow",
      "metadata": {"annotations": {}, "labels": {}, "generateName": "pipeline"},
      "spec": {"arguments": {"parameters": [{"name": "a", "value": "1"}]}, "entrypoint": "main",
               "serviceAccountName": "pipeline-runner",
               "templates": [
                   {"name": "main", "container": None,
                    "dag": {"tasks": [{"name": "t", "template": "step", "arguments": None,
                                       "dependencies": None}]},
                    "inputs": None, "outputs": None, "metadata": EMPTY_TEMPLATE_METADATA},
                   STEP_TEMPLATE]}}),
    # other api version and kind are kept; undeclared keys vanish
    (KfpPipelineModel, {**workflow(arguments={}, templates=[]), "apiVersion": "v9", "kind": "K",
                        "status": {"phase": "x"}},
     {"apiVersion": "v9", "kind": "K",
      "metadata": {"annotations": {}, "labels": {}, "generateName": "pipeline"},
      "spec": {"arguments": {"parameters": []}, "entrypoint": "main",
               "serviceAccountName": "pipeline-runner", "templates": []}}),
    (KfpPipelineModel, {}, [("spec",)]),
    (KfpPipelineModel, {"spec": {}}, [("spec", "entrypoint"), ("spec", "templates")]),
    # what Workflows leave out: run arguments (no parameters), a container's
    # command (the image's entrypoint runs), a group's artifact path
    (KfpPipelineModel, {"spec": {"entrypoint": "main", "templates": [
        {"name": "c", "container": {"image": "i", "args": ["--x"]},
         "inputs": {"artifacts": [{"name": "a"}]}}]}},
     {"apiVersion": "argoproj.io/v1alpha1", "kind": "Workflow",
      "metadata": {"annotations": {}, "labels": {}, "generateName": "pipeline"},
      "spec": {"arguments": {"parameters": []}, "entrypoint": "main",
               "serviceAccountName": "pipeline-runner",
               "templates": [{"name": "c", "container": {"args": ["--x"], "command": None, "env": None, "image": "i"},
                              "dag": None, "inputs": {"artifacts": [{"name": "a", "path": None}], "parameters": None},
                              "outputs": None, "metadata": EMPTY_TEMPLATE_METADATA}]}}),
    (KfpPipelineModel, workflow(templates=[{"container": {}}, {"name": "d", "dag": {}},
                                           {"name": "t", "dag": {"tasks": [{}]}}]),
     [("spec", "templates", 0, "container", "image"),
      ("spec", "templates", 0, "name"), ("spec", "templates", 1, "dag", "tasks"),
      ("spec", "templates", 2, "dag", "tasks", 0, "name"),
      ("spec", "templates", 2, "dag", "tasks", 0, "template")]),
    # annotation values: a number becomes text, a list is refused
    (KfpPipelineModel, {**workflow(), "metadata": {"annotations": {"a": [1]}}},
     [("metadata", "annotations", "a")]),
    # run arguments: no value gives "None", numbers and booleans their text, null is refused
    (KfpParameterModel, {"name": "p"}, {"name": "p", "value": "None"}),
    (KfpParameterModel, {"name": "p", "value": 3}, {"name": "p", "value": "3"}),
    (KfpParameterModel, {"name": "p", "value": True}, {"name": "p", "value": "True"}),
    (KfpParameterModel, {"name": "p", "value": None}, [("value",)]),
    (KfpTaskModel, {"name": "t", "template": "s", "dependencies": ["a"],
                    "arguments": {"parameters": [{"name": "x", "value": 0.5}],
                                  "artifacts": [{"name": "o", "from": "{{x}}"}]}, "when": "1 == 1"},
     {"name": "t", "template": "s",
      "arguments": {"artifacts": [{"name": "o", "from": "{{x}}"}],
                    "parameters": [{"name": "x", "value": "0.5"}]},
      "dependencies": ["a"]}),
    (KfpTemplateModel, {"name": "s", "metadata": {"annotations": {"n": 1}, "labels": {"l": "x"}},
                        "outputs": {"artifacts": [{"name": "o", "path": "/o"}],
                                    "parameters": [{"name": "p"}]},
                        "inputs": {"parameters": [{"name": "i", "value": "v"}]}},
     {"name": "s", "container": None, "dag": None,
      "inputs": {"artifacts": None, "parameters": [{"name": "i"}]},
      "outputs": {"artifacts": [{"name": "o", "path": "/o"}]},
      "metadata": {"annotations": {"n": "1"}, "labels": {"l": "x"}}}),
]


@pytest.mark.parametrize("model, values, expected", FLOW_CASES)
def test_kubeflow_records(model, values, expected):
    check(model, values, expected)


def test_kubeflow_template_metadata_is_fresh_per_template():
    one, two = KfpTemplateModel(name="a"), KfpTemplateModel(name="b")
    one.metadata.annotations["k"] = "v"
    assert two.metadata.annotations == {}


CELL_CANVAS_DEFAULTS = {
    "id": "c", "meta_id": "", "name": "n", "isComponent": True, "componentType": "CodeCell",
    "headerColor": "transparent", "comments": [], "copiedOriginId": None, "dependencies": None,
    "parents": [],
}
PALETTE = ["inherit"] * 10

NOTEBOOK_CASES = [
    (JupyterCellModel, {"id": "c", "metadata": {"canvas": {"id": "c", "name": "n"}}},
     {"id": "c", "cell_type": "code", "source": [], "execution_count": None, "outputs": [],
      "metadata": {"tags": None, "canvas": CELL_CANVAS_DEFAULTS}}),
    # source: one text stays one text, numbers in a list become texts, a number its text
    (JupyterCellModel, {"id": "c", "source": "a\nb", "metadata": {"canvas": {"id": "c", "name": "n"}}},
     {"id": "c", "cell_type": "code", "source": "a\nb", "execution_count": None, "outputs": [],
      "metadata": {"tags": None, "canvas": CELL_CANVAS_DEFAULTS}}),
    (JupyterCellModel, {"id": 1, "source": [1, 2.5], "execution_count": "3", "outputs": [{"x": 1}],
                        "metadata": {"tags": ["t", 1], "canvas": {
                            "id": "c", "name": "n", "isComponent": 0, "parents": [{"id": 5}],
                            "comments": [{"message": "m", "writer": "w"}]}}},
     {"id": "1", "cell_type": "code", "source": ["1", "2.5"], "execution_count": 3,
      "outputs": [{"x": 1}],
      "metadata": {"tags": ["t", 1], "canvas": {
          **CELL_CANVAS_DEFAULTS, "isComponent": False, "parents": [{"id": "5"}],
          "comments": [{"message": "m", "writer": "w"}]}}}),
    (JupyterCellModel, {"id": "c", "source": 7, "metadata": {"canvas": {"id": "c", "name": "n"}}},
     {"id": "c", "cell_type": "code", "source": "7", "execution_count": None, "outputs": [],
      "metadata": {"tags": None, "canvas": CELL_CANVAS_DEFAULTS}}),
    (JupyterCellModel, {"id": "c", "metadata": {}}, [("metadata", "canvas")]),
    (JupyterCellModel, {"id": "c", "metadata": {"canvas": {"id": "c", "name": "n", "parents": ["p"],
                                                           "isComponent": None}}},
     [("metadata", "canvas", "isComponent"), ("metadata", "canvas", "parents", 0)]),
    (JupyterNotebookMetadataCanvasModel, {"parameters": []},
     {"colorPalette": PALETTE, "parameters": [], "version": "1.0"}),
    (JupyterNotebookMetadataCanvasModel, {"parameters": [{"name": "a", "type": "int", "value": 1}]},
     {"colorPalette": PALETTE,
      "parameters": [{"name": "a", "type": "int", "value": "1", "metadata": None}], "version": "1.0"}),
    (JupyterNotebookMetadataCanvasModel, {"parameters": [{"name": "a"}]},
     [("parameters", 0, "type"), ("parameters", 0, "value")]),
    (JupyterNotebookModel, {"cells": [], "metadata": {"canvas": {"parameters": []}}},
     {"cells": [], "metadata": {
         "canvas": {"colorPalette": PALETTE, "parameters": [], "version": "1.0"},
         "kernelspec": {"display_name": "Python 3 (ipykernel)", "language": "python",
                        "name": "python3"},
         "language_info": {"codemirror_mode": {"name": "ipython", "version": 3},
                           "file_extension": ".py", "mimetype": "text/x-python",
                           "name": "python", "nbconvert_exporter": "python",
                           "pygments_lexer": "ipython3", "version": "3.8.12"}},
      "nbformat": 4, "nbformat_minor": 5}),
    (JupyterNotebookModel, {"cells": [], "metadata": {}}, [("metadata", "canvas")]),
    (JupyterNotebookModel, {"cells": [], "metadata": {"canvas": {}}},
     [("metadata", "canvas", "parameters")]),
]


@pytest.mark.parametrize("model, values, expected", NOTEBOOK_CASES)
def test_notebook_records(model, values, expected):
    check(model, values, expected)


def test_notebook_defaults_are_fresh_and_the_editor_mode_version_is_an_integer():
    meta = {"canvas": {"parameters": []}}
    one = JupyterNotebookModel(cells=[], metadata=meta)
    two = JupyterNotebookModel(cells=[], metadata=meta)
    one.metadata.language_info.codemirror_mode["version"] = 9
    one.metadata.canvas.colorPalette[0] = "red"
    one.metadata.kernelspec.name = "other"
    assert two.metadata.language_info.codemirror_mode["version"] == 3
    assert two.metadata.canvas.colorPalette == PALETTE and two.metadata.kernelspec.name == "python3"
    assert '"codemirror_mode": {"name": "ipython", "version": 3}' in json.dumps(two.dict())
    first = JupyterCellMetadataCanvasModel(id="a", name="a")
    first.parents.append({"id": "x"})
    assert JupyterCellMetadataCanvasModel(id="b", name="b").parents == []
