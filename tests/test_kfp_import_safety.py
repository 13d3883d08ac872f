"""What no document may do to the Kubeflow import route or the server: nest
deeper than the reader can follow, amplify its errors through aliases, lose
tasks in silence, or hold up the server's other requests while it is read."""

import asyncio
import functools
import json
import os
import time

import nbformat
import pytest
import yaml
from traitlets.config import Config

from channel_kit import wait_until
from kfp_kit import COMPILED, compiled_text, container_template, grown_pipeline, workflow
from proctree import alive, below, command, cpu_seconds
from qel_plyx.server.handlers.pipeline_import import flowintake

ROUTE = ("qel-plyx", "pipeline", "import", "kfp")


@pytest.fixture
def post_import(jp_fetch):
    async def post(body):
        text = body if isinstance(body, (str, bytes)) else json.dumps(body)
        response = await jp_fetch(*ROUTE, method="POST", body=text, raise_error=False)
        return response.code, len(response.body), json.loads(response.body)

    return post


@pytest.fixture
def status_time(jp_fetch):
    """Seconds that GET /api/status takes to answer 200."""

    async def probe():
        start = time.perf_counter()
        response = await jp_fetch("api", "status", method="GET")
        assert response.code == 200
        return time.perf_counter() - start

    return probe


def nested(levels, style):
    """A pipeline document whose "spec" nests `levels` collections deep."""
    if style == "flow sequence":
        inner = "[" * levels + "]" * levels
    elif style == "flow mapping":
        inner = "{a: " * levels + "1" + "}" * levels
    elif style == "block sequence":
        inner = "- " * levels + "x"
    else:  # block mapping: a line per level, each indented one more
        return "spec:\n" + "".join(" " * (i + 1) + "a:\n" for i in range(levels)) + " " * (levels + 1) + "x\n"
    return "spec:\n  " + inner + "\n"


# Block mappings need a line per level, indented one column more each: past
# 10^3 levels their text grows with the square of the depth, so the table
# takes them at 10^3 only.
DEPTH_CASES = [(levels, style) for levels in (10**3, 10**4, 10**5)
               for style in ("flow sequence", "flow mapping", "block sequence")] + [(10**3, "block mapping")]


@pytest.mark.parametrize("levels, style", DEPTH_CASES)
async def test_documents_nested_too_deeply_are_refused_and_the_server_stays(levels, style, post_import,
                                                                            status_time):
    for import_type in ("dag", "ipynb"):
        code, _, reply = await post_import({"kfp_yaml": nested(levels, style), "import_type": import_type})
        assert code == 500 and reply["result"] is None
        assert reply["message"].startswith("The pipeline document is nested too deeply")
        assert f"more than {flowintake.MAX_NESTING_DEPTH} levels" in reply["message"]
    await status_time()


async def test_below_the_limit_the_document_is_read_as_usual(post_import):
    code, _, reply = await post_import({"kfp_yaml": nested(flowintake.MAX_NESTING_DEPTH - 5, "flow sequence")})
    # read, then refused by validation: "spec" is no mapping
    assert (code, reply["message"]) == (500, "In the document, spec is a list, where it must be a mapping.")


@pytest.mark.parametrize(
    "document, message",
    [
        # aliases repeat a deep node deeper still
        ("a: &a " + "[" * 600 + "]" * 600 + "\nspec: " + "[" * 500 + "*a" + "]" * 500 + "\n",
         "nested too deeply: its sequences and mappings (an alias counted"),
        ("spec: &s {arguments: *s}\n", "repeats a node that contains it"),
        # ten aliases of ten aliases ...: a few lines that no memory holds
        ("l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
            f"l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 10)}]\n" for i in range(1, 12)),
         "aliases repeat too much"),
    ],
)
async def test_aliases_cannot_nest_or_grow_without_end(document, message, post_import):
    code, _, reply = await post_import({"kfp_yaml": document})
    assert code == 500 and message in reply["message"] and reply["result"] is None


async def test_an_error_repeated_by_aliases_is_one_sentence(post_import):
    aliases = 200_000
    document = ("spec:\n  entrypoint: main\n  templates: []\n  arguments:\n    parameters:\n"
                "    - &p {name: [1]}\n" + "    - *p\n" * aliases)
    code, size, reply = await post_import({"kfp_yaml": document})
    assert (code, reply) == (500, {"message": "In the pipeline parameter number 1, name is a list, where it must be "
                                              f"text (and {aliases} more fields are wrong: name of the pipeline "
                                              "parameter number 2, name of the pipeline parameter number 3, name of "
                                              f"the pipeline parameter number 4 and {aliases - 3} more).",
                                   "result": None})
    assert size < 10_000


