"""The Kubeflow import route against a real server: pipelines compiled by the
Kubeflow SDK come back as the own component list or as a notebook."""

import base64
import datetime
import json
import os

import nbformat
import pytest
import yaml

from kfp_kit import COMPILED, YamlLoader, compiled_text, container_template, workflow
from qel_plyx.server.handlers.pipeline_import.flowintake import answer_import

ROUTE = ("qel-plyx", "pipeline", "import", "kfp")
COMPONENT_KEYS = ["component_id", "component_name", "component_type", "cell_code",
                  "headercolor", "comments", "parents_name", "dependencies"]


@pytest.fixture
def post_import(jp_fetch):
    """Posts a body (a map, or raw text) and returns status, headers, body
    text and the decoded reply."""

    async def post(body, route_reply=True):
        text = body if isinstance(body, (str, bytes)) else json.dumps(body)
        response = await jp_fetch(*ROUTE, method="POST", body=text, raise_error=False)
        reply = response.body.decode("utf-8")
        decoded = None
        if route_reply:
            assert response.headers["Content-Type"] == "application/json"
            decoded = json.loads(reply)
            # The declared length is that of the body sent, which is the
            # default JSON form of the reply (all ASCII).
            assert response.headers["Content-Length"] == str(len(response.body))
            assert reply == json.dumps(decoded)
            assert list(decoded) == ["message", "result"]
        return response.code, reply, decoded

    return post


# Per compiled pipeline: its parameters (name, type, value, metadata) and its
# components (name, parents), in the order of the reply.
EXPECTED_DAG = {
    "chain": ([("n", "int", "4", None)],
              [("load", []), ("add", ["load"]), ("show", ["add"])]),
    "fan": ([("text", "str", "'abc'", None)],
            [("split", []), ("count", ["split"]), ("split-2", ["split"]), ("split-3", ["split"]),
             ("join-all", ["count", "split-2", "split-3"])]),
    "typed": ([("text", "str", "'hello world'", None), ("whole", "int", "10", None),
               ("real", "float", "2.5", None), ("flag", "bool", "True", None),
               ("table", "dict", '{"k": [1, 2]}', None),
               # JsonArray is no declared type of ours: a quoted text
               ("items", "str", "'[1, \"two\"]'", None),
               # the credential variable is dropped, the envelope unpacked
               ("resource", "int", "5", {"unit": "GiB"})],
              [("typed", [])]),
    "twice": ([("rows", "int", "3", None)],
              [("add", []), ("add-2", ["add"]), ("write-pickle", ["add-2"]),
               ("read-pickle", ["write-pickle"])]),
    "branches": ([("seed", "int", "2", None)],
                 [("flip", []), ("shout-2", []), ("shout", ["flip"])]),
    "unicode": ([("name", "str", "'J\u00fcrgen \u2713 \u65e5\u672c'", None)],
                [("greet", []), ("scaled", ["greet"])]),
}


@pytest.mark.parametrize("name", COMPILED)
async def test_a_compiled_pipeline_imports_as_the_own_component_list(name, post_import):
    code, _, reply = await post_import({"kfp_yaml": compiled_text(name), "import_type": "dag"})
    assert code == 200 and reply["message"] == "Success."
    parameters, expected = EXPECTED_DAG[name]
    head, *components = reply["result"]
    assert head == {"component_id": "", "component_name": "Parameters",
                    "component_type": "PipelineParameters",
                    "cell_code": [dict(zip(["name", "type", "value", "metadata"], p)) for p in parameters],
                    "headercolor": "transparent", "comments": [], "parents_name": [],
                    "dependencies": None}
    assert [(c["component_name"], c["parents_name"]) for c in components] == expected
    for component in components:
        assert list(component) == COMPONENT_KEYS
        # compiled task names equal their template names
        assert (component["dependencies"] or []) == component["parents_name"]


