"""The kernel's server connector and the callback sender.

HostprobeConnector needs no kernel and is tested in-process. The sender looks
the kernel id up when it is built, so it is built and called inside a real
kernel, posting to servers of this test process on the loopback."""

import http.server
import json
import socket
import threading
import time
from urllib.parse import urljoin, urlsplit

import pytest
from jupyter_server.utils import url_path_join

from qel_plyx.magic.server_connectors.hostprobe import HostprobeConnector

INFO = "http://127.0.0.1:8888/qel-plyx/info/serverapp"


def python_endpoint(assignments):
    """The endpoint as the stated rules give it, computed with Python's own
    urljoin/urlsplit: the reference the native URL code must agree with."""
    endpoint = urljoin(assignments[0], url_path_join("qel-plyx", "info", "serverapp"))
    for v in assignments:
        path, bp = urlsplit(endpoint).path, urlsplit(v).path
        if bp and bp not in path:
            path = bp.rstrip("/") + "/" + path.lstrip("/")
        endpoint = urljoin(v, path)
    return endpoint


class TestHostprobeConnector:
    def test_defaults(self):
        c = HostprobeConnector()
        assert c.base_url == "http://127.0.0.1:8888"
        assert c.endpoint == INFO
        assert c.headers == {"Host": "127.0.0.1:8888"}
        assert c.header == "Host=127.0.0.1:8888"
        assert c.cookies == {} and c.cookie == ""

    @pytest.mark.parametrize(
        "assignments",
        [
            ["http://h:1/base/"],
            ["http://h:1/user"],
            ["http://h:1/a/b/c"],
            ["https://h/user/", "http://o:2"],
            ["https://h/user/", "http://o:2/user"],
            ["https://h/user/", "http://o/other/", "http://p/x?q=1#f"],
            ["http://h/a%40b/", "HTTP://O/"],
            ["http://h/", "/rel/"],
            ["http://h/;p/", "http://h/x;y"],
            ["http://h/é/", "http://ü/"],
            ["not a url", "http://h/"],
        ],
    )
    def test_endpoint_follows_python_url_rules(self, assignments):
        c = HostprobeConnector(base_url=assignments[0])
        for v in assignments[1:]:
            c.base_url = v
        assert c.endpoint == python_endpoint(assignments)
        assert c.base_url == assignments[-1]

    def test_maps_are_live_and_keep_first_insertion_order(self):
        c = HostprobeConnector(header="A=1; B=2", cookie="_xsrf=x=y; s=1")
        headers, cookies = c.headers, c.cookies
        assert list(headers.items()) == [
            ("A", "1"), ("B", "2"), ("Cookie", '_xsrf="x=y"; s=1'), ("X-XSRFToken", '"x=y"')]
        assert c.cookie == '_xsrf="x=y"; s=1'
        c.header = "B=3; A=4; C=5"
        c.cookie = "t=1"
        assert c.headers is headers and c.cookies is cookies
        assert list(headers.items()) == [("B", "3"), ("A", "4"), ("C", "5"), ("Cookie", "t=1")]
        assert cookies == {"t": "1"}
        c.cookie = ""
        assert headers == {"B": "3", "A": "4", "C": "5"}

    def test_failed_assignment_keeps_what_was_parsed_before(self):
        c = HostprobeConnector(header="H=1", cookie="_xsrf=t")
        with pytest.raises(ValueError):
            c.header = "A=1; broken; B=2"
        assert c.headers == {"A": "1"}
        with pytest.raises(ValueError):
            c.cookie = "k=v; broken"
        assert c.cookies == {"k": "v"}
        assert "Cookie" not in c.headers
        with pytest.raises(ValueError):
            HostprobeConnector(cookie="novalue")

    def test_set_config(self):
        c = HostprobeConnector(base_url="http://h/user/", header="A=1", cookie="k=v")
        headers = dict(c.headers)
        c.set_config()
        assert c.headers == headers and c.base_url == "http://h/user/"
        # equal header text: the map is left alone (the cookie headers stay in place)
        c.headers["Extra"] = "kept"
        c.set_config(header=c.header)
        assert c.headers["Extra"] == "kept"
        # a text that differs from the map's pair text is parsed again
        c.set_config(base_url="http://o", header="A=1;")
        assert c.headers == {"A": "1", "Cookie": "k=v"}
        assert c.endpoint == "http://o/user/qel-plyx/info/serverapp"
        # items before a failing one stay applied, later ones are not tried
        with pytest.raises(ValueError):
            c.set_config(base_url="http://p", header="bad", cookie="z=1")
        assert c.base_url == "http://p" and c.cookies == {"k": "v"}

    def test_lone_surrogates_are_stored_unchanged(self):
        # a JSON "\ud800" escape makes such text; nothing here validates it
        c = HostprobeConnector(base_url="http://h/\ud800/", header="A\ud800=\udc00; B=1",
                               cookie="k=\ud800=")
        assert c.base_url == "http://h/\ud800/"
        assert c.endpoint == "http://h/\ud800/qel-plyx/info/serverapp"
        assert list(c.headers.items()) == [("A\ud800", "\udc00"), ("B", "1"),
                                           ("Cookie", 'k="\ud800="')]
        assert c.header == 'A\ud800=\udc00; B=1; Cookie=k="\ud800="'
        assert c.cookie == 'k="\ud800="'
        c.set_config(base_url="http://o/\udfff", header="C=\ud800")
        assert c.endpoint == "http://o/\udfff/\ud800/qel-plyx/info/serverapp"
        assert c.headers == {"C": "\ud800", "Cookie": 'k="\ud800="'}

    @pytest.mark.parametrize(
        "build",
        [
            lambda: HostprobeConnector(base_url=None),
            lambda: HostprobeConnector(header=b"A=1"),
            lambda: setattr(HostprobeConnector(), "cookie", 1),
            lambda: HostprobeConnector().set_config(header=1),
        ],
    )
    def test_non_text_is_refused(self, build):
        with pytest.raises(TypeError):
            build()

    def test_logging_mixin_comes_first(self):
        from qel_plyx_core.common.mixins import LoggingMixin

        assert HostprobeConnector.__mro__[1] is LoggingMixin
        assert HostprobeConnector().logger.name.endswith("HostprobeConnector")


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.requests.append(
            {"path": self.path, "headers": list(self.headers.items()), "body": body.decode()})
        self.send_response(500)  # an error status is ignored like any reply
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def recorder():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RecordingHandler)
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def sender_kernel(standalone_kernel):
    standalone_kernel.ok(
        "import json, time\n"
        "from types import SimpleNamespace\n"
        "from qel_plyx.magic.server_connectors.graphpush import QelPlyxGraphpushUpdater\n"
        "from qel_plyx.common import get_ipykernel_id\n"
        "def record(**fields):\n"
        "    base = dict(procedure='pipeline:updated', status='successful', msg='',"
        " successful={}, failed={})\n"
        "    base.update(fields)\n"
        "    return SimpleNamespace(**dict(reversed(list(base.items()))))\n"
    )
    return standalone_kernel


