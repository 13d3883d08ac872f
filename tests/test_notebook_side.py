"""The notebook cell converter and the four extraction routines, on a small
notebook and on the component list of an imported compiled pipeline."""

import json

import nbformat
import pytest

from kfp_kit import compiled_document
from qel_plyx.common.extract import (
    extract_graph_from_ipynb,
    extract_graph_from_kfp,
    extract_parameters_from_ipynb,
    extract_parameters_from_kfp,
)
from qel_plyx.converter.components import intonotebook
from qel_plyx.converter.components.intonotebook import convert_intonotebook_cell
from qel_plyx.converter.misc.models import (
    KfpPipelineModel,
    KfpTemplateModel,
    QelPlyxComponentModel,
)
from qel_plyx.converter.pipeline import convert_intonative_pipeline
from qel_plyx_core.misc.models import QelPlyxDagModel, QelPlyxPipelineParameterModel

try:
    from pydantic.v1 import ValidationError
except ImportError:  # pragma: no cover
    from pydantic import ValidationError


def template_of(pipeline, name):
    document = compiled_document(pipeline)
    (found,) = [t for t in document["spec"]["templates"] if t["name"] == name]
    return KfpTemplateModel(**found)


# --- cell converter ---------------------------------------------------------

def test_a_compiled_component_becomes_a_code_cell():
    cell = convert_intonotebook_cell(template_of("chain", "load"))
    code = 'def load(n):\n    """Starts the chain."""\n    return n * 2\n'
    assert json.loads(json.dumps(cell.dict())) == {
        "id": "load", "cell_type": "code", "source": [code], "execution_count": None, "outputs": [],
        "metadata": {"tags": [], "canvas": {
            "id": "load", "meta_id": "load", "name": "load", "isComponent": True,
            "componentType": "CodeCell", "headerColor": "transparent", "comments": [],
            "copiedOriginId": None, "dependencies": None, "parents": []}},
    }


def test_an_own_component_keeps_its_id_colour_and_comments():
    cell = convert_intonotebook_cell(kfp_component=template_of("unicode", "scaled"))
    canvas = cell.metadata.canvas
    assert cell.id == canvas.id == canvas.meta_id == "7f3a2b9c-own"
    assert cell.source == ["y = x * 3\nprint('scaled \u2713', y)\n"]
    assert (canvas.name, canvas.headerColor) == ("scaled", "#ff8800")
    assert canvas.comments == [{"message": "keeps \u2713 the factor", "writer": "ann"}]


def component(**fields):
    return QelPlyxComponentModel(**{"component_id": "c1", "component_name": "n", **fields})


@pytest.mark.parametrize(
    "fields, source, canvas",
    [
        ({"cell_code": "a = 1\nb = 2\n"}, ["a = 1\nb = 2\n"], {}),
        ({"cell_code": ""}, [""], {}),
        ({"parents_name": ["p"], "dependencies": ["p"], "component_type": "Other",
          "headercolor": "red", "comments": [{"message": 5}]},
         [""], {"componentType": "Other", "headerColor": "red",
                "comments": [{"message": "5", "writer": ""}]}),
    ],
)
def test_cells_from_components(fields, source, canvas, monkeypatch):
    given = component(**fields)
    monkeypatch.setattr(intonotebook, "convert_intonative_component",
                        lambda kfp_component: given)
    cell = convert_intonotebook_cell(KfpTemplateModel(name="t"))
    assert cell.source == source and cell.id == "c1"
    expected = {"id": "c1", "meta_id": "c1", "name": "n", "isComponent": True,
                "componentType": "CodeCell", "headerColor": "transparent", "comments": [],
                "copiedOriginId": None, "dependencies": None, "parents": [], **canvas}
    assert cell.metadata.canvas.dict() == expected


