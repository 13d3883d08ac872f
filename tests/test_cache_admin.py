"""Cache clearing and cache size routes."""

import json
import os

from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY

from cachefiles import pinned, write_tree

PIPELINES = APP_TEMP_DIRECTORY / "pipelines"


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


async def test_clearing_removes_every_kernels_caches_but_follows_no_link(jp_fetch, tmp_path):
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
