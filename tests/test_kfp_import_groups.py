"""Kubeflow pipelines whose tasks live in groups (conditions, loops, exit
handlers, graph components), run no container, name their parents in a
`depends` expression, have exit templates of their own or pass values and
artifacts written in place: through the real import route, as the own
component list and as a notebook, every container task is a component with
its code, its parents and the comment lines that keep what the document
says of when and how often it runs and what it is given."""

import datetime
import json

import nbformat
import pytest
import yaml

from kfp_kit import COMPILED, compiled_text, container_template, repeated_conditions, repeated_groups

ROUTE = ("qel-plyx", "pipeline", "import", "kfp")

HEADS = '# runs when "{{tasks.flip.outputs.parameters.flip-Output}}" == "heads"'
TAILS = '# runs when "{{tasks.flip.outputs.parameters.flip-Output}}" == "tails"'
EACH_VALUE = "# runs once for each item of {{workflow.parameters.values}}"
EACH_WORD = '# runs once for each item of ["a", "b"]'
EACH_NUMBER = "# runs once for each item of [1, 2]"
GUARDED = "# guarded by an exit handler: the template 'shout' runs when the pipeline ends, whatever its outcome"
AT_THE_END = "# runs when the pipeline ends, whatever its outcome"
FLIP_2_TAILS = '# runs when "{{tasks.flip-2.outputs.parameters.flip-2-Output}}" == "tails"'


def entrypoint_lines(name, image, args):
    return [f"# The template '{name}' runs the entrypoint of its image (its container names no command): the "
            "import keeps what it runs as comments.", f"# image: {image}", f"# args: {json.dumps(args)}"]


def resource_lines(name):
    return [f"# The resource template '{name}' runs no container: the import keeps what it does as comments.",
            "# resource:", "#   action: create", "#   manifest:", "#     apiVersion: v1"]


def depends_document():
    """Tasks that name their parents the engine's newer way; d and e follow
    more than a plain conjunction, and g follows the group that runs c and f."""
    tasks = [
        {"name": "a", "template": "a"},
        {"name": "b", "template": "b"},
        {"name": "c", "template": "c", "depends": "a && b.Succeeded"},
        {"name": "d", "template": "d", "depends": "(a || c.Failed) && !b.Skipped"},
        {"name": "grouped", "template": "group", "depends": "c"},
        {"name": "g", "template": "g", "depends": "grouped"},
    ]
    group = {"name": "group", "dag": {"tasks": [
        {"name": "e", "template": "e"},
        {"name": "f", "template": "f", "depends": "e.AnySucceeded"}]}}
    templates = [container_template(n, code=f"def {n}_step():\n    return 1\n\n_outputs = {n}_step(**_parsed_args)\n")
                 for n in "abcdefg"]
    return yaml.safe_dump({"spec": {"entrypoint": "main", "arguments": {}, "templates": [
        {"name": "main", "dag": {"tasks": tasks}}, group, *templates]}})