async def test_imported_code_is_the_compiled_function_or_the_own_annotation(post_import):
    _, _, reply = await post_import({"kfp_yaml": compiled_text("unicode")})
    greet, scaled = reply["result"][1:]
    assert greet["component_id"] == "greet" and greet["component_type"] == "CodeCell"
    assert greet["cell_code"] == (
        'def greet(name):\n    """Gr\u00fc\u00dft auf Deutsch,\u65e5\u672c\u8a9e too \u2713."""\n'
        "    # Gr\u00f6\u00dfe: \u00bd and an emoji \U0001F680\n"
        '    return f"Hallo, {name}! \u2713"\n'
    )
    # A component exported by this system keeps what its annotation carries.
    assert {k: scaled[k] for k in COMPONENT_KEYS[:6]} == {
        "component_id": "7f3a2b9c-own", "component_name": "scaled", "component_type": "CodeCell",
        "cell_code": "y = x * 3\nprint('scaled \u2713', y)\n", "headercolor": "#ff8800",
        "comments": [{"message": "keeps \u2713 the factor", "writer": "ann"}],
    }


@pytest.mark.parametrize("name", COMPILED)
async def test_a_compiled_pipeline_imports_as_a_notebook(name, post_import):
    _, _, as_dag = await post_import({"kfp_yaml": compiled_text(name)})
    code, _, reply = await post_import({"kfp_yaml": compiled_text(name), "import_type": "ipynb"})
    assert code == 200 and reply["message"] == "Success."
    text = reply["result"]
    notebook = nbformat.reads(text, as_version=4)
    nbformat.validate(notebook)
    assert list(json.loads(text)) == ["cells", "metadata", "nbformat", "nbformat_minor"]

    parameters, *components = as_dag["result"]
    assert notebook.metadata.canvas.parameters == parameters["cell_code"]
    ids = {c["component_name"]: c["component_id"] for c in components}
    assert len(notebook.cells) == len(components)
    for cell, component in zip(notebook.cells, components):
        canvas = cell.metadata.canvas
        assert cell.id == canvas.id == canvas.meta_id == component["component_id"]
        assert cell.source == component["cell_code"]
        assert (canvas.name, canvas.componentType, canvas.headerColor, canvas.comments) == (
            component["component_name"], component["component_type"],
            component["headercolor"], component["comments"])
        assert canvas.parents == [{"id": ids[p], "name": p} for p in component["parents_name"]]


@pytest.mark.parametrize(
    "flag, encoded",
    [(True, True), (1, True), ("yes", True), (False, False), (0, False), ("", False), (None, False)],
)
async def test_base64_applies_to_notebooks_alone(flag, encoded, post_import):
    text = compiled_text("chain")
    _, _, plain = await post_import({"kfp_yaml": text, "import_type": "ipynb"})
    _, _, reply = await post_import({"kfp_yaml": text, "import_type": "ipynb", "base64_encode": flag})
    expected = plain["result"]
    if encoded:
        expected = base64.b64encode(expected.encode()).decode()
    assert reply["result"] == expected
    _, _, dag = await post_import({"kfp_yaml": text, "import_type": "dag", "base64_encode": flag})
    assert isinstance(dag["result"], list) and dag["result"][0]["component_name"] == "Parameters"


@pytest.mark.parametrize("import_type, kind", [("DAG", list), ("IPYNB", str), ("Dag", list), ("iPyNb", str)])
async def test_the_import_type_is_compared_in_lower_case(import_type, kind, post_import):
    code, _, reply = await post_import({"kfp_yaml": compiled_text("chain"), "import_type": import_type})
    assert code == 200 and isinstance(reply["result"], kind)


def error_text(action):
    try:
        action()
    except Exception as err:  # noqa: BLE001 - its text is what the route reports
        return str(err)
    raise AssertionError("expected a failure")


CHAIN = yaml.safe_dump(workflow([("a", "a", None), ("b", "b", ["a"])]))
CYCLE = yaml.safe_dump(workflow([("a", "a", ["b"]), ("b", "b", ["a"])]))
CIRCLE = ("Components of the pipeline depend on one another in a circle: 'a' -> 'b' -> 'a' (each runs after the "
          "one before it).")
EMPTY = yaml.safe_dump(workflow([]))
BROKEN_OWN = workflow([("a", "a", None)], templates=[container_template(
    "a", annotations={"qel_plyx": "{not json"})])


def load(text):
    return yaml.load(text, Loader=YamlLoader)


