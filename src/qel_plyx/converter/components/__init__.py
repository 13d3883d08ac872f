"""Conversions of single components."""

from .intonotebook import convert_intonotebook_cell  # noqa: F401
from .intonative import convert_intonative_component  # noqa: F401
from .tarvelstep import convert_intotarvel_component  # noqa: F401