# Per document: (name, parents, comment lines, the code after them), in the
# reply's order; a function's code is its definition line. A component of a
# template that runs no container has comment lines alone, one of which is
# given in place of the code.
GROUP_CASES = {
    "untyped": [("split", [], [], "def split(text):"), ("add", ["split"], [], "def add(a, b):")],
    "coin": [("flip", [], [], "def flip(seed):"), ("shout", ["flip"], [HEADS], "def shout(word):"),
             ("count", ["flip"], [TAILS], "def count(text):")],
    "loops": [("add", [], [EACH_VALUE], "def add(a, b):"), ("split", [], [], "def split(text):"),
              ("show", ["add"], [EACH_VALUE], "def show(value):"),
              ("shout", ["split"], [EACH_WORD], "def shout(word):")],
    "looped_condition": [("flip", [], [EACH_NUMBER], "def flip(seed):"), ("show", [], [], "def show(value):"),
                         ("shout", ["flip"], [EACH_NUMBER, HEADS], "def shout(word):")],
    "exit_handler": [("load", [], [GUARDED], "def load(n):"), ("show", ["load"], [GUARDED], "def show(value):"),
                     ("shout", ["show"], [AT_THE_END], "def shout(word):")],
    "volumes": [("make-config", [], resource_lines("make-config"), "#     kind: ConfigMap"),
                ("make-volume", [], resource_lines("make-volume"), "#     kind: PersistentVolumeClaim"),
                ("shout", ["make-config", "make-volume"], [], "def shout(word):")],
    # an artifact made outside a condition, a loop and a graph component, read inside each
    "artifact_groups": [("flip", [], [], "def flip(seed):"), ("produce", [], [], "def produce(out_path):"),
                        ("consume", ["flip", "produce"], [HEADS], "def consume(data_path):"),
                        ("consume-2", ["produce"], [EACH_WORD], "def consume(data_path):"),
                        ("consume-3", ["produce"], [], "def consume(data_path):")],
    # the inner condition names the outer group's input: the line says what it was given
    "nested_conditions": [("flip", [], [], "def flip(seed):"), ("flip-2", [], [], "def flip(seed):"),
                          ("shout", ["flip", "flip-2"], [HEADS, FLIP_2_TAILS], "def shout(word):")],
    # containers without a command (one without the key, one with an empty list)
    "image_entrypoints": [
        ("train", [], entrypoint_lines("train", "gcr.io/ml-pipeline/trainer:1.0",
                                       ["--rows", "{{inputs.parameters.rows}}", "--out", "/tmp/model"]), None),
        ("show-metadata", ["train"], entrypoint_lines(
            "show-metadata", "gcr.io/ml-pipeline/ui-metadata:1.0",
            ["--ui_metadata_path", "/tmp/outputs/mlpipeline-ui-metadata.json"]), None)],
    # loop items and a run parameter passed to a file input as artifacts written in place
    "raw_items": [("consume-3", [], ["# input greeting = {{workflow.parameters.greeting}}"], "def consume(data_path):"),
                  ("consume", [], ['# runs once for each item of [{"a": "x", "b": "y"}, {"a": "z", "b": "w"}]',
                                   "# input loop-item-param-1-subvar-a = {{item.a}}"], "def consume(data_path):"),
                  ("consume-2", [], ['# runs once for each item of ["one", "two"]',
                                     "# input loop-item-param-3 = {{item}}"], "def consume(data_path):")],
    "depends": [("a", [], [], "def a_step():"), ("b", [], [], "def b_step():"),
                ("c", ["a", "b"], [], "def c_step():"),
                ("d", ["a", "c", "b"], ["# depends on, by task name: (a || c.Failed) && !b.Skipped"],
                 "def d_step():"),
                ("e", ["c"], [], "def e_step():"),
                ("f", ["e"], ["# depends on, by task name: e.AnySucceeded"], "def f_step():"),
                ("g", ["f"], [], "def g_step():")],
}


def document_text(name):
    return depends_document() if name == "depends" else compiled_text(name)


@pytest.fixture
def post_import(jp_fetch):
    async def post(body):
        text = body if isinstance(body, (str, bytes)) else json.dumps(body)
        # Sent as JSON, as clients do: a form-encoded body of many "&" is refused by the server framework.
        response = await jp_fetch(*ROUTE, method="POST", body=text, raise_error=False,
                                  headers={"Content-Type": "application/json"})
        reply = json.loads(response.body)
        assert list(reply) == ["message", "result"]
        return response.code, reply

    return post


@pytest.mark.parametrize("name", list(GROUP_CASES))
async def test_every_container_task_imports_with_its_parents_and_comments(name, post_import):
    expected = GROUP_CASES[name]
    code, dag = await post_import({"kfp_yaml": document_text(name), "import_type": "dag"})
    assert (code, dag["message"]) == (200, "Success.")
    components = [c for c in dag["result"] if c["component_type"] != "PipelineParameters"]
    assert [(c["component_name"], c["parents_name"]) for c in components] == [(n, p) for n, p, _, _ in expected]
    for component, (_, _, comments, code_head) in zip(components, expected):
        lines = component["cell_code"].splitlines()
        assert lines[:len(comments)] == comments
        if code_head is None:  # the comment lines are the whole code
            assert lines == comments
        elif code_head.startswith("#"):  # a template that runs no container
            assert code_head in lines and all(line.startswith("#") for line in lines)
        else:
            assert lines[len(comments)] == code_head
    assert len({c["component_id"] for c in components}) == len(components)

    code, reply = await post_import({"kfp_yaml": document_text(name), "import_type": "ipynb"})
    assert code == 200
    notebook = nbformat.reads(reply["result"], as_version=4)
    nbformat.validate(notebook)
    ids = {c["component_name"]: c["component_id"] for c in components}
    assert [(cell.source, cell.metadata.canvas.parents) for cell in notebook.cells] == [
        (c["cell_code"], [{"id": ids[p], "name": p} for p in c["parents_name"]]) for c in components]


