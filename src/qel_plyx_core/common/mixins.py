import logging

from .info import APP_NAME


class LoggingMixin:
    """Gives a class its own logger. Takes part in cooperative construction
    without consuming any argument, and works without being constructed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)

    @property
    def logger(self) -> logging.Logger:
        return logging.getLogger(f"{APP_NAME}.{type(self).__name__}")
