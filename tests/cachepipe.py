"""Pipelines of the cache route tests: component caches on disk, their entry
in the server's DAG registry, multipart uploads and the WebSocket channel."""

import json
import uuid

from channel_kit import receive

from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY
from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel, QelPlyxPipelineInfoModel

from cachefiles import write_tree

PIPELINES = APP_TEMP_DIRECTORY / "pipelines"


def pipeline_folder(kernel_id):
    return PIPELINES / f"pipeline-{kernel_id}"


def component(cid, *, files=None, cached=True, successful=True, with_dir=True, code=None, parents=(),
              kernel_id):
    """A component entry; `files` ({relative path: bytes}) become its cache."""
    folder = pipeline_folder(kernel_id) / f"component-{cid}"
    if files is not None:
        folder.mkdir(parents=True, exist_ok=True)
        write_tree(folder, files)
    return QelPlyxDagComponentInfoModel(
        identifier=cid,
        name=f"step {cid}",
        code=code if code is not None else f"import os\nx_{cid} = os.getcwd()\n",
        execution_status="successful" if successful else "failed",
        diskcache_status="cached" if cached else "uncached",
        diskcache_dir=str(folder) if with_dir else None,
        parent_ids=list(parents),
    )


def pipeline(kernel_id, components):
    return QelPlyxPipelineInfoModel(
        identifier=kernel_id,
        components={c.identifier: c for c in components},
        diskcache_dir=str(pipeline_folder(kernel_id)),
    )


def new_kernel_id():
    return str(uuid.uuid4())


def multipart(fields, files):
    """A multipart form body: `fields` {name: text}, `files` [(field, filename,
    bytes)]. Returns (body, headers)."""
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
            + value.encode()
            + b"\r\n"
        )
    for name, filename, data in files:
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
            "Content-Type: application/gzip\r\n\r\n".encode()
            + data
            + b"\r\n"
        )
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


async def received(ws, kernel_id):
    """Every text message queued for `ws` so far: a fresh handshake (keeping
    the binding to `kernel_id`) marks where they end."""
    ws.write_message(json.dumps({"procedure": "kernel:info", "msg": {"kernel_id": kernel_id}}))
    messages = []
    while True:
        text = await receive(ws)
        assert text is not None, "the channel closed"
        if json.loads(text).get("procedure") == "kernel:info":
            return messages
        messages.append(text)


def progress_of(messages, procedure):
    """(status, progress) of each progress record, checking its exact form."""
    found = []
    for text in messages:
        record = json.loads(text)
        assert list(record) == ["procedure", "msg"] and record["procedure"] == procedure, text
        assert list(record["msg"]) == ["status", "progress"], text
        assert text == json.dumps(record), "not the encoder's default form"
        found.append((record["msg"]["status"], record["msg"]["progress"]))
    return found