async def test_a_few_errors_name_the_first_and_the_rest_by_where_they_are(post_import):
    document = workflow([("a", "a", None)], parameters=[{"name": "x", "value": [1]}, {"name": [2]}])
    code, _, reply = await post_import({"kfp_yaml": yaml.safe_dump(document)})
    assert (code, reply["message"]) == (500, "In the pipeline parameter 'x', value is a list, where it must be text "
                                             "(and 1 more field is wrong: name of the pipeline parameter number 2).")


def five_tasks_four_names():
    """Five tasks; two of them run one template and two others run templates
    whose components bear one name."""
    twins = []
    for name, ident in (("left", "id-l"), ("right", "id-r")):
        template = container_template(name)
        template["metadata"] = {"annotations": {"qel_plyx": json.dumps(
            {"version": "1", "component": {"identifier": ident, "name": "twin"}})}}
        twins.append(template)
    tasks = [("load", "load", None), ("load-again", "load", ["load"]), ("left", "left", ["load"]),
             ("right", "right", ["load-again"]), ("end", "end", ["left", "right"])]
    return workflow(tasks, templates=[container_template("load"), *twins, container_template("end")])


async def test_every_task_of_the_document_is_imported(post_import):
    text = yaml.safe_dump(five_tasks_four_names())
    code, _, dag = await post_import({"kfp_yaml": text})
    assert code == 200
    assert [(c["component_id"], c["component_name"], c["parents_name"]) for c in dag["result"]] == [
        ("load", "load", []), ("load-load-again", "load-load-again", ["load"]), ("id-l", "twin", ["load"]),
        ("id-r", "twin-right", ["load-load-again"]), ("end", "end", ["twin", "twin-right"])]
    code, _, notebook = await post_import({"kfp_yaml": text, "import_type": "ipynb"})
    cells = nbformat.reads(notebook["result"], as_version=4).cells
    assert [c.id for c in cells] == [c["component_id"] for c in dag["result"]]
    assert cells[-1].metadata.canvas.parents == [{"id": "id-l", "name": "twin"},
                                                 {"id": "id-r", "name": "twin-right"}]


@pytest.mark.parametrize("import_type", ["dag", "ipynb"])
def test_a_reply_cannot_grow_far_beyond_its_document(import_type, monkeypatch):
    # What the route's worker runs, here in this process: many tasks of one
    # long template each carry its code, far more text than the document has.
    monkeypatch.setattr(flowintake, "REPLY_SIZE_FLOOR", 1024 * 1024)
    program = "x = 1\n" * 4000

    def answer(tasks):
        document = workflow([(f"t{i}", "long", None) for i in range(tasks)],
                            templates=[container_template("long", program)])
        body = {"kfp_yaml": yaml.safe_dump(document), "import_type": import_type}
        return json.loads(flowintake.answer_import(json.dumps(body).encode())[1])

    assert answer(20)["message"] == "Success."
    refused = answer(200)
    assert refused["result"] is None
    assert refused["message"] == ("The pipeline converts into a reply of more than 1048576 characters: "
                                  "its tasks or aliases repeat its texts too often.")


async def test_an_entrypoint_without_tasks_beside_other_templates_is_refused(post_import):
    text = yaml.safe_dump(workflow([], templates=[container_template("lonely")]))
    for import_type in ("dag", "ipynb"):
        code, _, reply = await post_import({"kfp_yaml": text, "import_type": import_type})
        assert (code, reply["result"]) == (500, None)
        assert reply["message"] == ("The entrypoint template 'main' has no tasks, so none of the "
                                    "pipeline's other templates (1 in all) would be imported.")


def odd_ids_document():
    """A compiled pipeline whose own annotation carries ids that are no cell
    ids, twice the same."""
    document = yaml.safe_load(compiled_text("chain"))
    for template in document["spec"]["templates"]:
        if "container" in template:
            template["metadata"] = {"annotations": {"qel_plyx": json.dumps(
                {"version": "1", "component": {"identifier": "an id / with spaces", "name": template["name"]}})}}
    return yaml.safe_dump(document)


@pytest.mark.parametrize("name", COMPILED + ["odd ids", "five tasks"])
async def test_every_imported_notebook_is_a_valid_notebook(name, post_import):
    text = {"odd ids": odd_ids_document, "five tasks": lambda: yaml.safe_dump(five_tasks_four_names())}.get(
        name, lambda: compiled_text(name))()
    code, _, reply = await post_import({"kfp_yaml": text, "import_type": "ipynb"})
    assert code == 200
    notebook = nbformat.reads(reply["result"], as_version=4)
    nbformat.validate(notebook)
    for cell in json.loads(reply["result"])["cells"]:
        assert cell["metadata"]["tags"] == [] and list(cell["metadata"]) == ["tags", "canvas"]
    assert len({cell.id for cell in notebook.cells}) == len(notebook.cells)


