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
