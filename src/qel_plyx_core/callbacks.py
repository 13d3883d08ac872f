class QelPlyxPipelineCallback:
    """Where a pipeline reports its events: the server endpoint it was made for,
    and the sender that carries each event there once someone connects one."""

    def __init__(self, endpoint: str):
        self.endpoint = endpoint
        # callable(procedure=, status=, msg=, successful=, failed=); None = not connected
        self.sender = None

    def report(self, procedure: str, status: str = "successful", msg: str = "",
               successful=None, failed=None) -> None:
        if self.sender is None:
            return
        self.sender(procedure=procedure, status=status, msg=msg,
                    successful={} if successful is None else successful,
                    failed={} if failed is None else failed)
