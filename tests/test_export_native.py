"""Own-format export: the component list read from a notebook's canvas
metadata, through the route of a real server, byte for byte."""

import json
import os
from types import SimpleNamespace

import pytest

from qel_plyx.server.handlers.pipeline_export.nativeflowout import QelPlyxPipelineOutfeed

from export_kit import code_cell, export, notebook

PARAMS = [{"name": "alpha", "type": "float", "value": "0.5", "metadata": {"k": 1}}]

# B is A's child; C is no component; D has no optional keys and a text source.
CELLS = [
    code_cell(["a = 1\n", "b = 2"], id="A", name="Load", componentType="CodeCell",
              headerColor="red", parents=[], comments=[{"message": "hi", "writer": "me"}]),
    code_cell("x = a + b", id="B", name="Tr\u00e4in", componentType="CodeCell",
              parents=[{"id": "A", "name": "Load"}]),
    code_cell("# notes", isComponent=False),
    code_cell("", id="D", name="Nil", componentType="CodeCell", headerColor=None,
              comments=None, parents=[{"id": "B", "name": "Tr\u00e4in"}, {"id": "A", "name": "Load"}]),
]


@pytest.fixture
def write_notebook(jp_root_dir):
    def write(content, name="nb.ipynb"):
        path = jp_root_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content))
        return path

    return write


def entry(cid, name, code, parents, comments=(), color="transparent"):
    return {"comments": list(comments) if comments is not None else None, "component_id": cid,
            "component_name": name, "component_type": "CodeCell", "cell_code": code,
            "headercolor": color, "parents_name": parents}


PSEUDO = {"component_id": "", "component_name": "Parameters",
          "component_type": "PipelineParameters", "cell_code": PARAMS, "parents_name": []}
A = entry("A", "Load", "a = 1\nb = 2", [], [{"message": "hi", "writer": "me"}], "red")
D_ALL = entry("D", "Nil", "", ["Tr\u00e4in", "Load"], None, None)


@pytest.mark.parametrize("selection, expected", [
    ([], [PSEUDO, A, entry("B", "Tr\u00e4in", "x = a + b", ["Load"]), D_ALL]),
    (["B"], [PSEUDO, entry("B", "Tr\u00e4in", "x = a + b", [])]),  # parent A not selected
    (["D", "A", "nope", "C"], [PSEUDO, A, entry("D", "Nil", "", ["Load"], None, None)]),
])
async def test_component_list_byte_for_byte(jp_fetch, write_notebook, selection, expected):
    write_notebook(notebook(CELLS, PARAMS))
    status, reply = await export(jp_fetch, "native", cell_id=json.dumps(selection))
    assert (status, reply["pipeline_type"]) == (200, "json")
    # the standard writer's one-line form: non-ASCII escaped, keys in order
    assert reply["pipeline_contents"] == json.dumps(expected)
    assert reply["pipeline_contents"].isascii()


@pytest.mark.parametrize("nb, expected", [
    (notebook([], []), "[]"),
    (notebook([code_cell("y", id="Y", name="Y", componentType="CodeCell", parents=[])],
              canvas=False),
     json.dumps([entry("Y", "Y", "y", [])])),
])
async def test_without_parameters_there_is_no_pseudo_component(jp_fetch, write_notebook, nb,
                                                               expected):
    write_notebook(notebook([], []) if nb is None else nb)
    status, reply = await export(jp_fetch, "native")
    assert reply == {"pipeline_contents": expected, "pipeline_type": "json"}


async def test_kernel_id_and_sub_folder(jp_fetch, write_notebook):
    write_notebook(notebook(CELLS, PARAMS), "sub/deeper/nb.ipynb")
    replies = [await export(jp_fetch, "native", kernel_id=k, ipynb_name="sub/deeper/nb.ipynb")
               for k in ("one", "two")]
    assert replies[0] == replies[1] and replies[0][0] == 200


def broken(cell_change=None, nb_change=None):
    cells = json.loads(json.dumps(CELLS))
    nb = notebook(cells, PARAMS)
    if cell_change:
        cell_change(cells)
    if nb_change:
        nb_change(nb)
    return nb


