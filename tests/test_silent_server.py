"""A server that takes the kernel's reports but never answers them, or answers
in a way no HTTP client can take, in a real kernel: every command still does
all its work, the run goes on to its end, and the command says in one line
which server missed the pipeline's state."""

import contextlib
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from test_clear_own_caches import CHAIN, still_works
from test_magics import dag, kernel, state  # noqa: F401 (fixture)


@contextlib.contextmanager
def silent_server():
    """Takes every connection (the system does, from its backlog) and never
    sends a byte."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()


@contextlib.contextmanager
def endlessly_redirecting_server():
    class Elsewhere(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(307)
            self.send_header("Location", self.path + "x")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Elsewhere)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()


def told(outcome, base):
    """The lines that say the server missed the pipeline's state."""
    return [line for line in outcome["stdout"].splitlines() if line.startswith(
        f"The server at {base} was sent the pipeline's latest state and ")]


@pytest.mark.parametrize("server, what", [
    (silent_server, "did not answer within the 3 seconds the kernel waits"),
    (endlessly_redirecting_server, "did not take it (its answer could not be read)"),
])
def test_a_server_that_takes_no_report_stops_no_command(kernel, server, what):  # noqa: F811
    with server() as base:
        kernel.ok("ran = []")
        # the line lands in the notebook, which is shared: no credentials in it
        given = base.replace("http://", "http://someone:secret@")
        outcome = kernel.run(f"%%qelplyx_update_dag -b {given}\n" + CHAIN)
        assert outcome["error"] is None
        assert "secret" not in outcome["stdout"]
        [line] = told(outcome, base)
        assert line.endswith(f"{what}; the pipeline itself went on, but the server may show "
                             "an older state.")
        assert list(state(kernel)) == ["a", "b"]  # the new DAG is the kernel's

        outcome = kernel.run("%qelplyx_execute_components -i b")
        assert (outcome["error"], outcome["result"]) == (None, "2")
        assert len(told(outcome, base)) == 1  # once per command, however many reports missed
        assert kernel.ok("print(ran)").strip() == "['a', 'b']"
        assert state(kernel) == {cid: ["successful", "cached", True] for cid in "ab"}

        # an error of the component's own code stays the one shown
        kernel.ok("%qelplyx_clear_all_cache")
        kernel.ok(f"%%qelplyx_update_dag -b {given}\n" + dag(("z", "1 / 0", [])))
        outcome = kernel.run("%qelplyx_execute_components -i z")
        assert outcome["error"].startswith("ZeroDivisionError")
        assert len(told(outcome, base)) == 1
    still_works(kernel)