async def test_an_untyped_parameter_is_typed_by_its_value(post_import):
    _, dag = await post_import({"kfp_yaml": compiled_text("untyped")})
    assert [(p["name"], p["type"], p["value"]) for p in dag["result"][0]["cell_code"]] == [
        ("url", "str", "'gs://bucket/data.csv'"), ("rows", "int", "3")]


def spec_with(annotations=None, tasks=(("a", "a"),), templates=None, on_exit=None):
    templates = [container_template("a")] if templates is None else templates
    spec = {"entrypoint": "main", "arguments": {"parameters": [{"name": "n", "value": "1"}]},
            "templates": [{"name": "main", "dag": {"tasks": [{"name": n, "template": t} for n, t in tasks]}},
                          *templates]}
    if on_exit is not None:
        spec["onExit"] = on_exit
    return yaml.safe_dump({"metadata": {"annotations": annotations or {}}, "spec": spec})


def inputs(*declared):
    return {"pipelines.kubeflow.org/pipeline_spec": json.dumps({"inputs": list(declared)})}


SELF = {"name": "self", "dag": {"tasks": [{"name": "again", "template": "self"}]}}
LOOP_ONE = {"name": "one", "dag": {"tasks": [{"name": "to-two", "template": "two"}]}}
LOOP_TWO = {"name": "two", "dag": {"tasks": [{"name": "to-one", "template": "one", "when": "1 == 1"}]}}

# (document, message): refusals that name what is wrong, never a bare key
REFUSALS = [
    (compiled_text("recursive"), "The template 'graph-flip-until-tails-1' runs itself again inside its own tasks: "
                                 "recursive pipelines cannot be imported."),
    (spec_with(tasks=[("s", "self")], templates=[SELF]),
     "The template 'self' runs itself again inside its own tasks: recursive pipelines cannot be imported."),
    (spec_with(tasks=[("start", "one")], templates=[LOOP_ONE, LOOP_TWO]),
     "The template 'one' runs itself again inside its own tasks: recursive pipelines cannot be imported."),
    (spec_with(tasks=[("a", "a"), ("loop", "main")]),
     "Task 'loop' runs the entrypoint template 'main', inside which it lies: recursive pipelines cannot be "
     "imported."),
    (spec_with(tasks=[("a", "nowhere")]), "Task 'a' runs the template 'nowhere', which the pipeline does not have."),
    (spec_with(on_exit="gone"), "The workflow's onExit runs the template 'gone', which the pipeline does not have."),
    (spec_with(annotations=inputs({"name": "n", "type": "Integer"}, {"type": "String"})),
     'The declared input 2 of the pipeline_spec annotation has no "name".'),
]


@pytest.mark.parametrize("text, message", REFUSALS, ids=[
    "graph component", "itself", "through another", "entrypoint", "missing template", "missing exit",
    "input without name"])
async def test_refusals_say_what_is_wrong(text, message, post_import):
    for import_type in ("dag", "ipynb"):
        code, reply = await post_import({"kfp_yaml": text, "import_type": import_type})
        assert (code, reply) == (500, {"message": message, "result": None})


async def test_an_exit_template_with_a_dag_is_expanded_after_the_last_tasks(post_import):
    cleanup = {"name": "cleanup", "dag": {"tasks": [{"name": "first", "template": "b"},
                                                     {"name": "second", "template": "c",
                                                      "dependencies": ["first"]}]}}
    text = spec_with(tasks=[("a", "a"), ("z", "z")],
                     templates=[container_template(n) for n in "abcz"] + [cleanup], on_exit="cleanup")
    _, dag = await post_import({"kfp_yaml": text})
    components = dag["result"][1:]
    assert [(c["component_name"], sorted(c["parents_name"])) for c in components] == [
        ("a", []), ("z", []), ("b", ["a", "z"]), ("c", ["b"])]
    assert all(c["cell_code"].startswith(AT_THE_END + "\n") for c in components[2:])
    assert components[2]["dependencies"] == ["a", "z"]