# (body, status, message): every row of the route's failure table, each in
# words that say what is wrong and where.
FAILURES = [
    ({"import_type": "dag"}, 400, "kfp_yaml is required in the body of the request."),
    ({}, 400, "kfp_yaml is required in the body of the request."),
    # an unreadable pipeline reports the reading error, whatever the type
    ({"kfp_yaml": "a: [1", "import_type": "json"}, 500,
     "The pipeline's YAML cannot be read: " + error_text(lambda: load("a: [1"))),
    ({"kfp_yaml": "- 1\n- 2\n"}, 500, "The pipeline document is a list, where it must be a mapping."),
    ({"kfp_yaml": "1: 2\n"}, 500, "The pipeline document has a key that is a number (1), where every key must be text."),
    ({"kfp_yaml": "null: 2\n"}, 500, "The pipeline document has a key that is null, where every key must be text."),
    ({"kfp_yaml": None}, 500, "kfp_yaml is null, where it must be the pipeline's YAML text."),
    ({"kfp_yaml": "spec: {}\n"}, 500,
     "In the document, spec.entrypoint is missing (and 1 more field is wrong: spec.templates)."),
    ({"kfp_yaml": CHAIN, "import_type": "json"}, 500, "import_type must be 'dag' or 'ipynb'."),
    ({"kfp_yaml": CYCLE}, 500, CIRCLE),
    ({"kfp_yaml": CYCLE, "import_type": "ipynb"}, 500, CIRCLE),
    ({"kfp_yaml": yaml.safe_dump(BROKEN_OWN)}, 500,
     "The qel_plyx annotation of the template 'a' is no JSON text (Expecting property name enclosed in double "
     "quotes: line 1 column 2 (char 1))."),
]


@pytest.mark.parametrize("body, status, message", FAILURES)
async def test_failures_answer_their_status_and_message_with_no_result(body, status, message, post_import):
    code, _, reply = await post_import(body)
    assert (code, reply) == (status, {"message": message, "result": None})


def template_with(**fields):
    """The chain workflow with fields of its template "b" replaced."""
    document = workflow([("a", "a", None), ("b", "b", ["a"])])
    document["spec"]["templates"][2].update(fields)
    return document


def own_annotation(**component):
    component = {"identifier": "x", "name": "own", **component}
    return template_with(metadata={"annotations": {"qel_plyx": json.dumps({"version": "1", "component": component})}})


def task_with(**fields):
    document = workflow([("a", "a", None), ("b", "b", ["a"])])
    document["spec"]["templates"][0]["dag"]["tasks"][1].update(fields)
    return document


def document_with(**spec):
    document = workflow([("a", "a", None)], parameters=[{"name": "rows", "value": "3"}])
    document["spec"].update(spec)
    return document


# (document, message): a document that the models refuse names the template
# (task, parameter) by its name, the field, and what is wrong with it
MODEL_REFUSALS = [
    (template_with(container={"command": ["python3"]}), "In the template 'b', container.image is missing."),
    (template_with(container={"image": ["python"], "command": "python3"}),
     "In the template 'b', container.command is text, where it must be a list (and 1 more field is wrong: "
     "container.image of the template 'b')."),
    (template_with(container={"image": "i", "env": [{"name": "HOME", "value": None}]}),
     "In the environment variable 'HOME' of the template 'b', value is null, where it must have a value."),
    (template_with(dag={"tasks": {"name": "x"}}), "In the template 'b', dag.tasks is a mapping, where it must be a list."),
    (task_with(dependencies=[{"a": 1}]),
     "In the task 'b' of the template 'main', dependencies[0] is a mapping, where it must be text."),
    (task_with(arguments={"parameters": [{"name": "n", "value": [1]}]}),
     "In the argument 'n' of the task 'b' of the template 'main', value is a list, where it must be text."),
    (task_with(template=None), "In the task 'b' of the template 'main', template is null, where it must have a value."),
    (document_with(templates=[{"name": "main", "dag": {"tasks": []}}, ["not", "a", "template"]]),
     "The template number 2 is a list, where it must be a mapping."),
    (document_with(templates=[{"dag": {"tasks": []}}]), "In the template number 1, name is missing."),
    (document_with(arguments={"parameters": [{"name": "rows", "value": {"n": 3}}]}),
     "In the pipeline parameter 'rows', value is a mapping, where it must be text."),
    (document_with(entrypoint=["main"]), "In the document, spec.entrypoint is a list, where it must be text."),
    (document_with(entrypoint=datetime.date(2024, 1, 31)),
     "In the document, spec.entrypoint is a date, where it must be text."),
    ({**document_with(), "metadata": {"annotations": {"note": {"a": 1}}}},
     "In the document, metadata.annotations.note is a mapping, where it must be text."),
    ({"spec": "main"}, "In the document, spec is text, where it must be a mapping."),
    # a component this system exported: its annotation's fields
    (own_annotation(name=None), "In the qel_plyx annotation of the template 'b', component.name is null, where it "
                                "must have a value."),
    (own_annotation(cell_code="%%%"),
     "In the qel_plyx annotation of the template 'b', component.cell_code is no Base64 text of UTF-8 characters."),
    (own_annotation(comments="WzFd"),  # [1]
     "In the component of the qel_plyx annotation of the template 'b', comments[0] is a number, where it must be "
     "a mapping."),
]


