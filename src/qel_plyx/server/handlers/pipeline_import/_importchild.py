"""Worker program of the server's own interpreter that answers Kubeflow
import requests, so that reading and converting a pipeline never holds the
server's interpreter while it should answer other requests, and a document
that brings the reader down ends this process, not the server. Requests and
answers are JSON lines (see qel_plyx.common.workerpool); the request body and
the reply travel as files, so neither is encoded again on the way:

    {"body": path of the request body, "reply": path for the reply text}
        -> {"status": code}, the reply text (JSON) written to "reply",
        or {"http_error": code, "message": text} for a body that the
           server framework refuses itself
"""

from qel_plyx.common.workerpool import serve


def setup():
    from tornado import web

    from qel_plyx.server.handlers.pipeline_import.flowintake import answer_import

    def run(request):
        with open(request["body"], "rb") as f:
            body = f.read()
        try:
            status, text = answer_import(body)
        except web.HTTPError as err:
            return {"http_error": err.status_code, "message": err.log_message}
        with open(request["reply"], "w", encoding="ascii") as f:
            f.write(text)
        return {"status": status}

    return run


if __name__ == "__main__":
    serve(setup)
