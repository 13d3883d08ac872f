"""What a cell run in a real kernel showed, gathered from its messages."""


class CellOutput:
    """Pass it as a kernel client's `output_hook`, then hand it the reply:
    `printed` (the streams), `result` (the first execute_result's text) and
    `error` ("ename: evalue", or None)."""

    def __init__(self):
        self._printed, self._results, self._errors = [], [], []

    def __call__(self, msg):
        kind, content = msg["msg_type"], msg["content"]
        if kind == "stream":
            self._printed.append(content["text"])
        elif kind == "execute_result":
            self._results.append(content["data"].get("text/plain"))
        elif kind == "error":
            self._errors.append(f"{content['ename']}: {content['evalue']}")

    def reply(self, reply):
        content = reply["content"]
        if content["status"] == "error" and not self._errors:
            # IPython's UsageError is shown as one line and sends no error message
            self._errors.append(f"{content['ename']}: {content['evalue']}")
        return self

    @property
    def printed(self):
        return "".join(self._printed)

    @property
    def result(self):
        return self._results[0] if self._results else None

    @property
    def error(self):
        return self._errors[0] if self._errors else None