async def test_a_group_that_is_followed_passes_its_last_tasks_and_an_empty_one_its_parents(post_import):
    group = {"name": "group", "dag": {"tasks": [{"name": "inner-a", "template": "b"},
                                                 {"name": "inner-b", "template": "c", "dependencies": ["inner-a"]},
                                                 {"name": "inner-c", "template": "d"}]}}
    empty = {"name": "empty", "dag": {"tasks": []}}
    document = {"spec": {"entrypoint": "main", "arguments": {}, "templates": [
        {"name": "main", "dag": {"tasks": [
            {"name": "a", "template": "a"},
            {"name": "g", "template": "group", "dependencies": ["a"]},
            {"name": "nothing", "template": "empty", "dependencies": ["g"]},
            {"name": "z", "template": "z", "dependencies": ["nothing"]}]}},
        group, empty, *[container_template(n) for n in "abcdz"]]}}
    _, dag = await post_import({"kfp_yaml": yaml.safe_dump(document)})
    assert [(c["component_name"], c["parents_name"], c["dependencies"]) for c in dag["result"]] == [
        ("a", [], None), ("b", ["a"], ["a"]), ("d", ["a"], ["a"]), ("c", ["b"], ["inner-a"]),
        ("z", ["c", "d"], ["inner-b", "inner-c"])]


@pytest.mark.parametrize("kind, content", [
    ("script", {"image": "python:3.9", "source": "print('hi')\nprint('there')\n"}),
    ("suspend", {"duration": "20s"}),
    ("steps", [[{"name": "one", "template": "a"}]]),
])
async def test_a_template_of_another_kind_keeps_what_it_does_as_comments(kind, content, post_import):
    text = spec_with(tasks=[("odd", "odd")], templates=[{"name": "odd", kind: content}])
    _, dag = await post_import({"kfp_yaml": text})
    code = dag["result"][1]["cell_code"]
    assert code.startswith(f"# The {kind} template 'odd' runs no container")
    assert all(line.startswith("#") for line in code.splitlines())
    if kind == "script":
        assert "#   source:\n#     print('hi')\n#     print('there')\n" in code


def doubling(levels, when=None):
    """Group templates each running the next one twice: a few lines that
    expand into 2**levels tasks (the first two on the condition `when`)."""
    templates = [container_template("leaf")]
    for level in range(levels):
        inner = f"level-{level + 1}" if level + 1 < levels else "leaf"
        tasks = [{"name": "left", "template": inner}, {"name": "right", "template": inner}]
        if when is not None and level == 0:
            for task in tasks:
                task["when"] = when
        templates.append({"name": f"level-{level}", "dag": {"tasks": tasks}})
    return spec_with(tasks=[("top", "level-0")], templates=templates)


def with_group_arguments(text, template, parameters):
    """The tasks of `template` pass `parameters` to the group they run."""
    document = json.loads(text)
    for kfp_template in document["spec"]["templates"]:
        if kfp_template["name"] == template:
            for task in kfp_template["dag"]["tasks"]:
                task["arguments"] = {"parameters": parameters}
    return json.dumps(document)


REPEATED_TOO_OFTEN = ("The pipeline's groups repeat the texts of their tasks (conditions, loops, inputs, depends "
                      "expressions) into more than 67108864 characters: its group templates run one another too often.")
LONG_LISTS = 100_000


def nested(levels):
    templates = [container_template("leaf")]
    for level in range(levels):
        inner = f"level-{level + 1}" if level + 1 < levels else "leaf"
        templates.append({"name": f"level-{level}", "dag": {"tasks": [{"name": "in", "template": inner}]}})
    return spec_with(tasks=[("top", "level-0")], templates=templates)


@pytest.mark.parametrize("text, message", [
    (doubling(40), "The pipeline's groups expand into more than 100000 tasks and dependencies: its group "
                   "templates run one another too often."),
    (nested(5000), "The pipeline's groups nest more than 200 deep (at the template 'level-200')."),
    (doubling(12, when="'" + "x" * 20000 + "' == 'x'"), REPEATED_TOO_OFTEN),
    (repeated_conditions(), REPEATED_TOO_OFTEN),
    # a long depends expression or dependency list is read again each time its group runs
    (repeated_groups([{"name": "a", "template": "leaf"},
                      {"name": "b", "template": "leaf", "depends": " && ".join(["a"] * LONG_LISTS)}]),
     REPEATED_TOO_OFTEN),
    (repeated_groups([{"name": "a", "template": "leaf"},
                      {"name": "b", "template": "leaf", "dependencies": ["a"] * LONG_LISTS}]),
     # ten times the tasks and dependencies written: 2 + 2 * 16 + 1 tasks and the list
     f"The pipeline's groups expand into more than {10 * (35 + LONG_LISTS)} tasks and dependencies: its group "
     "templates run one another too often."),
    (with_group_arguments(repeated_groups([{"name": "a", "template": "leaf"}]), "g1",
                          [{"name": f"p{i}", "value": ""} for i in range(20_000)]), REPEATED_TOO_OFTEN),
], ids=["doubling", "nesting", "long condition on many tasks", "long conditions on empty groups",
        "long depends in groups run often", "long dependencies in groups run often",
        "many inputs of groups run often"])
