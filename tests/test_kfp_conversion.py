"""Kubeflow pipeline to own component list: parameter types and values, then
the components' parents and order."""

import json
import re

import networkx
import pytest

from kfp_kit import compiled_document, container_template, workflow
from qel_plyx.converter.misc.models import KfpParameterModel, KfpPipelineModel
from qel_plyx.converter.pipeline import intonative
from qel_plyx.converter.pipeline.intonative import (
    convert_intonative_pipeline,
    convert_pipeline_parameters,
)


def envelope(**fields):
    return json.dumps(fields)


META = {"unit": "GiB", "min": 1}

# (value text, declared type, (type, value, metadata)) or (error class, what its text says)
PARAMETER_CASES = [
    ("10", None, ("int", "10", None)),
    ("10", "str", ("str", "'10'", None)),
    ("2.5", None, ("float", "2.5", None)),
    ("hello", None, ("str", "'hello'", None)),
    ("", None, ("str", "''", None)),
    ("None", None, ("NoneType", "None", None)),
    ("true", None, ("str", "'true'", None)),
    ("true", "bool", ("bool", "true", None)),
    ("True", None, ("bool", "True", None)),
    ("[1, 2]", None, ("list", "[1, 2]", None)),
    ("(1,)", None, ("tuple", "(1,)", None)),
    ("{1}", None, ("set", "{1}", None)),
    ("1j", None, ("complex", "1j", None)),
    ("b'x'", None, ("bytes", "b'x'", None)),
    ("'quoted'", None, ("str", "\"'quoted'\"", None)),
    # quoting: the interpreter's repr, non-ASCII kept, controls escaped
    ("it's", None, ("str", '"it\'s"', None)),
    ("a\\b\t\"c'", None, ("str", "'a\\\\b\\t\"c\\''", None)),
    ("caf\u00e9 \u2713\n", None, ("str", "'caf\u00e9 \u2713\\n'", None)),
    ("x\x00", None, ("str", "'x\\x00'", None)),
    # a map without an envelope stays the text it is
    ('{"k": 1}', "dict", ("dict", '{"k": 1}', None)),
    ('{"k": 1}', None, ("dict", '{"k": 1}', None)),
    (envelope(type="Integer", value="5", metadata=None), "dict",
     ("dict", envelope(type="Integer", value="5", metadata=None), None)),
    # JSON's null is no Python literal: undeclared, such a text is quoted
    (envelope(value="5", metadata=None), None,
     ("str", repr(envelope(value="5", metadata=None)), None)),
    # envelopes: their own type map, value never quoted
    (envelope(type="Integer", value="5", metadata=META), "dict", ("int", "5", META)),
    (envelope(type="Integer", value="5", metadata=META), None, ("int", "5", META)),
    (envelope(type="String", value="5", metadata=META), None, ("str", "5", META)),
    (envelope(value="5", metadata=META), None, ("str", "5", META)),
    (envelope(type="JsonObject", value="5", metadata=META), None, ("str", "5", META)),
    (envelope(type=["Integer"], value="5", metadata=META), None, ("str", "5", META)),
    (envelope(type="Boolean", value="true", metadata={}), None, ("bool", "true", {})),
    # a declared type outside the map quotes the value
    ("[1]", "str", ("str", "'[1]'", None)),
    # failures
    ("{'k': 1}", None, (ValueError, "The value of parameter 'p' is no JSON object (Expecting property name "
                                    "enclosed in double quotes: line 1 column 2 (char 1)).")),
    ('"text"', "dict", (TypeError, "The value of parameter 'p' is no JSON object.")),
    (envelope(type="Integer", value="5", metadata=[1]), None,
     (TypeError, "The envelope metadata of parameter 'p' must be a JSON object.")),
    (envelope(type="Integer", value=5, metadata=META), None,
     (TypeError, "The typed value of parameter 'p' has a \"value\" that is a number, where it must be text.")),
    (envelope(type="Integer", metadata=META), None,
     (ValueError, "The typed value of parameter 'p' has no \"value\" (or a null one).")),
    (envelope(type="Integer", value=None, metadata=META), "dict",
     (ValueError, "The typed value of parameter 'p' has no \"value\" (or a null one).")),
    # only a literal that is no literal at all counts as text
    ("{[1]: 2}", None, (TypeError, None)),
]


