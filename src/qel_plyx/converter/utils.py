"""Small helpers shared by the converters."""

import base64
import json
from typing import List, Union


def b64encode(value: Union[str, List[dict]]) -> str:
    """Base64 text of a text, or of the JSON text of a list of comment maps
    (so no comments give "W10=", the Base64 of "[]")."""
    if not isinstance(value, str):
        value = json.dumps(value)
    return base64.b64encode(value.encode("utf-8")).decode("ascii")


def b64decode(value: str) -> str:
    return base64.b64decode(value.encode("ascii"), validate=True).decode("utf-8")


def convert_component_name(name: str) -> str:
    """The Kubeflow form of a component name: a Python identifier of lower-case
    ASCII letters, digits and "_", which the component's function is named by
    (the SDK turns it into the template name, "_" becoming "-")."""
    import keyword
    import re

    converted = re.sub(r"[^a-z0-9]+", "_", str(name).lower()).strip("_")
    if not converted or converted[0].isdigit() or keyword.iskeyword(converted):
        converted = f"component_{converted}".rstrip("_")
    return converted


def kfp_python_to_yaml(code: str) -> str:
    """The YAML text of the Kubeflow component that the program `code` (from
    "kfp_component.jinja2") defines, made by the Kubeflow Pipelines SDK."""
    from .kfpworker import component_yaml

    return component_yaml(code)
