"""Conversions of whole pipelines."""

from .intonative import convert_intonative_pipeline  # noqa: F401
from .intonotebook import convert_intonotebook_notebook  # noqa: F401
from .intotarvel import convert_intotarvel_parameters, convert_intotarvel_pipeline  # noqa: F401
