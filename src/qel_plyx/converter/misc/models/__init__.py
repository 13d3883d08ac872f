"""The converters' data models under one name."""

from .nativeschema import (  # noqa: F401
    QelPlyxAnnotationComponentModel,
    QelPlyxAnnotationModel,
    QelPlyxComponentModel,
    QelPlyxParameterModel,
)
