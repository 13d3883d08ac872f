"""The README's worked example, as a user runs it: its notebook cells in a
kernel of a real Jupyter server with the extension (the server's URL and
token in place of the README's), the output it shows, then its terminal
commands against that server."""

import asyncio
import re
import shutil
from pathlib import Path

import pytest

from kernel_kit import CellOutput
from patience import ANSWER_SECONDS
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
    script = "set -euo pipefail\n" + ours(commands)
    # the server answers on this event loop: the shell runs beside it
    shell = await asyncio.create_subprocess_exec(
        "bash", "-c", script, cwd=tmp_path, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(shell.communicate(), ANSWER_SECONDS)
    assert shell.returncode == 0, err.decode()
    # the exported script runs the pipeline; the archive holds the three caches
    stdout = out.decode()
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
    script = "set -euo pipefail\n" + block.replace(README_URL, url).replace(
        README_TOKEN, jp_serverapp.identity_provider.token)

    async def run(yaml_text):
        (tmp_path / "pipeline.yaml").write_text(yaml_text)
        shell = await asyncio.create_subprocess_exec(
            "bash", "-c", script, cwd=tmp_path, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(shell.communicate(), ANSWER_SECONDS)
        assert shell.returncode == 0, err.decode()
        return out.decode()

    # (a text of many "&" would not reach the route as a form-encoded body)
    assert await run(compiled_text("chain") + "# " + "&" * 20000 + "\n") == ""
    notebook = nbformat.read(tmp_path / "pipeline.ipynb", as_version=4)
    nbformat.validate(notebook)
    assert [cell.metadata.canvas.name for cell in notebook.cells] == ["load", "add", "show"]

    (tmp_path / "pipeline.ipynb").unlink()
    assert await run("spec: {entrypoint: main}\n") == "In the document, spec.templates is missing.\n"
    assert not (tmp_path / "pipeline.ipynb").exists()
