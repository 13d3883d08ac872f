"""Cache clearing and cache size routes."""

import errno
import json
import os

import pytest

from cachefiles import pinned, unreadable, write_tree
from cachepipe import PIPELINES, component, new_kernel_id, pipeline, pipeline_folder, received


def clear(fetch):
    return fetch("qel-plyx", "cache", "clear", method="POST", body=b"", raise_error=False)


async def test_clearing_recreates_a_missing_cache_root(jp_fetch):
    if PIPELINES.exists():
        await clear(jp_fetch)
        os.rmdir(PIPELINES)
    response = await clear(jp_fetch)
    assert response.code == 206
    assert response.body == b'{"message": "Success"}'
    assert response.headers["Content-Length"] == "22"
    assert response.headers["Content-Type"].startswith("application/json")
    assert PIPELINES.is_dir() and not any(PIPELINES.iterdir())


async def test_clearing_removes_every_kernels_caches_but_follows_no_link(jp_fetch, tmp_path, dag_cabinet, channel):
    kernel_id = new_kernel_id()
    dag_cabinet[kernel_id] = pipeline(kernel_id, [component("a", files={"f": b"1"}, kernel_id=kernel_id)])
    ws = await channel(kernel_id)
    outside = tmp_path / "outside"
    write_tree(outside, {"keep.bin": b"keep"})
    write_tree(PIPELINES, {
        "pipeline-k1/component-a/data.bin": b"a" * 100,
        "pipeline-k1/component-a/sub/deep.bin": b"d",
        "pipeline-k2/component-b/data.bin": b"b",
        "stray.txt": b"s",
    })
    os.symlink(outside, PIPELINES / "pipeline-k2" / "linked")
    response = await clear(jp_fetch)
    assert (response.code, json.loads(response.body)) == (206, {"message": "Success"})
    assert PIPELINES.is_dir() and not any(PIPELINES.iterdir())
    assert (outside / "keep.bin").read_bytes() == b"keep"
    # The registry keeps its entries and the channel hears nothing.
    assert list(dag_cabinet) == [kernel_id]
    assert await received(ws, kernel_id) == []


async def test_clearing_reports_what_it_could_not_remove(jp_fetch):
    write_tree(PIPELINES, {"pipeline-k1/component-a/stuck.bin": b"x", "pipeline-k2/gone.bin": b"y"})
    stuck = PIPELINES / "pipeline-k1" / "component-a" / "stuck.bin"
    with pinned(stuck):
        response = await clear(jp_fetch)
        assert response.code == 206
        assert response.body == b'{"message": "Cache files were not completely removed."}'
        assert response.headers["Content-Length"] == "55"
        assert stuck.exists()
        assert not (PIPELINES / "pipeline-k2").exists()
    await clear(jp_fetch)


async def test_clearing_refuses_anonymous_requests(anon_fetch):
    write_tree(PIPELINES, {"pipeline-k1/component-a/data.bin": b"a"})
    response = await anon_fetch("qel-plyx", "cache", "clear", method="POST", body=b"")
    assert response.code == 403
    assert (PIPELINES / "pipeline-k1" / "component-a" / "data.bin").exists()


# --- size --------------------------------------------------------------------


def size_of(fetch, **params):
    return fetch("qel-plyx", "info", "cache", params=params, raise_error=False)


def reply_of(response):
    assert int(response.headers["Content-Length"]) == len(response.body)
    return response.code, json.loads(response.body)


@pytest.mark.parametrize("params", [{}, {"kernel_id": ""}, {"kernel_id": "  "}])
async def test_size_without_a_kernel_counts_every_pipeline(jp_fetch, params):
    await clear(jp_fetch)
    write_tree(PIPELINES, {
        "pipeline-k1/component-a/x": b"a" * 1000,
        "pipeline-k1/loose": b"l" * 7,
        "pipeline-k2/component-b/sub/y": b"b" * 24,
    })
    assert reply_of(await size_of(jp_fetch, **params)) == (200, {"cache_size": "1031B"})


async def test_size_of_one_kernel_counts_its_cached_component_folders(jp_fetch, dag_cabinet):
    kernel_id = new_kernel_id()
    dag_cabinet[kernel_id] = pipeline(kernel_id, [
        component("a", files={"x": b"a" * 100, "sub/y": b"a" * 20}, kernel_id=kernel_id),
        component("b", files={"x": b"b" * 3}, kernel_id=kernel_id),
        component("failed", files={"x": b"f" * 5000}, successful=False, kernel_id=kernel_id),
        component("uncached", files={"x": b"u" * 5000}, cached=False, kernel_id=kernel_id),
        component("no-folder", with_dir=False, kernel_id=kernel_id),
    ])
    write_tree(pipeline_folder(kernel_id), {"outside-components": b"o" * 5000})
    assert reply_of(await size_of(jp_fetch, kernel_id=kernel_id)) == (
        200, {"cache_dir": str(pipeline_folder(kernel_id)), "cache_size": "123B"})


async def test_size_of_a_kernel_without_cache(jp_fetch, dag_cabinet):
    kernel_id = new_kernel_id()
    dag_cabinet[kernel_id] = pipeline(kernel_id, [component("a", cached=False, kernel_id=kernel_id)])
    dag_cabinet[kernel_id].diskcache_dir = None
    response = await size_of(jp_fetch, kernel_id=kernel_id)
    assert response.body == b'{"cache_dir": null, "cache_size": "0B"}'
    assert reply_of(response)[0] == 200


def test_a_folder_that_cannot_be_listed_fails_the_size_as_the_interpreter_says_it(tmp_path):
    from qel_plyx.server.misc import get_dir_size

    write_tree(tmp_path, {"top": b"t", "sub/x": b"x"})
    with unreadable(tmp_path / "sub"), pytest.raises(PermissionError) as caught:
        get_dir_size(path=str(tmp_path))
    err = caught.value
    assert (err.errno, err.strerror, err.filename) == (errno.EACCES, os.strerror(errno.EACCES), str(tmp_path / "sub"))
    assert str(err) == f"[Errno 13] Permission denied: '{tmp_path / 'sub'}'"


@pytest.mark.parametrize(
    "query, message",
    [
        ("kernel_id=no-such-kernel", "kernel_id no-such-kernel is not valid."),
        ("kernel_id=%FF", None),  # not UTF-8: the reader's own error text
    ],
)
async def test_size_refusals(http_server_client, jp_base_url, jp_auth_header, query, message):
    response = await http_server_client.fetch(
        f"{jp_base_url}qel-plyx/info/cache?{query}", headers=jp_auth_header, raise_error=False)
    code, reply = reply_of(response)
    assert code == 400 and list(reply) == ["message"]
    if message is not None:
        assert reply["message"] == message
    else:
        assert "kernel_id" in reply["message"]
