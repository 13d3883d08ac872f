"""Worker program of the server's own interpreter: converts one pipeline
component at a time into its Kubeflow component YAML, so the formatting and
SDK work of a pipeline's components is spread over the cores. Requests and
answers are JSON lines (see kfpworker._Worker):

    {"component": {...}, "parameters": [{...}], "interpreter": path}
        -> the component's YAML text
"""

import base64
import json
import os
import sys


def _answer(channel, **reply):
    channel.write(json.dumps(reply) + "\n")
    channel.flush()


def main():
    channel = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    try:
        from traitlets.config import Config

        from qel_plyx.converter import kfpworker
        from qel_plyx.converter.components.intoflow import convert_intoflow_component
        from qel_plyx_core.misc.models import (
            QelPlyxDagComponentInfoModel,
            QelPlyxPipelineParameterModel,
        )
    except Exception as err:  # noqa: BLE001 - told to the server
        _answer(channel, ready=False, error=f"{type(err).__name__}: {err}")
        return
    _answer(channel, ready=True)
    for line in sys.stdin:
        try:
            request = json.loads(line)
            config = Config()
            config.QelPlyxKfpConfiguration.interpreter = request["interpreter"]
            kfpworker.configure(config)
            component = QelPlyxDagComponentInfoModel(**request["component"])
            parameters = [QelPlyxPipelineParameterModel(**p) for p in request["parameters"]]
            encoded = convert_intoflow_component(component=component, parameters=parameters)
            _answer(channel, ok=True, result=base64.b64decode(encoded).decode("utf-8"))
        except Exception as err:  # noqa: BLE001 - every failure is an answer
            _answer(channel, ok=False, error=str(err) or type(err).__name__)


if __name__ == "__main__":
    main()