@pytest.mark.parametrize("value, declared, expected", PARAMETER_CASES)
def test_parameter_types_and_values(value, declared, expected):
    parameters = [KfpParameterModel(name="p", value=value)]
    name_types = None if declared is None else {"p": declared}
    if isinstance(expected[0], type):
        error, text = expected
        with pytest.raises(error) as failure:
            convert_pipeline_parameters(parameters, name_types)
        assert text is None or str(failure.value) == text
        return
    (record,) = convert_pipeline_parameters(kfp_parameters=parameters, name_type_map=name_types)
    assert (record.type, record.value, record.metadata) == expected
    assert list(record.dict()) == ["name", "type", "value", "metadata"]


def test_credential_variables_are_dropped_before_their_value_is_read():
    parameters = [KfpParameterModel(name="a", value="1"),
                  KfpParameterModel(name="plyx_credential__key", value="x"),
                  KfpParameterModel(name="b", value="{'not': json}")]
    parameters[1].value = None  # never read
    parameters[2].name = "plyx_credential__other"
    records = convert_pipeline_parameters(parameters, {"plyx_credential__other": "dict"})
    assert [r.name for r in records] == ["a"]


@pytest.mark.parametrize(
    "args, named",
    [(((KfpParameterModel(name="p"),), None), "kfp_parameters"),
     ((None, None), "kfp_parameters"),
     (([], [("p", "str")]), "name_type_map")],
)
def test_parameter_arguments_of_the_wrong_kind_are_refused(args, named):
    with pytest.raises(TypeError, match=named):
        convert_pipeline_parameters(*args)


def spec_annotation(*inputs):
    return {"pipelines.kubeflow.org/pipeline_spec": json.dumps({"name": "p", "inputs": list(inputs)})}


def convert(document):
    return convert_intonative_pipeline(kfp_pipeline=KfpPipelineModel(**document))


def shape(components):
    """(name, parents) of each task component, in order."""
    return [(c.component_name, c.parents_name) for c in components
            if c.component_type != "PipelineParameters"]


@pytest.mark.parametrize(
    "annotations, expected",
    [
        # declared types win over inference; a later declaration wins
        (spec_annotation({"name": "n", "type": "String"}, {"name": "n", "type": "Integer"},
                         {"name": "t", "type": "Boolean"}, {"name": "x", "type": "Unknown"}),
         [("n", "int", "10"), ("t", "bool", "true"), ("x", "str", "'3'")]),
        (spec_annotation({"name": "n", "type": "String"}),
         [("n", "str", "'10'"), ("t", "str", "'true'"), ("x", "int", "3")]),
        ({}, [("n", "int", "10"), ("t", "str", "'true'"), ("x", "int", "3")]),
        # a type that the SDK writes as an object is outside the map
        (spec_annotation({"name": "n", "type": {"GCSPath": {"bucket_type": "directory"}}}),
         [("n", "str", "'10'"), ("t", "str", "'true'"), ("x", "int", "3")]),
        # an input without "type" declares none: the value tells, also after a typed one
        (spec_annotation({"name": "n"}, {"name": "t", "type": "String"}, {"name": "t"}),
         [("n", "int", "10"), ("t", "str", "'true'"), ("x", "int", "3")]),
        ({"pipelines.kubeflow.org/pipeline_spec": json.dumps({"name": "p"})},
         [("n", "int", "10"), ("t", "str", "'true'"), ("x", "int", "3")]),
    ],
)
def test_declared_inputs_type_the_parameters(annotations, expected):
    document = workflow([], parameters=[{"name": "n", "value": "10"}, {"name": "t", "value": "true"},
                                        {"name": "x", "value": 3}], annotations=annotations)
    (head,) = convert(document)
    assert (head.component_id, head.component_name, head.component_type) == ("", "Parameters",
                                                                              "PipelineParameters")
    assert [(p["name"], p["type"], p["value"]) for p in head.cell_code] == expected


@pytest.mark.parametrize(
    "annotations, error, text",
    [
        (spec_annotation({"type": "String"}), KeyError, "'name'"),
        (spec_annotation({"name": 5, "type": "String"}), TypeError,
         "A declared input's name must be text, not a number."),
        ({"pipelines.kubeflow.org/pipeline_spec": "[1]"}, TypeError, "The pipeline_spec annotation is no JSON object."),
        ({"pipelines.kubeflow.org/pipeline_spec": "{"}, ValueError,
         "The pipeline_spec annotation is no JSON text (Expecting property name enclosed in double quotes: "
         "line 1 column 2 (char 1))."),
        ({"pipelines.kubeflow.org/pipeline_spec": '{"inputs": null}'}, TypeError,
         "The inputs of the pipeline_spec annotation are no list."),
    ],
)
def test_bad_declared_inputs_fail(annotations, error, text):
    with pytest.raises(error) as failure:
        convert(workflow([], parameters=[{"name": "n", "value": "1"}], annotations=annotations))
    assert str(failure.value) == text