async def test_groups_cannot_expand_without_bound(text, message, post_import):
    code, reply = await post_import({"kfp_yaml": text})
    assert (code, reply) == (500, {"message": message, "result": None})


async def test_groups_within_the_bounds_expand_whole(post_import):
    _, dag = await post_import({"kfp_yaml": doubling(8)})
    assert len(dag["result"]) == 1 + 2**8
    _, dag = await post_import({"kfp_yaml": nested(150)})
    assert [c["component_name"] for c in dag["result"]] == ["Parameters", "leaf"]


def comment_head(component):
    return [line for line in component["cell_code"].splitlines() if line.startswith("# runs")]


async def test_conditions_and_loops_on_container_tasks_are_kept(post_import):
    # as Workflows written by hand put them, without run arguments at all
    tasks = [{"name": "a", "template": "a", "withItems": [1, {"k": "v"}]},
             {"name": "b", "template": "b", "withParam": "{{tasks.a.outputs.result}}", "dependencies": ["a"]},
             {"name": "c", "template": "c", "withSequence": {"count": "3"}},
             {"name": "d", "template": "d", "when": "{{tasks.a.outputs.result}} == x", "dependencies": ["a"]},
             # YAML reads an unquoted 2024-01-31 as a date, which JSON has no form for
             {"name": "e", "template": "e", "withItems": [datetime.date(2024, 1, 31)]}]
    document = {"spec": {"entrypoint": "main", "templates": [
        {"name": "main", "dag": {"tasks": tasks}}, *[container_template(n) for n in "abcde"]]}}
    for import_type in ("dag", "ipynb"):
        code, reply = await post_import({"kfp_yaml": yaml.safe_dump(document), "import_type": import_type})
        assert code == 200
    _, dag = await post_import({"kfp_yaml": yaml.safe_dump(document)})
    assert {c["component_name"]: comment_head(c) for c in dag["result"]} == {
        "a": ['# runs once for each item of [1, {"k": "v"}]'],
        "b": ["# runs once for each item of {{tasks.a.outputs.result}}"],
        "c": ['# runs once for each number of the sequence {"count": "3"}'],
        "d": ["# runs when {{tasks.a.outputs.result}} == x"],
        "e": ['# runs once for each item of ["2024-01-31"]']}


async def test_a_groups_inputs_are_named_by_what_its_task_passes(post_import):
    group = {"name": "group", "inputs": {"parameters": [{"name": "limit"}], "artifacts": [{"name": "data"}]},
             "dag": {"tasks": [{"name": "inner", "template": "b", "when": "{{inputs.parameters.limit}} > 2",
                                "withParam": "{{inputs.artifacts.data}}"}]}}
    text = spec_with(tasks=[("a", "a"), ("g", "group")], templates=[container_template("a"), container_template("b"),
                                                                    group])
    document = yaml.safe_load(text)
    main = document["spec"]["templates"][0]["dag"]["tasks"]
    main[0]["when"] = "{{inputs.parameters.n}} > 0"
    main[1]["arguments"] = {"parameters": [{"name": "limit", "value": "{{inputs.parameters.n}}"}],
                            "artifacts": [{"name": "data", "from": "{{tasks.a.outputs.artifacts.out}}"}]}
    _, dag = await post_import({"kfp_yaml": yaml.safe_dump(document)})
    # the entrypoint's inputs are the pipeline's run arguments
    assert {c["component_name"]: comment_head(c) for c in dag["result"][1:]} == {
        "a": ["# runs when {{workflow.parameters.n}} > 0"],
        "b": ["# runs when {{workflow.parameters.n}} > 2",
              "# runs once for each item of {{tasks.a.outputs.artifacts.out}}"]}


async def test_compiled_pipelines_show_no_inputs_their_templates_hold(post_import):
    """The 1.x compiler writes constants into the templates and passes only
    references: no component of its pipelines gets input lines."""
    for name in [*COMPILED, *(n for n in GROUP_CASES if n not in ("raw_items", "depends"))]:
        _, dag = await post_import({"kfp_yaml": compiled_text(name)})
        assert dag["message"] == "Success."
        assert not [c["component_name"] for c in dag["result"][1:] if "# input " in c["cell_code"]], name


SAY = {"name": "say", "inputs": {"parameters": [{"name": "message"}], "artifacts": [{"name": "text", "path": "/t"}]},
       "container": {"image": "alpine", "command": ["echo", "{{inputs.parameters.message}}"]}}
