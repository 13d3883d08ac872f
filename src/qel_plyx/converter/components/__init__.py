"""Conversions of single components."""

from .intonative import convert_intonative_component  # noqa: F401
