"""The README's worked example, as a user runs it: its notebook cells in a
kernel of a real Jupyter server with the extension (the server's URL and
token in place of the README's), the output it shows, then its terminal
commands against that server."""

import asyncio
import re
import shutil
import uuid
from pathlib import Path

import pytest

from kernel_kit import CellOutput
from patience import ANSWER_SECONDS
from release_kit import free_port
from test_road_end_to_end import kernel_client  # noqa: F401 (fixture)

README = Path(__file__).resolve().parents[1] / "README.md"
README_URL = "http://127.0.0.1:8888/"
README_TOKEN = "e3b0c44298fc1c14"
README_KERNEL = "3f9d1b6e-0c2a-4d57-9b1e-7a8c5d2e4f60"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)


def section(title):
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end != -1 else len(text)]


def example_blocks():
    """(language, text) of each fenced block of the worked example, in order."""
    return [(lang, body) for lang, body in BLOCK.findall(section("A worked example"))]


async def run_shell(script, cwd):
    """Runs a README command block as bash would with `set -euo pipefail`
    before it, beside the server (which answers on this event loop): its
    exit status, what it printed and what it said on standard error."""
    shell = await asyncio.create_subprocess_exec(
        "bash", "-c", "set -euo pipefail\n" + script, cwd=cwd, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(shell.communicate(), ANSWER_SECONDS)
    return shell.returncode, out.decode(), err.decode()


async def run_cell(client, code):
    """Runs a cell that must not fail: what it printed and its result."""
    output = CellOutput()
    output.reply(await client.execute_interactive(code, output_hook=output, timeout=ANSWER_SECONDS))
    assert output.error is None, (code, output.error)
    return output.printed, output.result


def test_readme_states_the_options_that_serve_prints():
    # the same text the serve command prints, so what the README shows is real
    serve = (Path(__file__).resolve().parents[1] / "scripts" / "serve").read_text()
    assert "-b {url} -h 'Authorization=token {token}'" in serve
    assert f"-b {README_URL} -h 'Authorization=token {README_TOKEN}'" in section("Two commands")


def test_readme_lists_every_route_and_command():
    from qel_plyx.magic.magics import QelPlyxMagics
    from qel_plyx.server.routes import ROUTES

    routes = section("Routes")
    for path, _ in ROUTES:
        shown = re.sub(r"\(\?P<kernel_id>[^)]*\)", "KERNEL_ID", path)
        assert f"`{shown}`" in routes
    commands = section("Magic commands")
    for kind in ("line", "cell"):
        for name in QelPlyxMagics.magics[kind]:
            prefix = "%%" if kind == "cell" else "%"
            assert f"`{prefix}{name}`" in commands or (
                name.startswith("qelplyx_remote_") and "`%qelplyx_remote_*`" in commands)


async def test_worked_example(kernel_client, running_kernel_id, jp_serverapp, http_server_client,
                              jp_http_port, jp_base_url, dag_cabinet, tmp_path):
    # (http_server_client: the server answers on its port)
    url = f"http://127.0.0.1:{jp_http_port}{jp_base_url}"
    token = jp_serverapp.identity_provider.token

    def ours(text):
        return (text.replace(README_URL, url).replace(README_TOKEN, token)
                .replace(README_KERNEL, running_kernel_id))

    blocks = example_blocks()
    cells = [(i, body) for i, (lang, body) in enumerate(blocks) if lang == "ipython"]
    assert len(cells) == 5
    shown = {}
    for i, body in cells:
        printed, result = await run_cell(kernel_client, ours(body))
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        if following and following[0] == "text":  # the output the README shows
            assert (printed + (result or "")).strip() == following[1].strip()
        shown[i] = result

    # three components, run in parent order; the kernel id is the last cell's answer
    entry = dag_cabinet[running_kernel_id]
    assert list(entry.components) == ["load", "clean", "report"]
    assert all(c.execution_status == "successful" for c in entry.components.values())
    assert shown[cells[-1][0]] == repr(running_kernel_id)

    if shutil.which("curl") is None:
        pytest.skip("the README's terminal commands use curl")
    commands = "\n".join(body for lang, body in blocks if lang == "sh")
    # the server's address is set once, beside the token, as the token is
    assert commands.count(README_URL.split("/")[2]) == 1
    assert re.search(f"^SERVER={re.escape(README_URL)} TOKEN={README_TOKEN} ", commands, re.M)
    status, stdout, err = await run_shell(ours(commands), tmp_path)
    assert status == 0, err
    # the exported script runs the pipeline; the archive holds the three caches
    assert "total of 5 rows: 6" in stdout
    members = stdout.split()
    assert "pipeline.json" in members
    for cid in ("load", "clean", "report"):
        assert any(m.startswith(f"component-{cid}/") for m in members)
    assert '{"message": "Success.", "result": ' in stdout  # and it loads back


async def test_the_forms_are_what_the_commands_take(
        kernel_client, running_kernel_id, jp_serverapp, http_server_client, jp_http_port,
        jp_base_url, dag_cabinet):
    url = f"http://127.0.0.1:{jp_http_port}{jp_base_url}"
    token = jp_serverapp.identity_provider.token
    dag_form, parameter_form = [
        "\n".join(line[4:] for line in block.splitlines())
        for block in re.findall(r"\n((?:    .*\n)+)", section("DAG and parameter forms"))]
    await run_cell(kernel_client, "%load_ext qel_plyx")
    await run_cell(kernel_client, f"%%qelplyx_update_dag -b {url} "
                                  f"-h 'Authorization=token {token}'\n{dag_form}")
    await run_cell(kernel_client, f"%%qelplyx_set_parameters -n\n{parameter_form}")
    assert list(dag_cabinet[running_kernel_id].components) == ["load", "total"]
    _, result = await run_cell(kernel_client, "%qelplyx_execute_components -i total\nrate")
    assert result == "0.5"


async def test_the_import_command_writes_a_notebook_that_opens(jp_serverapp, http_server_client, jp_http_port,
                                                                jp_base_url, tmp_path):
    import nbformat

    from kfp_kit import compiled_text

    if shutil.which("curl") is None or shutil.which("jq") is None:
        pytest.skip("the README's import command uses curl and jq")
    (block,) = [body for lang, body in BLOCK.findall(section("Pipeline import")) if lang == "sh"]
    url = f"http://127.0.0.1:{jp_http_port}{jp_base_url}"
    script = block.replace(README_URL, url).replace(README_TOKEN, jp_serverapp.identity_provider.token)

    async def run(yaml_text):
        (tmp_path / "pipeline.yaml").write_text(yaml_text)
        return await run_shell(script, tmp_path)

    # (a text of many "&" would not reach the route as a form-encoded body)
    status, out, err = await run(compiled_text("chain") + "# " + "&" * 20000 + "\n")
    assert (status, out) == (0, ""), err
    notebook = nbformat.read(tmp_path / "pipeline.ipynb", as_version=4)
    nbformat.validate(notebook)
    assert [cell.metadata.canvas.name for cell in notebook.cells] == ["load", "add", "show"]

    (tmp_path / "pipeline.ipynb").unlink()
    status, out, err = await run("spec: {entrypoint: main}\n")
    assert (status, out) == (1, "In the document, spec.templates is missing.\n"), err
    assert not (tmp_path / "pipeline.ipynb").exists()


def terminal_blocks():
    """The README's terminal command blocks as a user pastes them, each with
    the files a run of it may leave (its results): the script export, the
    cache export and import (after the line that sets the variables), the
    Kubeflow import."""
    script_block, cache_block = [body for lang, body in example_blocks() if lang == "sh"]
    (import_block,) = [body for lang, body in BLOCK.findall(section("Pipeline import")) if lang == "sh"]
    variables = script_block.splitlines()[0]
    return {
        "script export": script_block,
        "cache export and import": variables + "\n" + cache_block,
        "kubeflow import": import_block,
    }


# Each mistake: how it changes the server's URL, the token and the kernel id
# ("" keeps it), and what a run of each block must print (KERNEL: the kernel
# id given; no entry: the block names no kernel).
ALL_BLOCKS = ("script export", "cache export and import", "kubeflow import")
MISTAKES = {
    # a POST without a valid token is refused for its missing XSRF token
    "wrong token": (lambda url: url, "wrong-token", "", {
        "script export": "Forbidden", "cache export and import": "Forbidden",
        "kubeflow import": "'_xsrf' argument missing from POST"}),
    "unknown kernel id": (lambda url: url, "", "0c9e5b1a-7d3f-4e2a-9b8c-1f2e3d4c5b6a", {
        "script export": "Cannot get dag data in KERNEL.",
        "cache export and import": "kernel_id: 'KERNEL' not valid."}),
    "wrong port": (lambda url: re.sub(r":\d+/", f":{free_port()}/", url, count=1), "", "",
                   dict.fromkeys(ALL_BLOCKS, "Failed to connect to 127.0.0.1 port")),
    # (below a base path: at the root, curl itself refuses the URL)
    "server without its slash": (lambda url: url.rstrip("/"), "", "",
                                 dict.fromkeys(ALL_BLOCKS, "No JSON reply: check SERVER")),
}


@pytest.mark.parametrize("block,mistake", [
    (block, mistake) for mistake, (*_, says) in MISTAKES.items() for block in says])
async def test_a_mistaken_command_prints_why_and_leaves_no_result(
        block, mistake, jp_serverapp, http_server_client, jp_http_port, jp_base_url, tmp_path):
    if shutil.which("curl") is None or shutil.which("jq") is None:
        pytest.skip("the README's terminal commands use curl and jq")
    change_url, token, kernel, says = MISTAKES[mistake]
    says = says[block].replace("KERNEL", kernel)
    url = change_url(f"http://127.0.0.1:{jp_http_port}{jp_base_url}")
    script = (terminal_blocks()[block].replace(README_URL, url)
              .replace(README_TOKEN, token or jp_serverapp.identity_provider.token)
              .replace(README_KERNEL, kernel or str(uuid.uuid4())))
    work = tmp_path / "terminal"
    work.mkdir()
    (work / "pipeline.yaml").write_text("spec: {entrypoint: main}\n")
    status, out, err = await run_shell(script, work)
    assert status != 0, (out, err)
    assert says in out + err, (out, err)
    for library_words in ("Traceback", "KeyError", "JSONDecodeError", "Cannot open"):
        assert library_words not in out + err, (out, err)
    assert sorted(p.name for p in work.iterdir()) == ["pipeline.yaml"]