def test_a_parameters_component_or_a_null_comment_field_is_no_cell(monkeypatch):
    for given in (component(component_type="PipelineParameters",
                            cell_code=[{"name": "a", "type": "int", "value": "1"}]),
                  component(comments=[{"message": "m"}])):
        if given.comments:
            given.comments[0].writer = None
        monkeypatch.setattr(intonotebook, "convert_intonative_component",
                            lambda kfp_component, given=given: given)
        with pytest.raises(ValidationError):
            convert_intonotebook_cell(KfpTemplateModel(name="t"))


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"template": 1})])
def test_the_cell_converter_takes_exactly_one_argument(args, kwargs):
    with pytest.raises(TypeError):
        convert_intonotebook_cell(*args, **kwargs)


# --- extraction from a notebook ----------------------------------------------

def canvas_cell(cell_id, source, parents=(), **canvas):
    return nbformat.v4.new_code_cell(source=source, id=cell_id, metadata={"canvas": {
        "id": cell_id, "name": f"n-{cell_id}", "isComponent": True,
        "parents": [{"id": p, "name": f"n-{p}"} for p in parents], **canvas}})


@pytest.fixture
def notebook():
    nb = nbformat.v4.new_notebook()
    nb.metadata["canvas"] = {"parameters": [
        {"name": "rate", "type": "float", "value": "0.5", "metadata": {"min": "0"}},
        {"name": "_x", "type": "str", "value": "'a'"},
        {"name": "gr\u00f6\u00dfe", "type": "int", "value": "1"},
    ]}
    nb.cells = [
        nbformat.v4.new_markdown_cell("# notes"),
        canvas_cell("a", ["x = ", "1\n"]),
        canvas_cell("b", "y = x\n", parents=["a", "ghost"]),
        canvas_cell("c", "skipped", isComponent=False),
        canvas_cell("d", "skipped", isComponent=0),
        nbformat.v4.new_code_cell("plain = 1"),
    ]
    return nbformat.reads(nbformat.writes(nb), as_version=4)


def test_parameters_and_graph_of_a_notebook(notebook):
    parameters = extract_parameters_from_ipynb(notebook)
    assert [p.dict() for p in parameters] == [
        {"name": "rate", "type": "float", "value": "0.5", "metadata": {"min": "0"}},
        {"name": "_x", "type": "str", "value": "'a'", "metadata": None},
        {"name": "gr\u00f6\u00dfe", "type": "int", "value": "1", "metadata": None},
    ]
    dag = extract_graph_from_ipynb(ipynb_content=notebook)
    assert isinstance(dag, QelPlyxDagModel)
    assert dag.dict() == {
        "nodes": [{"id": "a", "name": "n-a", "code": "x = 1\n"},
                  {"id": "b", "name": "n-b", "code": "y = x\n"}],
        # every listed parent, component cell or not
        "edges": [{"parent": "a", "child": "b"}, {"parent": "ghost", "child": "b"}],
    }


@pytest.mark.parametrize("name, shown", [("class", "class"), ("None", "None"), ("1st", "1st"),
                                         ("my-param", "my-param"), (5, "5"), ("", ""), (None, "None")])
def test_a_parameter_name_that_is_no_variable_name_is_refused(name, shown, notebook):
    notebook.metadata.canvas.parameters.append({"name": name, "type": "str", "value": "''"})
    with pytest.raises(KeyError) as err:
        extract_parameters_from_ipynb(notebook)
    message = f"The name of parameter [{shown}] cannot be a python variable name"
    assert err.value.args == (message,)
    assert str(err.value) == repr(message)


