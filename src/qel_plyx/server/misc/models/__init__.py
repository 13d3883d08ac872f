"""The server's data models."""

from .graphdelta import (
    QelPlyxComponentUpdateModel,
    QelPlyxGraphdeltaComponentModel,
    QelPlyxGraphdeltaModel,
)
from .hookschema import QelPlyxHookschema
from .hostschema import JupyterHostprobeModel

__all__ = [
    "JupyterHostprobeModel",
    "QelPlyxComponentUpdateModel",
    "QelPlyxGraphdeltaComponentModel",
    "QelPlyxGraphdeltaModel",
    "QelPlyxHookschema",
]
