"""One component of a Tarvel pipeline: its Kubeflow component YAML."""

import base64

from .intoflow import convert_intoflow_component


def convert_intotarvel_component(component, parameters) -> str:
    """The component YAML of `component` with the pipeline's (converted)
    `parameters`, kept in its `kfp_component` until the pipeline is compiled."""
    encoded = convert_intoflow_component(component=component, parameters=list(parameters or []))
    return base64.b64decode(encoded).decode("utf-8")
