from .callbacks import QelPlyxPipelineCallback


class QelPlyxPipeline:
    """A kernel's pipeline."""

    def __init__(self, identifier: str, callback: QelPlyxPipelineCallback):
        self.identifier = identifier
        self.callback = callback