def kernel_id(kernel):
    return kernel.ok("print(get_ipykernel_id(ipython_shell=get_ipython()))").strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestGraphpushUpdater:
    def test_posts_the_record_to_the_dag_route(self, sender_kernel, recorder):
        port = recorder.server_address[1]
        kid = kernel_id(sender_kernel)
        recorder.requests.clear()
        out = sender_kernel.ok(
            f"s = QelPlyxGraphpushUpdater(base_url='http://127.0.0.1:{port}/a%40b///', "
            "header='Host=example:1; Cookie=c=from-header', cookie='_xsrf=x=1; t=2')\n"
            "print(json.dumps([s.endpoint, list(s.headers.items()), s.cookies]))\n"
            "s(record(msg='caf\\u00e9', successful={'n': [1, None]}))\n"
        )
        endpoint, headers, cookies = json.loads(out)
        assert endpoint == f"http://127.0.0.1:{port}/a%40b/qel-plyx/dag/kernels/{kid}"
        assert headers == [["X-XSRFToken", '"x=1"'], ["Cookie", '"c=from-header"'],
                           ["Host", "example:1"]]
        assert cookies == {"_xsrf": '"x=1"', "t": "2"}
        [req] = recorder.requests
        assert req["path"] == f"/a%40b/qel-plyx/dag/kernels/{kid}"
        got = dict(req["headers"])
        assert got["Host"] == "example:1"
        assert got["X-XSRFToken"] == '"x=1"'
        assert got["Cookie"] == '"c=from-header"'  # the header map's Cookie wins
        assert "Content-Type" not in got
        # the member order is fixed, whatever order the record keeps
        assert req["body"] == ('{"procedure": "pipeline:updated", "status": "successful", '
                               '"msg": "caf\\u00e9", "successful": {"n": [1, null]}, "failed": {}}')

    def test_defaults_send_loopback_host_and_no_cookies(self, sender_kernel, recorder):
        port = recorder.server_address[1]
        recorder.requests.clear()
        sender_kernel.ok(
            "s = QelPlyxGraphpushUpdater()\n"
            f"s._endpoint = s.endpoint.replace(':8888', ':{port}')\n"
            "s(record())\n")
        headers = dict(recorder.requests[0]["headers"])
        assert headers["Host"] == "127.0.0.1:8888"
        assert "Cookie" not in headers and "X-XSRFToken" not in headers

    @pytest.mark.parametrize(
        "base_url",
        ["http://127.0.0.1:{closed}", "not a url", "ftp://127.0.0.1/", "http://[::1",
         "http://", "http://no-such-host.invalid"],
    )
    def test_unreachable_or_unusable_addresses_are_passed_over(self, sender_kernel, base_url):
        base_url = base_url.format(closed=free_port())
        out = sender_kernel.ok(
            f"t0 = time.monotonic(); QelPlyxGraphpushUpdater(base_url={base_url!r})(record())\n"
            "print(time.monotonic() - t0)")
        assert float(out) < 25  # returns; a name lookup may take its resolver's time

    @pytest.mark.parametrize("header", ["Bad=a\\nb", "Bad=\\ud800"])
    def test_refused_header_value_is_passed_over(self, sender_kernel, recorder, header):
        port = recorder.server_address[1]
        recorder.requests.clear()
        sender_kernel.ok(f"QelPlyxGraphpushUpdater(base_url='http://127.0.0.1:{port}',"
                         f" header='{header}')(record())")
        assert recorder.requests == []

    @pytest.mark.parametrize("reply", ["trickle", "garbled_gzip"])
    def test_reply_body_is_never_read(self, sender_kernel, reply):
        """A body that never ends (each piece within the time-out) or that
        cannot be decoded does not hold up or fail the call."""
        stop = threading.Event()

        class Reply(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                self.send_response(200)
                if reply == "trickle":
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    while not stop.wait(0.5):
                        self.wfile.write(b"1\r\nx\r\n")
                else:
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", "9")
                    self.end_headers()
                    self.wfile.write(b"not gzip!")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reply)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            outcome = sender_kernel.run(
                "t0 = time.monotonic()\n"
                f"QelPlyxGraphpushUpdater(base_url='http://127.0.0.1:{server.server_address[1]}')"
                "(record())\n"
                "print(time.monotonic() - t0)", timeout=60)
        finally:
            stop.set()
            server.shutdown()
            server.server_close()
        assert outcome["error"] is None
        assert float(outcome["stdout"]) < 3

    def test_silent_server_raises_read_timeout_after_three_seconds(self, sender_kernel):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)  # the kernel connects through the backlog; nobody answers
            port = silent.getsockname()[1]
            outcome = sender_kernel.run(
                f"t0 = time.monotonic()\n"
                f"try:\n    QelPlyxGraphpushUpdater(base_url='http://127.0.0.1:{port}')(record())\n"
                "finally:\n    print(round(time.monotonic() - t0, 1))", timeout=30)
        assert outcome["error"].startswith("ReadTimeout")
        assert 2.5 <= float(outcome["stdout"]) < 8

    @pytest.mark.parametrize(
        "code, error",
        [
            ("s(SimpleNamespace(procedure='p', status='s', msg='', successful={}))",
             "AttributeError"),
            ("s(record(successful={'x': object()}))", "TypeError"),
            ("QelPlyxGraphpushUpdater(cookie='broken')", "ValueError"),
        ],
    )
    def test_failures_that_reach_the_caller(self, sender_kernel, code, error):
        outcome = sender_kernel.run(
            f"s = QelPlyxGraphpushUpdater(base_url='http://127.0.0.1:{free_port()}')\n" + code)
        assert outcome["error"] is not None and outcome["error"].startswith(error)