SAY_CODE = "echo '{{inputs.parameters.message}}'"


def argo(tasks, *templates, **spec):
    """A hand-written Workflow whose entrypoint DAG runs `tasks`; the
    template `say` and containers named by the other tasks are there."""
    named = {t["name"] for t in templates}
    extra = [container_template(t["template"]) for t in tasks
             if t.get("template") not in named | {"say", None}]
    return yaml.safe_dump({"apiVersion": "argoproj.io/v1alpha1", "kind": "Workflow", "spec": {
        "entrypoint": "main", **spec,
        "templates": [{"name": "main", "dag": {"tasks": tasks}}, SAY, *templates,
                      *{t["name"]: t for t in extra}.values()]}})


def say(name, parameters=None, artifacts=None, **task):
    arguments = {}
    if parameters is not None:
        arguments["parameters"] = [{"name": "message", "value": v} for v in parameters]
    if artifacts is not None:
        arguments["artifacts"] = artifacts
    return {"name": name, "template": "say", "arguments": arguments, **task}


def grouped(task_arguments, inner_artifacts=None, inner_value="{{inputs.parameters.message}}", **spec):
    """The entrypoint runs the group `g`, passing `task_arguments`; inside,
    the task `inner` runs `say` with what the group was given."""
    inner = say("inner", [inner_value], inner_artifacts)
    group = {"name": "g", "inputs": {"parameters": [{"name": "message"}], "artifacts": [{"name": "text"}]},
             "dag": {"tasks": [inner]}}
    return argo([{"name": "run-g", "template": "g", "arguments": task_arguments}], group, **spec)


FROM_GROUP_INPUT = [{"name": "text", "from": "{{inputs.artifacts.text}}"}]

# (document, the lines that head the code of each component that runs `say`)
GIVEN_CASES = {
    # two tasks of one template told apart by what they pass; references are not shown
    "literal values": (argo([say("a", ["alpha"]), say("b", ["beta"]), say("c", ["{{tasks.a.outputs.result}}"]),
                             say("d", ["line one\nline two"])]),
                       [["# input message = alpha"], ["# input message = beta"], [],
                        ["# input message =", "#   line one", "#   line two"]]),
    # a value that a config map (or the run) supplies is no value of the document
    "value from elsewhere": (argo([{"name": "a", "template": "say", "arguments": {"parameters": [
        {"name": "message", "valueFrom": {"configMapKeyRef": {"name": "settings", "key": "greeting"}}}]}}]),
        [[]]),
    "literal passed into a group": (grouped({"parameters": [{"name": "message", "value": "alpha"}]}),
                                    [["# input message = alpha"]]),
    "reference passed into a group": (grouped({"parameters": [{"name": "message", "value": "{{workflow.name}}"}]}),
                                      [[]]),
    "raw data in place": (argo([say("a", artifacts=[{"name": "text", "raw": {"data": "hello"}, "optional": True,
                                                     "archive": {"none": {}}}])]),
                          [["# input text = hello"]]),
    "locations in place": (argo([say("a", artifacts=[
        {"name": "text", "s3": {"key": "data/in.csv", "bucket": "lake"}},
        {"name": "repo", "git": {"repo": "https://example.org/r.git"}},
        {"name": "page", "http": {"url": "https://example.org/p"}},
        {"name": "blob", "gcs": {"key": "k"}}, {"name": "obj", "oss": {"key": "o"}},
        {"name": "file", "hdfs": {"path": "/h"}}, {"name": "jar", "artifactory": {"url": "https://a/j"}}])]),
                           [["# input text from s3:", "#   bucket: lake", "#   key: data/in.csv",
                             "# input repo from git:", "#   repo: https://example.org/r.git",
                             "# input page from http:", "#   url: https://example.org/p",
                             "# input blob from gcs:", "#   key: k", "# input obj from oss:", "#   key: o",
                             "# input file from hdfs:", "#   path: /h",
                             "# input jar from artifactory:", "#   url: https://a/j"]]),
    # the group's task writes the data in place; its inner task names the group's input
    "raw data passed into a group": (
        grouped({"parameters": [{"name": "message", "value": "{{item}}"}],
                 "artifacts": [{"name": "text", "raw": {"data": "{{inputs.parameters.n}} rows"}}]},
                FROM_GROUP_INPUT, arguments={"parameters": [{"name": "n", "value": "3"}]}),
        [["# input text = {{workflow.parameters.n}} rows"]]),
    "location passed into a group": (
        grouped({"artifacts": [{"name": "text", "s3": {"key": "k"}}]}, FROM_GROUP_INPUT, inner_value="{{x}}"),
        [["# input text from s3:", "#   key: k"]]),
    # the run's own artifacts are the entrypoint's inputs
    "run artifact": (argo([say("a", artifacts=FROM_GROUP_INPUT)],
                          arguments={"parameters": [{"name": "n", "value": "3"}],
                                     "artifacts": [{"name": "text", "raw": {"data": "{{workflow.parameters.n}}"}}]}),
                     [["# input text = {{workflow.parameters.n}}"]]),
}