def test_credential_parameters_alone_give_no_parameters_component():
    document = workflow([("a", "a", None)], parameters=[{"name": "plyx_credential__k", "value": "s"}])
    assert shape(convert(document)) == [("a", [])]
    assert len(convert(document)) == 1


# (tasks as (task name, template, dependencies), expected (name, parents) in order)
GRAPH_CASES = [
    ([], []),
    ([("a", "a", None), ("b", "b", ["a"]), ("c", "c", ["a"])],
     [("a", []), ("b", ["a"]), ("c", ["a"])]),
    # listed children first: still after their parents
    ([("c", "c", ["b"]), ("b", "b", ["a"]), ("a", "a", None)],
     [("a", []), ("b", ["a"]), ("c", ["b"])]),
    ([("a", "a", None), ("b", "b", None), ("j", "j", ["b", "a"])],
     [("a", []), ("b", []), ("j", ["b", "a"])]),
    ([("a", "a", []), ("b", "b", ["a", "a"])], [("a", []), ("b", ["a", "a"])]),
    # dependencies name tasks, whatever their templates are called
    ([("load", "load-tpl", None), ("train", "train-tpl", ["load"])],
     [("load-tpl", []), ("train-tpl", ["load-tpl"])]),
    # a task named like another task's template: its own component is the parent
    ([("t1", "a", None), ("a", "b", None), ("t3", "c", ["a"])],
     [("a", []), ("b", []), ("c", ["b"])]),
    # a dependency on a template name still resolves
    ([("t1", "a", None), ("t2", "b", ["a"])], [("a", []), ("b", ["a"])]),
]


@pytest.mark.parametrize("tasks, expected", GRAPH_CASES)
def test_components_follow_their_parents(tasks, expected):
    components = convert(workflow(tasks))
    assert shape(components) == expected
    for component, (_, _, dependencies) in zip(
            components, sorted(tasks, key=lambda t: [e[0] for e in expected].index(t[1]))):
        assert component.dependencies == dependencies


def own_template(name, ident, own_name):
    """A component template carrying this system's annotation: its
    component's id and name are the annotation's."""
    template = container_template(name, code="print('x')\n")
    template["metadata"] = {"annotations": {"qel_plyx": json.dumps(
        {"version": "1", "component": {"identifier": ident, "name": own_name}})}}
    return template


LONG = "i" * 63

# (tasks, templates or None, expected (id, name, parents) in order): every
# task is a component of its own, named and identified after its task where
# an earlier one took its name or id.
DISTINCT_CASES = [
    # two templates whose components bear one name
    ([("a", "a", None), ("c", "c", None), ("b", "b", ["c"])],
     [own_template("a", "id-a", "twin"), own_template("b", "id-b", "twin"), container_template("c")],
     [("id-a", "twin", []), ("c", "c", []), ("id-b", "twin-b", ["c"])]),
    # two tasks running one template
    ([("add", "add", None), ("add-2", "add", ["add"])], None,
     [("add", "add", []), ("add-add-2", "add-add-2", ["add"])]),
    # one id under two names: the names stay
    ([("a", "a", None), ("b", "b", None)],
     [own_template("a", "same", "x"), own_template("b", "same", "y")],
     [("same", "x", []), ("same-b", "y", [])]),
    # the derived name is taken too: counted on
    ([("one", "a", None), ("two", "a-two", None), ("two", "a", None)], None,
     [("a", "a", []), ("a-two", "a-two", []), ("a-two-2", "a-two-2", [])]),
]


@pytest.mark.parametrize("tasks, templates, expected", DISTINCT_CASES)
def test_every_task_is_a_component_of_its_own(tasks, templates, expected):
    document = workflow(tasks, templates=templates)
    components = convert(document)
    assert [(c.component_id, c.component_name, c.parents_name) for c in components] == expected
    # the same document gives the same components
    assert [c.dict() for c in convert(document)] == [c.dict() for c in components]


def test_many_tasks_of_one_name_are_numbered_in_turn():
    # a document can repeat one task (by alias, a few bytes each) thousands
    # of times: each is numbered on from the last, not by counting up again
    count = 2000
    components = convert(workflow([("t", "a", None)] * count))
    assert [c.component_name for c in components] == ["a", "a-t"] + [f"a-t-{n}" for n in range(2, count)]
    assert len({c.component_id for c in components}) == count