@pytest.mark.parametrize("nb, cell_id, message", [
    (broken(nb_change=lambda nb: nb.pop("cells")), "[]", "'cells'"),
    (broken(nb_change=lambda nb: nb.pop("metadata")), "[]", "'metadata'"),
    (broken(nb_change=lambda nb: nb["metadata"]["canvas"].pop("parameters")), "[]", "'parameters'"),
    (broken(lambda c: c[2]["metadata"]["canvas"].pop("isComponent")), "[]", "'isComponent'"),
    (broken(lambda c: c[2]["metadata"].pop("canvas")), "[]", "'canvas'"),
    (broken(lambda c: c[1]["metadata"]["canvas"].pop("name")), "[]", "'name'"),
    (broken(lambda c: c[1]["metadata"]["canvas"]["parents"][0].pop("name")), "[]", "'name'"),
    (broken(lambda c: c[1].pop("source")), "[]", "'source'"),
    # every parent entry of an exported component has its id read
    *[(broken(lambda c: c[3]["metadata"]["canvas"]["parents"][0].pop("id")), cell_id, "'id'")
      for cell_id in ("[]", '["D"]', '["D", "B"]')],
    # an unselected cell is not read past its id
    (broken(lambda c: c[1]["metadata"]["canvas"].pop("name")), '["A"]', None),
    (broken(lambda c: c[1]["metadata"]["canvas"].update(name=3)), "[]", "int"),
    (broken(lambda c: c[1]["metadata"]["canvas"].update(comments="x")), "[]", "str"),
    (broken(lambda c: c[1]["metadata"].update(canvas=None)), "[]", "NoneType"),
    (broken(lambda c: c[1].update(source=["a", 1])), "[]", "int"),
    (broken(nb_change=lambda nb: nb["metadata"]["canvas"].update(parameters={"a": 1})), "[]",
     "parameters"),
    # the whole message says what lacks the key and where
    (broken(lambda c: c[2]["metadata"].pop("canvas")), "[]", "The metadata of cell 3 of the notebook has no 'canvas'."),
    (broken(lambda c: c[1]["metadata"]["canvas"]["parents"][0].pop("name")), "[]",
     "Parent entry 1 in the canvas metadata of cell 2 of the notebook has no 'name'."),
    (broken(lambda c: c[1].pop("source")), "[]", "Cell 2 of the notebook has no 'source'."),
    (broken(nb_change=lambda nb: nb["metadata"]["canvas"].pop("parameters")), "[]",
     "The notebook's canvas metadata has no 'parameters'."),
    (broken(nb_change=lambda nb: nb.pop("cells")), "[]", "The notebook has no 'cells'."),
    # a notebook made with the magic commands: no cell was drawn on a canvas
    (notebook([{"cell_type": "code", "source": "x = 1", "metadata": {}, "outputs": [], "execution_count": None}],
              canvas=False), "[]",
     "The notebook's cells carry no \"canvas\" metadata: the own-format export reads the pipeline from what a "
     "canvas front-end writes there; use the script or Tarvel export for a pipeline made with the magic commands."),
    (broken(), "null", "NoneType"),
    (broken(), "[", "cell_id must be the JSON text of an array of component ids; it is no JSON text: "
                    "Expecting value: line 1 column 2 (char 1)"),
    (broken(), "", "cell_id must be the JSON text of an array of component ids; it is no JSON text: "
                   "Expecting value: line 1 column 1 (char 0)"),
    ([1, 2], "[]", "list"),
])
async def test_faulty_notebooks_answer_an_error_pair(jp_fetch, write_notebook, nb, cell_id,
                                                     message):
    write_notebook(nb)
    status, reply = await export(jp_fetch, "native", cell_id=cell_id)
    if message is None:
        assert reply["pipeline_type"] == "json"
        return
    assert (status, reply["pipeline_type"]) == (400, "error")
    assert message in reply["pipeline_contents"]


