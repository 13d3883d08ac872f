"""Code templates: each class renders program text from its template file
beside this package and formats it."""

from .stencilbase import Stencilbase
from .flowstencil import Flowstencil
from .scriptstencil import Scriptstencil
from .stepstencil import Stepstencil

__all__ = ["Stencilbase", "Flowstencil", "Scriptstencil", "Stepstencil"]
