"""A fake release service for the release routes: HTTPS on 127.0.0.1 with a
certificate from a test CA, answering each endpoint as a test tells it and
recording every request it receives. Also builds small wheels."""

import base64
import datetime
import hashlib
import http.server
import io
import ipaddress
import json
import ssl
import threading
import time
import zipfile
from dataclasses import dataclass, field

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DOWNLOAD, NOTICE, NOTICE_LATEST = "/v1/download", "/v1/notice", "/v1/notice/latest"


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_pki(folder, label):
    """A CA and a server certificate for 127.0.0.1 signed by it. Returns the
    paths (ca_file, cert_file, key_file)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    valid = dict(not_before=now - datetime.timedelta(days=1), not_after=now + datetime.timedelta(days=2))
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name(f"{label} test CA")
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(valid["not_before"]).not_valid_after(valid["not_after"])
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(ca_ski, critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca_name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(valid["not_before"]).not_valid_after(valid["not_after"])
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = folder / f"{label}-ca.pem", folder / f"{label}-cert.pem", folder / f"{label}-key.pem"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(_pem(key))
    return tuple(str(p) for p in paths)


@dataclass
class Answer:
    """How the service answers one endpoint."""
    status: int = 200
    body: bytes = b"{}"
    headers: dict = field(default_factory=dict)
    delay: float = 0.0      # seconds before the reply starts
    silent: bool = False    # read the request, then never answer
    trickle: float = 0.0    # seconds between single bytes of the whole reply, status line included
    filler: int = 0         # a body of this many zero bytes, sent in chunks, in place of `body`
    length: bool = True     # send "Content-Length"; else the body ends when the connection closes
    head_first: bool = False  # with `trickle`: the status line and headers at once, then the body


@dataclass
class Received:
    path: str
    headers: dict
    body: bytes
    started: float
    ended: float = 0.0


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that refuse the certificate end their handshake


class ReleaseService:
    """The fake service; use as a context manager."""

    def __init__(self, cert_file=None, key_file=None):
        """Plain HTTP without a certificate."""
        self.answers = {}
        self.received = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                entry = Received(self.path, dict(self.headers), self.rfile.read(length), time.monotonic())
                with service._lock:
                    service.received.append(entry)
                    answer = service.answers.get(self.path, Answer(status=404))
                if answer.silent:
                    service._stop.wait(10)
                    self.close_connection = True
                    return
                if answer.delay:
                    service._stop.wait(answer.delay)
                size = answer.filler or len(answer.body)
                head = [f"HTTP/1.1 {answer.status} Answer\r\n"]
                head += [f"{name}: {value}\r\n" for name, value in answer.headers.items()]
                if answer.length:
                    head.append(f"Content-Length: {size}\r\n")
                else:
                    head.append("Connection: close\r\n")
                    self.close_connection = True
                head.append("\r\n")
                try:
                    if answer.trickle:
                        slow = answer.body
                        if answer.head_first:
                            self.wfile.write("".join(head).encode())
                            self.wfile.flush()
                        else:
                            slow = "".join(head).encode() + slow
                        for byte in slow:
                            if service._stop.wait(answer.trickle):
                                break
                            self.wfile.write(bytes([byte]))
                            self.wfile.flush()
                    else:
                        self.wfile.write("".join(head).encode())
                        if answer.filler:
                            chunk = bytes(1 << 20)
                            for sent in range(0, size, len(chunk)):
                                self.wfile.write(chunk[:min(len(chunk), size - sent)])
                        else:
                            self.wfile.write(answer.body)
                except OSError:  # the client hung up
                    self.close_connection = True
                entry.ended = time.monotonic()

        self._httpd = _QuietServer(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if cert_file is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_file, key_file)
            # Handshakes happen in the connection's own thread, so a client
            # that refuses the certificate never holds up the others.
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True,
                                                     do_handshake_on_connect=False)
            self.scheme = "https"
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def answer(self, path, **how):
        with self._lock:
            self.answers[path] = Answer(**how)

    def answer_json(self, path, status, value):
        self.answer(path, status=status, body=json.dumps(value).encode(),
                    headers={"Content-Type": "application/json"})

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()


def free_port():
    """A port on 127.0.0.1 that nothing listens on (connections are refused)."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_wheel(distribution, version, module_text, requires=()):
    """The bytes of a pure-Python wheel holding one module named after the
    distribution (depending on the distributions `requires`), and its file
    name."""
    dependencies = "".join(f"Requires-Dist: {name}\n" for name in requires)
    files = {
        f"{distribution}/__init__.py": module_text.encode(),
        f"{distribution}-{version}.dist-info/METADATA":
            f"Metadata-Version: 2.1\nName: {distribution}\nVersion: {version}\n{dependencies}".encode(),
        f"{distribution}-{version}.dist-info/WHEEL":
            b"Wheel-Version: 1.0\nGenerator: release_kit\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record_name = f"{distribution}-{version}.dist-info/RECORD"
    lines = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append(f"{name},sha256={digest},{len(data)}")
    lines.append(f"{record_name},,")
    files[record_name] = ("\n".join(lines) + "\n").encode()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return buffer.getvalue(), f"{distribution}-{version}-py3-none-any.whl"
