"""Conversions of whole pipelines."""

from .intonative import convert_intonative_pipeline  # noqa: F401
from .intonotebook import convert_intonotebook_notebook  # noqa: F401