@pytest.mark.parametrize(
    "change, outcome",
    [
        (lambda nb: nb.pop("metadata"), []),
        (lambda nb: nb.metadata.pop("canvas"), []),
        (lambda nb: nb.metadata.canvas.pop("parameters"), []),
        (lambda nb: nb.metadata.canvas.__setitem__("parameters", None), TypeError),
        (lambda nb: nb.metadata.canvas.__setitem__("parameters", {"name": "a"}), TypeError),
        (lambda nb: nb.metadata.canvas.parameters.append(None), TypeError),
        (lambda nb: nb.metadata.canvas.parameters.append({"type": "int"}), KeyError),
        (lambda nb: nb.metadata.canvas.parameters.append({"name": "a", 1: "x"}), TypeError),
    ],
)
def test_notebook_parameters_edge_cases(change, outcome, notebook):
    change(notebook)
    if isinstance(outcome, list):
        assert extract_parameters_from_ipynb(notebook) == outcome
    else:
        with pytest.raises(outcome):
            extract_parameters_from_ipynb(notebook)


def test_notebook_graph_edge_cases(notebook):
    cell = notebook.cells[1]
    del cell["source"]
    del cell.metadata.canvas["id"]
    dag = extract_graph_from_ipynb(notebook)
    assert dag.nodes[0].dict() == {"id": "", "name": "n-a", "code": ""}
    notebook.cells[2].metadata.canvas.parents.append({"name": "no id"})
    assert extract_graph_from_ipynb(notebook).edges[-1].dict() == {"parent": "", "child": "b"}
    del notebook.cells[2].metadata.canvas["parents"]
    with pytest.raises(KeyError):
        extract_graph_from_ipynb(notebook)
    with pytest.raises(KeyError):
        extract_graph_from_ipynb({"metadata": {}})


# --- extraction from a component list -----------------------------------------

def test_parameters_and_graph_of_an_imported_pipeline():
    components = convert_intonative_pipeline(kfp_pipeline=KfpPipelineModel(**compiled_document("fan")))
    parameters = extract_parameters_from_kfp(components)
    assert parameters == [QelPlyxPipelineParameterModel(name="text", type="str", value="'abc'")]
    dag = extract_graph_from_kfp(converted_plyx_pipeline=components)
    assert [n.id for n in dag.nodes] == ["split", "count", "split-2", "split-3", "join-all"]
    assert dag.nodes[1].code == "def count(text):\n    return len(text)\n"
    assert [(e.parent, e.child) for e in dag.edges] == [
        ("split", "count"), ("split", "split-2"), ("split", "split-3"),
        ("count", "join-all"), ("split-2", "join-all"), ("split-3", "join-all")]


def test_component_list_edge_cases():
    params = component(component_id="", component_name="Parameters", component_type="PipelineParameters",
                       cell_code=[{"name": "a", "type": "int", "value": "1", "metadata": {"m": 1}},
                                  {"name": "b", "type": "str"}])
    params.cell_code.insert(1, "a text item")
    more = component(component_id="", component_name="Parameters", component_type="PipelineParameters",
                     cell_code="")
    first = component(component_id="x1", component_name="twin")
    second = component(component_id="x2", component_name="twin")
    child = component(component_id="c", component_name="child", parents_name=["twin", "twin"])
    components = [params, more, first, second, child]
    # metadata is dropped; a missing value is none; every pseudo-component is read
    assert [p.dict() for p in extract_parameters_from_kfp(components)] == [
        {"name": "a", "type": "int", "value": "1", "metadata": None},
        {"name": "b", "type": "str", "value": None, "metadata": None},
    ]
    dag = extract_graph_from_kfp(components)
    assert [n.id for n in dag.nodes] == ["x1", "x2", "c"]
    assert [(e.parent, e.child) for e in dag.edges] == [("x2", "c"), ("x2", "c")]
    with pytest.raises(KeyError):
        extract_graph_from_kfp([component(parents_name=["Parameters"]), params])


@pytest.mark.parametrize("routine", [extract_parameters_from_kfp, extract_graph_from_kfp])
def test_component_list_routines_take_exactly_a_list(routine):
    class Listed(list):
        pass

    for value in ((), None, Listed(), "x"):
        with pytest.raises(TypeError, match="converted_plyx_pipeline"):
            routine(value)
    empty = routine([])
    assert empty == [] or empty.dict() == {"nodes": [], "edges": []}