@pytest.mark.parametrize("name", list(GIVEN_CASES))
async def test_what_a_task_is_given_heads_its_code(name, post_import):
    text, heads = GIVEN_CASES[name]
    code, dag = await post_import({"kfp_yaml": text})
    assert (code, dag["message"]) == (200, "Success.")
    components = [c for c in dag["result"] if c["component_type"] != "PipelineParameters"]
    # the component's code stays the template's own
    assert [c["cell_code"].splitlines() for c in components] == [head + [SAY_CODE] for head in heads]
    code, reply = await post_import({"kfp_yaml": text, "import_type": "ipynb"})
    notebook = nbformat.reads(reply["result"], as_version=4)
    nbformat.validate(notebook)
    assert [cell.source for cell in notebook.cells] == [c["cell_code"] for c in components]


def on_exit_tasks():
    """a (with the exit container `cleanup`) before b; the group task g
    (with the exit DAG `report`) after b; z after nothing."""
    group = {"name": "group", "dag": {"tasks": [{"name": "inner", "template": "c"}]}}
    report = {"name": "report", "dag": {"tasks": [{"name": "gather", "template": "d"},
                                                   {"name": "send", "template": "e", "dependencies": ["gather"]}]}}
    tasks = [{"name": "a", "template": "a", "onExit": "cleanup", "when": "{{workflow.parameters.n}} > 1"},
             {"name": "b", "template": "b", "dependencies": ["a"]},
             {"name": "g", "template": "group", "dependencies": ["b"], "onExit": "report"},
             {"name": "z", "template": "z"}]
    return tasks, [group, report, *[container_template(n) for n in ("cleanup", "c", "d", "e")]]


async def test_a_tasks_own_exit_template_runs_after_it_whatever_its_outcome(post_import):
    tasks, templates = on_exit_tasks()
    text = argo(tasks, *templates, container_template("final"), onExit="final",
                arguments={"parameters": [{"name": "n", "value": "2"}]})
    for import_type in ("dag", "ipynb"):
        code, reply = await post_import({"kfp_yaml": text, "import_type": import_type})
        assert code == 200
    notebook = nbformat.reads(reply["result"], as_version=4)
    nbformat.validate(notebook)
    _, dag = await post_import({"kfp_yaml": text})
    components = {c["component_name"]: c for c in dag["result"][1:]}
    assert {n: sorted(c["parents_name"]) for n, c in components.items()} == {
        # b follows a alone; the exit templates follow their tasks; the
        # pipeline's exit follows every last task, the task exits among them
        "a": [], "b": ["a"], "cleanup": ["a"], "c": ["b"], "d": ["c"], "e": ["d"], "z": [],
        "final": ["c", "cleanup", "e", "z"]}
    heads = {n: [line for line in c["cell_code"].splitlines() if line.startswith("# runs")]
             for n, c in components.items()}
    assert heads["cleanup"] == ["# runs when {{workflow.parameters.n}} > 1",
                                "# runs when the task 'a' ends, whatever its outcome"]
    assert heads["d"] == heads["e"] == ["# runs when the task 'g' ends, whatever its outcome"]
    assert components["cleanup"]["dependencies"] == ["a"]


async def test_a_task_exit_that_runs_its_own_group_again_is_refused(post_import):
    group = {"name": "group", "dag": {"tasks": [{"name": "inner", "template": "c", "onExit": "group"}]}}
    text = argo([{"name": "g", "template": "group"}], group, container_template("c"))
    code, reply = await post_import({"kfp_yaml": text})
    assert (code, reply["message"]) == (500, "The template 'group' runs itself again inside its own tasks: recursive "
                                             "pipelines cannot be imported.")


READS_V1 = "the import reads Kubeflow v1 pipelines (Argo Workflows, as the kfp 1.x compiler writes them)."
ARTIFACT_OWNER = "the artifact argument 'text' of the task 'a' of the template 'main'"