async def test_a_large_import_leaves_the_server_answering(post_import, status_time):
    text = grown_pipeline(3000)  # about 13 MB
    body = json.dumps({"kfp_yaml": text, "import_type": "dag"})
    await post_import({"kfp_yaml": compiled_text("chain")})  # a worker ready, as on a running server
    started = time.perf_counter()
    importing = asyncio.ensure_future(post_import(body))
    probes = []
    while not importing.done():
        probes.append(await status_time())
        await asyncio.sleep(0.02)
    code, _, reply = await importing
    took = time.perf_counter() - started
    assert code == 200 and len(reply["result"]) == 3001
    assert len(probes) >= 5, f"the import took {took:.2f} s"
    # The server answered all along: no answer waited for a good part of the
    # import, as answers would if the import held the server's loop. The
    # bound grows with the import's time, so that a loaded machine, slower
    # in everything, meets it too; how fast the answers come on an idle
    # machine is measured by bench/bench_import.py.
    assert max(probes) < max(1.0, took / 4), f"the import took {took:.2f} s; answers: {probes}"


@pytest.mark.parametrize(
    "jp_server_config",
    [Config({"ServerApp": {"jpserver_extensions": {"qel_plyx": True}, "allow_unauthenticated_access": False},
             "QelPlyxImportConfiguration": {"max_body_size": 4096}})],
)
async def test_bodies_beyond_the_setting_are_refused(post_import):
    small = {"kfp_yaml": yaml.safe_dump(workflow([("a", "a", None)]))}
    assert (await post_import(small))[0] == 200
    body = json.dumps({"kfp_yaml": "x" * 5000})
    code, _, reply = await post_import(body)
    assert code == 413 and reply["result"] is None
    assert reply["message"] == (f"The request body of {len(body)} bytes is larger than the 4096 bytes that this "
                                "route reads (setting QelPlyxImportConfiguration.max_body_size).")


@pytest.mark.parametrize("program, message", [
    # says that it is ready and ends on the first request, as a worker whose
    # reader crashed would
    ("import json, os, sys\nprint(json.dumps({'ready': True}), flush=True)\nsys.stdin.readline()\nos._exit(11)\n",
     "The import's worker process ended unexpectedly before the import was finished. "
     "The import can be asked for again."),
    # ends before it says that it is ready
    ("import sys; sys.exit(3)",
     "The pipeline could not be read: no import worker process could start (the worker process ended). "
     "The import can be asked for again."),
], ids=["dies", "cannot start"])
async def test_a_reader_that_dies_or_cannot_start_costs_its_request_alone(
        post_import, status_time, monkeypatch, program, message):
    import sys

    from qel_plyx.common.workerpool import Worker, WorkerPool
    from qel_plyx.server.handlers.pipeline_import import _importworkers

    pool = WorkerPool(lambda: Worker([sys.executable, "-c", program]), 1)
    monkeypatch.setattr(_importworkers, "_pool", lambda: pool)
    code, _, reply = await post_import({"kfp_yaml": compiled_text("chain")})
    assert (code, reply["result"]) == (500, None)
    assert reply["message"] == message
    await status_time()
    monkeypatch.undo()
    assert (await post_import({"kfp_yaml": compiled_text("chain")}))[0] == 200


# Texts that the route reads straight from the parser's events, and texts
# that it leaves to the loader: the same data either way.
LOADED_ALIKE = [
    "a: 1\nb: -2\nc: 0x1f\nd: 0o17\ne: 017\nf: 1_000\ng: 1:30\nh: +3\n",
    "a: 1.5\nb: .5\nc: 1e3\nd: 1.0e+3\ne: .inf\nf: -.Inf\ng: .nan\nh: 1:30.5\ni: '1.5'\n",
    "a: yes\nb: No\nc: on\nd: OFF\ne: True\nf: tRue\ng: 'yes'\nh: y\n",
    "a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: nul\ng: ''\nh: \"null\"\n",
    "a: 2001-12-14\nb: 2001-12-14t21:59:43.10-05:00\nc: 2001-12-14 21:59:43.10\nd: 20011214\n",
    "a: |\n  line one\n  [x]\nb: >\n  folded\n  text\nc: 'it''s'\nd: \"\\u00e9\\t\"\ne: caf\u00e9 \u2713\n",
    "? a\n: 1\nb: {x: [1, {y: z}], 3: four, null: n, true: t, 1.5: f}\n",
    "a: &x {k: [1, 2]}\nb: *x\nc: [*x, *x]\n",
    "a: 1\na: 2\n",
    "- <a\n- =b\n- ~x\n- .x\n- -x\n- +x\n",
    # left to the loader
    "a: !!str 1\nb: !!int '2'\nc: !!float 3\n",
    "base: &b {x: 1, y: 2}\nmore:\n  <<: *b\n  y: 3\n",
    "s: !!set {a, b}\no: !!omap [a: 1, b: 2]\nbin: !!binary aGk=\n",
    "",
    "--- 1\n",
]


