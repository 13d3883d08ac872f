"""The setting that names the interpreter of the Kubeflow Pipelines SDK: the
server's configuration comes before the environment variable."""

import pytest
from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel, QelPlyxPipelineInfoModel

from export_kit import export


# No interpreter at that path; one whose path holds a NUL (a config file can
# write one) cannot even be asked to start.
@pytest.fixture(params=["no-python", "no\0python"], ids=["missing", "NUL"])
def interpreter_name(request):
    return request.param


@pytest.fixture
def jp_server_config(jp_server_config, tmp_path, monkeypatch, interpreter_name):
    from qel_plyx.converter import kfpworker

    # The server hands its configuration to the SDK workers' module: taken
    # back after the test, so that the tests after it in this process do not
    # get this interpreter that is none.
    monkeypatch.setattr(kfpworker, "_server_config", kfpworker._server_config)
    jp_server_config.QelPlyxKfpConfiguration.interpreter = str(tmp_path / interpreter_name)
    return jp_server_config


async def test_configured_interpreter_comes_before_the_environment(jp_fetch, dag_cabinet,
                                                                   monkeypatch, tmp_path,
                                                                   interpreter_name):
    monkeypatch.setenv("QEL_PLYX_KFP_PYTHON", "/elsewhere/python")
    dag_cabinet["k"] = QelPlyxPipelineInfoModel(identifier="k", components={
        "a": QelPlyxDagComponentInfoModel(identifier="a", name="A", code="x = 1",
                                          execution_status="successful")})
    status, reply = await export(jp_fetch, "tarvel")
    assert (status, reply["pipeline_type"]) == (400, "error")
    text = reply["pipeline_contents"]
    assert str(tmp_path / interpreter_name) in text and "/elsewhere" not in text
    assert "QelPlyxKfpConfiguration.interpreter" in text