# (kfp_yaml, message): what the import cannot read, named for what it is
FORM_REFUSALS = [
    (argo([{"name": "a", "templateRef": {"name": "shared", "template": "greet"}}]),
     "The task 'a' of the template 'main' runs the template 'greet' of the WorkflowTemplate 'shared' (templateRef), "
     "which another document holds: the import reads one document, and imports only the templates that it holds."),
    (argo([{"name": "a", "templateRef": {"name": "shared", "template": "greet", "clusterScope": True}}]),
     "The task 'a' of the template 'main' runs the template 'greet' of the ClusterWorkflowTemplate 'shared' "
     "(templateRef), which another document holds: the import reads one document, and imports only the templates "
     "that it holds."),
    (argo([say("ok"), {"name": "a", "templateRef": "shared"}]),
     "The task 'a' of the template 'main' runs a template of another document (templateRef): the import reads one "
     "document, and imports only the templates that it holds."),
    ("\ud800", "The pipeline's YAML text holds a character that is no Unicode character at line 1, column 1: U+D800, "
               "one half of a surrogate pair without its other half."),
    ('spec:\n  entrypoint: main\n  templates:\n  - name: "ma\udfffin"\n',
     "The pipeline's YAML text holds a character that is no Unicode character at line 4, column 14: U+DFFF, one half "
     "of a surrogate pair without its other half."),
    (yaml.safe_dump({"pipelineSpec": {"root": {}, "deploymentSpec": {}}, "runtimeConfig": {}}),
     "The document is a Kubeflow v2 pipeline (it has pipelineSpec), and v2 pipelines are not read: " + READS_V1),
    (yaml.safe_dump({"pipelineInfo": {"name": "p"}, "root": {}, "components": {}, "deploymentSpec": {}}),
     "The document is a Kubeflow v2 pipeline (it has pipelineInfo, root, deploymentSpec, components), and v2 "
     "pipelines are not read: " + READS_V1),
    (yaml.safe_dump({"apiVersion": "apps/v1", "kind": "Deployment", "spec": {"replicas": 1, "template": {}}}),
     "The document is a Deployment (apps/v1), not a Kubeflow v1 pipeline: " + READS_V1),
    ("steps: []\n", "The document has no spec, so it is no Kubeflow v1 pipeline: " + READS_V1),
    (argo([say("a", onExit=["x"])]),
     "The onExit of the task 'a' of the template 'main' must name a template, not hold [\"x\"]."),
    (argo([say("a", onExit="gone")]),
     "The onExit of the task 'a' of the template 'main' runs the template 'gone', which the pipeline does not have."),
    (argo([say("a", artifacts=[{"name": "text", "raw": "hello"}])],),
     f"In {ARTIFACT_OWNER}, raw is text, where it must be a mapping."),
    (argo([say("a", artifacts=[{"name": "text", "s3": ["k"]}])]),
     f"In {ARTIFACT_OWNER}, s3 is a list, where it must be a mapping."),
    (argo([say("a", artifacts=[{"name": "text", "raw": {}}])]), f"In {ARTIFACT_OWNER}, raw.data is missing."),
    (argo([say("a", artifacts=[{"name": "text", "raw": {"data": 3}}])]),
     f"In {ARTIFACT_OWNER}, raw.data is a number, where it must be text."),
    (argo([say("a", artifacts=[{"name": "text", "from": ["x"]}])]),
     f"In {ARTIFACT_OWNER}, from is a list, where it must be text."),
    (argo([say("a", artifacts=[{"raw": {"data": "x"}}])]),
     "In the artifact argument number 1 of the task 'a' of the template 'main', name is missing."),
    (argo([say("a")], arguments={"artifacts": {"name": "text"}}),
     "In the document, spec.arguments.artifacts is a mapping, where it must be a list."),
]


@pytest.mark.parametrize("text, message", FORM_REFUSALS, ids=[
    "templateRef", "cluster templateRef", "templateRef without names", "lone surrogate",
    "surrogate in a template name", "v2 pipeline job", "v2 pipeline spec", "deployment", "no spec",
    "task onExit no name", "task onExit missing", "raw text", "s3 list", "raw without data", "raw data number",
    "from list", "artifact without name", "run artifacts no list"])
async def test_what_the_import_cannot_read_is_named(text, message, post_import):
    for import_type in ("dag", "ipynb"):
        code, reply = await post_import({"kfp_yaml": text, "import_type": import_type})
        assert (code, reply) == (500, {"message": message, "result": None})