async def test_missing_and_outside_paths_do_not_exist(jp_fetch, write_notebook, jp_root_dir,
                                                      tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = outside / "secret.ipynb"
    secret.write_text(json.dumps(notebook([], PARAMS)))
    os.symlink(secret, jp_root_dir / "link.ipynb")
    for name in ("missing.ipynb", "../outside/secret.ipynb", str(secret), "link.ipynb"):
        status, reply = await export(jp_fetch, "native", ipynb_name=name)
        assert reply == {"pipeline_contents": name + " does not exist.", "pipeline_type": "error"}
        assert status == 400


@pytest.mark.parametrize("content, why", [
    ("\ufeff" + json.dumps(notebook([])), "Unexpected UTF-8 BOM"),
    ("{'secret': 'token-123'}", "Expecting property name enclosed in double quotes"),
    (b"\xff\xfesecret token-123", "'utf-8' codec can't decode byte 0xff"),
    (None, "Is a directory"),
])
async def test_unreadable_files_never_echo_their_content(jp_fetch, write_notebook, jp_root_dir,
                                                         content, why):
    if content is None:
        (jp_root_dir / "nb.ipynb").mkdir()
    else:
        write_notebook(content)
    status, reply = await export(jp_fetch, "native")
    text = reply["pipeline_contents"]
    location = os.path.realpath(jp_root_dir / "nb.ipynb")
    assert (status, reply["pipeline_type"]) == (400, "error")
    assert text.startswith(f"Cannot read {location}: ") and why in text
    assert "token-123" not in text and "kernelspec" not in text


async def test_a_fifo_is_a_file_that_cannot_be_read_and_holds_no_export(
        jp_fetch, write_notebook, jp_root_dir, dag_cabinet):
    import asyncio

    from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel, QelPlyxPipelineInfoModel

    os.mkfifo(jp_root_dir / "pipe.ipynb")  # no writer ever comes
    dag_cabinet["k"] = QelPlyxPipelineInfoModel(identifier="k", components={
        "a": QelPlyxDagComponentInfoModel(identifier="a", name="A", code="x = 1")})
    fifo, script = await asyncio.wait_for(asyncio.gather(
        export(jp_fetch, "native", ipynb_name="pipe.ipynb"),
        export(jp_fetch, "script", cell_id='["a"]')), timeout=30)
    location = os.path.realpath(jp_root_dir / "pipe.ipynb")
    assert fifo == (400, {"pipeline_contents": f"Cannot read {location}: 22: Not a regular file",
                          "pipeline_type": "error"})
    assert script[0] == 200


def test_a_path_no_file_can_have_does_not_exist(jp_root_dir):
    handler = SimpleNamespace(contents_manager=SimpleNamespace(root_dir=str(jp_root_dir)))
    assert QelPlyxPipelineOutfeed._get_pipeline(handler, "k", "[]", "nul\0.ipynb") == (
        "nul\0.ipynb does not exist.", "error")


@pytest.mark.parametrize("call", [
    lambda o, s: o._get_pipeline(s, 1, "[]", "nb"),
    lambda o, s: o._get_pipeline(s, "k", None, "nb"),
    lambda o, s: o._get_pipeline(s, kernel_id="k", cell_id="[]", ipynb_name=b"nb"),
    lambda o, s: o._parse_parameters_info(s, parameters=()),
    lambda o, s: o._parse_cell_info(s, cell=[], selected_ids=[]),
    lambda o, s: o._parse_cell_info(s, cell={}, selected_ids=None),
])
def test_argument_types_are_refused(call):
    with pytest.raises(TypeError):
        call(QelPlyxPipelineOutfeed, SimpleNamespace(contents_manager=SimpleNamespace(root_dir="/")))


async def test_export_routes_refuse_anonymous_requests(anon_fetch):
    for kind in ("native", "script", "tarvel"):
        reply = await anon_fetch("qel-plyx", "pipeline", "export",
                                 f"{kind}?kernel_id=k&cell_id=%5B%5D&ipynb_name=x")
        assert reply.code == 403
