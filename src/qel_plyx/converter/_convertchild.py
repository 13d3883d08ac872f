"""Worker program of the server's own interpreter: converts one pipeline
component at a time into its Kubeflow component YAML, so the formatting and
SDK work of a pipeline's components is spread over the cores. It asks the
server's SDK workers for the YAML. Requests (see qel_plyx.common.workerpool):

    {"component": {...}, "parameters": [{...}]} -> the component's YAML text
"""

import base64

from qel_plyx.common.workerpool import serve


def setup():
    from qel_plyx.converter.components.intoflow import convert_intoflow_component
    from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel, QelPlyxPipelineParameterModel

    def convert(request):
        component = QelPlyxDagComponentInfoModel(**request["component"])
        parameters = [QelPlyxPipelineParameterModel(**p) for p in request["parameters"]]
        encoded = convert_intoflow_component(component=component, parameters=parameters)
        return base64.b64decode(encoded).decode("utf-8")

    return convert


if __name__ == "__main__":
    serve(setup)