@pytest.mark.parametrize("text", LOADED_ALIKE)
def test_the_route_reads_what_the_loader_reads(text):
    expected = yaml.load(text, Loader=flowintake.YamlLoader)
    assert repr(flowintake.load_document(text)) == repr(expected)


def test_aliases_are_one_object_as_the_loader_makes_them():
    document = flowintake.load_document("a: &x {k: [1]}\nb: *x\nc: [*x]\n")
    assert document["a"] is document["b"] is document["c"][0]


@pytest.mark.parametrize("text", ["a: [1\n", "a: b: c\n", "--- 1\n--- 2\n", "a: *nowhere\n",
                                  "a: &x 1\nb: &x 2\n", "a: !!python/name:os.system x\n", "\t- x\n",
                                  "[1, 2]: pair key\n"])
def test_texts_the_loader_refuses_get_its_error(text):
    with pytest.raises(yaml.YAMLError) as expected:
        yaml.load(text, Loader=flowintake.YamlLoader)
    with pytest.raises(type(expected.value)) as got:
        flowintake.load_document(text)
    assert str(got.value) == str(expected.value)


@functools.lru_cache(maxsize=1)
def slow_body() -> bytes:
    """A valid pipeline of 6000 tasks (26 MB) that an import worker reads
    and converts for seconds."""
    return json.dumps({"kfp_yaml": grown_pipeline(6000)}).encode()


def import_workers() -> list:
    """The import worker processes of this process's server."""
    return [pid for pid in below(os.getpid()) if "pipeline_import._importchild" in command(pid)]


@pytest.mark.parametrize(
    "jp_server_config",
    [Config({"ServerApp": {"jpserver_extensions": {"qel_plyx": True}, "allow_unauthenticated_access": False},
             "QelPlyxImportConfiguration": {"time_limit": 0.5}})],
)
async def test_imports_past_the_time_limit_end_their_workers_and_small_ones_beside_them_are_answered(
        post_import):
    small = {"kfp_yaml": compiled_text("chain")}
    assert (await post_import(small))[0] == 200  # a worker ready, as on a running server
    # Two slow documents take both import workers; the small one waits for a
    # worker that the time limit frees. A worker starts only when an import
    # needs one, so a second worker seen means both slow ones were taken; it
    # need not be seen beside the first, which the limit may have ended by
    # the time a loaded machine has started the second.
    seen = set(import_workers())
    slow = [asyncio.ensure_future(post_import(slow_body())) for _ in range(2)]

    def second_worker_seen():
        seen.update(import_workers())
        return len(seen) >= 2

    await wait_until(second_worker_seen)
    code, _, reply = await post_import(small)
    assert code == 200 and len(reply["result"]) == 4
    for code, _, reply in await asyncio.gather(*slow):
        assert (code, reply["result"]) == (504, None)
        assert reply["message"] == (
            "The import was stopped after 0.5 seconds, the time that one import may take (setting "
            "QelPlyxImportConfiguration.time_limit): reading and converting this pipeline takes longer. "
            "Import a smaller pipeline, or have the setting raised.")


async def test_imports_whose_clients_hung_up_end_their_workers_or_never_start(
        post_import, jp_http_port, jp_base_url, jp_auth_header):
    small = {"kfp_yaml": compiled_text("chain")}
    assert (await post_import(small))[0] == 200
    # What a worker's start and a small import take of the processor: beyond
    # it, a worker reads a slow document.
    [ready] = import_workers()
    started = cpu_seconds(ready)
    body = slow_body()
    head = (f"POST {jp_base_url}{'/'.join(ROUTE)} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: {jp_auth_header['Authorization']}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    clients = []
    for _ in range(4):
        reader, writer = await asyncio.open_connection("127.0.0.1", jp_http_port)
        writer.write(head + body)
        await writer.drain()
        clients.append(writer)
    # Two of them run, one on each import worker; two wait for those.
    await wait_until(lambda: len(import_workers()) == 2
                     and all(cpu_seconds(pid) > started + 0.5 for pid in import_workers()))
    running = import_workers()
    for writer in clients:  # all four hang up
        writer.close()
    # The running ones end their workers; the waiting ones never run (a
    # worker may have started for one whose hang-up came a moment later,
    # and waits idle).
    await wait_until(lambda: not any(alive(pid) for pid in running))
    await asyncio.sleep(3)
    assert [pid for pid in import_workers() if cpu_seconds(pid) > started + 0.5] == []
    code, _, reply = await post_import(small)
    assert code == 200 and len(reply["result"]) == 4