def test_many_tasks_of_one_large_template_each_get_its_component():
    # the template's program is read once, not once per task that runs it
    count = 300
    body = "    x = 1\n" * 10000
    template = container_template("a", code="def f():\n" + body + ENTRY)
    components = convert(workflow([(f"t{i}", "a", ["t0"] if i else None) for i in range(count)],
                                  templates=[template]))
    assert [c.component_name for c in components] == ["a"] + [f"a-t{i}" for i in range(1, count)]
    assert all(c.cell_code == "def f():\n" + body for c in components)
    assert [c.parents_name for c in components] == [[]] + [["a"]] * (count - 1)
    assert len({id(c) for c in components}) == count


def test_a_derived_id_that_is_no_cell_id_becomes_one():
    templates = [own_template("a", LONG, "x"), own_template("b", LONG, "y")]
    first, second = convert(workflow([("a", "a", None), ("b", "b", None)], templates=templates))
    assert first.component_id == LONG
    assert re.fullmatch(r"[0-9a-f]{32}", second.component_id)


@pytest.mark.parametrize("ident", ["", "has space", "a/b", "\u00e9t\u00e9", "x" * 65])
def test_an_annotation_id_that_is_no_cell_id_maps_to_a_stable_one(ident):
    document = workflow([("a", "a", None)], templates=[own_template("a", ident, "own")])
    (one,), (two,) = convert(document), convert(document)
    assert one.component_id == two.component_id
    assert re.fullmatch(r"[A-Za-z0-9_-]{1,64}", one.component_id)


def depending(depends):
    """Tasks a and b, b after what `depends` says."""
    document = workflow([("a", "a", None), ("b", "b", None)])
    document["spec"]["templates"][0]["dag"]["tasks"][1]["depends"] = depends
    return document


def twin_templates():
    document = workflow([("a", "a", None), ("b", "b", None)])
    document["spec"]["templates"].append(container_template("a"))
    return document


CIRCLE = ("Components of the pipeline depend on one another in a circle: {} (each runs after the one "
          "before it).")

# (document, error class, its text): the graph library's errors keep their
# class but say which tasks or components are at fault
BROKEN_GRAPHS = [
    (workflow([("a", "a", ["b"]), ("b", "b", ["a"])]), networkx.NetworkXUnfeasible,
     CIRCLE.format("'a' -> 'b' -> 'a'")),
    # b after c, c after d, d after b: in running order, d, c, b
    (workflow([("a", "a", None), ("b", "b", ["c"]), ("c", "c", ["d"]), ("d", "d", ["b", "a"])]),
     networkx.NetworkXUnfeasible, CIRCLE.format("'d' -> 'c' -> 'b' -> 'd'")),
    (workflow([("a", "a", ["a"])]), networkx.NetworkXUnfeasible, "Task 'a' depends on itself: its dependencies name it."),
    (depending("a b"), networkx.NetworkXUnfeasible, "Task 'b' depends on itself: its depends expression names it."),
    (depending("a &&& b"), networkx.NetworkXUnfeasible, "Task 'b' depends on itself: its depends expression names it."),
    (workflow([("a", "a", ["ghost"])]), ValueError, "Component 'a' depends on 'ghost', which is no task of the pipeline."),
    (workflow([("g", "group", ["ghost"])], templates=[{"name": "group", "dag": {"tasks": []}}]), ValueError,
     "Task 'g', which runs the group 'group', depends on 'ghost', which is no task of the pipeline."),
    (twin_templates(), ValueError, "The pipeline has two templates named 'a': a task that runs 'a' could mean either."),
    (workflow([("a", "missing", None)], templates=[]), KeyError, "'missing'"),
    (workflow([("a", "main", None)], templates=[]), KeyError, "'main'"),
]


@pytest.mark.parametrize("document, error, text", BROKEN_GRAPHS)
def test_broken_graphs_fail(document, error, text):
    with pytest.raises(error) as failure:
        convert(document)
    assert str(failure.value) == text


def test_the_missing_template_error_names_it_and_the_dependency_error_is_clear():
    with pytest.raises(KeyError) as missing:
        convert(workflow([("a", "nowhere", None)], templates=[]))
    assert str(missing.value) == "'nowhere'"
    with pytest.raises(ValueError, match="'a' depends on 'ghost', which is no task"):
        convert(workflow([("a", "a", ["ghost"])]))


