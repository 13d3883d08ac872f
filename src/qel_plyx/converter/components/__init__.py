"""Conversions of single components."""

from .intonative import convert_intonative_component  # noqa: F401
from .intonotebook import convert_intonotebook_cell  # noqa: F401
