class QelPlyxPipelineCallback:
    """Where a pipeline reports its events: the server endpoint it was made for."""

    def __init__(self, endpoint: str):
        self.endpoint = endpoint