def test_an_entrypoint_that_runs_nothing_while_templates_wait_is_refused():
    parameters = [{"name": "n", "value": "1"}]
    document = workflow([("a", "a", None)], parameters=parameters)
    document["spec"]["templates"][0] = {"name": "main"}
    with pytest.raises(AttributeError, match="^The entrypoint template 'main' has no dag.$"):
        convert(document)
    document = workflow([("a", "a", None)], parameters=parameters)
    document["spec"]["entrypoint"] = "elsewhere"
    with pytest.raises(ValueError, match=r"'elsewhere' names no template of the pipeline, so none of its templates \(2 in all\)"):
        convert(document)
    document = workflow([], templates=[container_template("a")], parameters=parameters)
    with pytest.raises(ValueError, match=r"'main' has no tasks, so none of the pipeline's other templates \(1 in all\)"):
        convert(document)
    # nothing to lose: no templates besides an entrypoint without tasks, or none at all
    assert [c.component_name for c in convert(workflow([], parameters=parameters))] == ["Parameters"]
    document = workflow([], parameters=parameters)
    document["spec"]["templates"] = []
    assert [c.component_name for c in convert(document)] == ["Parameters"]


def test_parameters_are_converted_through_the_module_function(monkeypatch):
    seen = {}

    def fake(**kwargs):
        seen.update(kwargs)
        return []

    monkeypatch.setattr(intonative, "convert_pipeline_parameters", fake)
    document = compiled_document("typed")
    assert shape(convert(document)) == [("typed", [])]
    assert [p.name for p in seen["kfp_parameters"]][:2] == ["text", "whole"]
    assert seen["name_type_map"]["table"] == "dict" and seen["name_type_map"]["items"] == "str"


ENTRY = "\n_outputs = f(**_parsed_args)\n"
ENTRYPOINT = ("# The template {!r} runs the entrypoint of its image (its container names no command): the import "
              "keeps what it runs as comments.\n")

# (program run by the container, or a whole container; code of the component)
FOREIGN_CODE_CASES = [
    ("def f():\n    x = 1\n# a comment\n    return x\n\n# helper\ndef _g():\n    pass\n" + ENTRY,
     "def f():\n    x = 1\n# a comment\n    return x\n"),
    ('def f():\n    """one\ntwo"""\n    return 1\n' + ENTRY, 'def f():\n    """one\ntwo"""\n    return 1\n'),
    ("def f(a):\n    return (a +\n1)\n" + ENTRY, "def f(a):\n    return (a +\n1)\n"),
    ("import functools\n@functools.lru_cache()\ndef f():\n    return 1\n" + ENTRY,
     "@functools.lru_cache()\ndef f():\n    return 1\n"),
    ("print('no entry call')\n", "print('no entry call')\n"),
    ("def f(:\n" + ENTRY, "def f(:\n" + ENTRY),
    ({"command": ["python3", "-u", "-c", "def f():\n    pass\n" + ENTRY], "image": "i"},
     "def f():\n    pass\n"),
    ({"command": ["sh", "-c", "echo hi"], "args": ["a b"], "image": "i"}, "sh -c 'echo hi' 'a b'"),
    # no command, or an empty one: the image's entrypoint runs, never the bare arguments as code
    ({"image": "gcr.io/x/trainer:1", "args": ["--rows", "3"]}, ENTRYPOINT.format("step") +
     "# image: gcr.io/x/trainer:1\n# args: [\"--rows\", \"3\"]\n"),
    ({"command": [], "image": "i"}, ENTRYPOINT.format("step") + "# image: i\n"),
    # an empty program is no code: the command line is
    ({"command": ["python3", "-u", "-c", ""], "image": "i"}, "python3 -u -c ''"),
    # a template that names nothing to run is said to have no code, never empty in silence
    (None, "# The template 'sub' names nothing to run, so it has no code.\n"),
]


@pytest.mark.parametrize("program, code", FOREIGN_CODE_CASES)
def test_a_foreign_component_is_the_code_its_container_runs(program, code):
    if program is None:
        template = {"name": "sub"}
    elif isinstance(program, dict):
        template = {"name": "step", "container": program}
    else:
        template = container_template("step", code=program)
    document = workflow([("t", template["name"], None)], templates=[template])
    (component,) = convert(document)
    assert (component.component_id, component.component_name, component.cell_code) == (
        template["name"], template["name"], code)


def test_foreign_ids_are_cell_ids_derived_from_the_template_name():
    name = "x" * 70
    document = workflow([("t", name, None)], templates=[container_template(name)])
    (one,), (two,) = convert(document), convert(document)
    assert one.component_id == two.component_id and len(one.component_id) == 32
