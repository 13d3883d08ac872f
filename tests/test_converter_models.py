"""The converters' data models: defaults, coercions, refusals and key order,
one table per model module."""

import json

import pytest

from qel_plyx.converter.misc.models import (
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