@pytest.mark.parametrize("document, message", MODEL_REFUSALS)
async def test_a_refused_document_is_named_by_template_field_and_fault(document, message, post_import):
    for import_type in ("dag", "ipynb"):
        code, _, reply = await post_import({"kfp_yaml": yaml.safe_dump(document), "import_type": import_type})
        assert (code, reply) == (500, {"message": message, "result": None})



async def test_a_pipeline_without_tasks_or_parameters_gives_an_empty_list(post_import):
    code, _, reply = await post_import({"kfp_yaml": EMPTY})
    assert (code, reply) == (200, {"message": "Success.", "result": []})


async def test_a_python_object_tag_is_refused_and_runs_nothing(post_import, tmp_path):
    marker = tmp_path / "ran"
    document = f"!!python/object/apply:os.system ['touch {marker}']\n"
    for import_type in ("dag", "ipynb"):
        code, _, reply = await post_import({"kfp_yaml": document, "import_type": import_type})
        assert code == 500 and reply["result"] is None
        assert "python/object" in reply["message"]
    assert not os.path.exists(marker)


async def test_non_ascii_text_is_escaped_and_counted_in_bytes(post_import):
    code, body, reply = await post_import({"kfp_yaml": compiled_text("unicode"), "import_type": "ipynb"})
    assert code == 200 and body.isascii()
    # the notebook text is itself default JSON: escaped, then escaped again
    assert reply["result"].isascii() and "J\\u00fcrgen \\u2713" in reply["result"]
    assert "J\\\\u00fcrgen" in body


@pytest.mark.parametrize(
    "body, status",
    [
        ("{not json", 400),  # refused by the server framework
        ("[1, 2]", 500),
        (json.dumps({"kfp_yaml": 5}), 500),
        (json.dumps({"kfp_yaml": "a: 1", "import_type": 3}), 500),
    ],
)
async def test_bodies_the_route_does_not_answer_get_the_framework_reply(body, status, post_import):
    code, reply, _ = await post_import(body, route_reply=False)
    assert code == status
    assert '"result"' not in reply


NEEDED = "it must be a JSON object with the pipeline's YAML text under \"kfp_yaml\"."


@pytest.mark.parametrize("body, message", [
    (b"", f"The request body is empty: {NEEDED}"),
    (b" \n", f"The request body is empty: {NEEDED}"),
    (b"null", f"The request body is JSON null: {NEEDED}"),
    (b'{"kfp_yaml": "\xff"}', "The request body is no UTF-8 text ('utf-8' codec can't decode byte 0xff in "
                               f"position 14: invalid start byte): {NEEDED}"),
])
async def test_bodies_that_name_no_pipeline_answer_400_in_the_reply_form(body, message, post_import):
    code, _, reply = await post_import(body)
    assert (code, reply) == (400, {"message": message, "result": None})


async def test_anonymous_requests_are_refused(anon_fetch):
    response = await anon_fetch(*ROUTE, method="POST", body=json.dumps({"kfp_yaml": CHAIN}))
    assert response.code == 403
    assert b"Success" not in response.body


def test_the_garbage_collector_runs_again_after_every_answer():
    # What the route's worker runs, here in this process.
    import gc

    assert gc.isenabled()
    for body in ({"kfp_yaml": CHAIN}, {"kfp_yaml": CYCLE}, {"kfp_yaml": "a: [1"},
                 {"kfp_yaml": CHAIN, "import_type": "json"}):
        answer_import(json.dumps(body).encode())
        assert gc.isenabled()
    gc.disable()
    try:
        assert answer_import(json.dumps({"kfp_yaml": CHAIN}).encode())[0] == 200
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_the_route_reads_with_the_safe_loader_in_c_where_there_is_one():
    expected = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    assert YamlLoader is expected
    assert issubclass(YamlLoader, yaml.constructor.SafeConstructor)
