"""Cache export and import routes, against a real server, real channel
connections and real archives on disk."""

import importlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

import pytest

from qel_plyx.server.misc import CacheCompressThread

from cachefiles import set_times, snapshot, unreadable, write_tree
from cachepipe import (
    PIPELINES,
    component,
    multipart,
    new_kernel_id,
    pipeline,
    pipeline_folder,
    progress_of,
    received,
)
from channel_kit import wait_until

STRUCTURE_HINT = "Hint: The pipeline structure has changed."
CODE_HINT = "Hint: The component\u2019s code has changed."
INVALID_HINT = "Hint: This file is an invalid cache file."


@pytest.fixture
def cached_kernel(dag_cabinet):
    """A kernel whose pipeline has two cached components, one that failed and
    one cached without a folder; its caches have their own modes and times."""
    kernel_id = new_kernel_id()
    files_a = {
        "data.bin": os.urandom(600_000),
        "sub/deep/x.txt": b"deep",
        "sub/y.sh": b"#!/bin/sh\n",
        "b-after-sub": b"",
    }
    components = [
        component("a", files=files_a, kernel_id=kernel_id),
        component("b", files={"model.pkl": b"\x00\x01" * 50}, parents=["a"], kernel_id=kernel_id),
        component("c", files={"z": b"z"}, successful=False, parents=["a"], kernel_id=kernel_id),
        component("d", with_dir=False, parents=["b", "a"], kernel_id=kernel_id),
    ]
    folder_a = pipeline_folder(kernel_id) / "component-a"
    os.chmod(folder_a / "data.bin", 0o600)
    os.chmod(folder_a / "sub" / "y.sh", 0o755)
    os.symlink("data.bin", folder_a / "link-inside")
    set_times(folder_a, files_a, 1_600_000_000_123_456_789)
    dag_cabinet[kernel_id] = pipeline(kernel_id, components)
    return kernel_id


def export(jp_fetch, **params):
    return jp_fetch("qel-plyx", "cache", "export", params=params, raise_error=False)


def upload(jp_fetch, fields, files):
    body, headers = multipart(fields, files)
    return jp_fetch("qel-plyx", "cache", "import", method="POST", body=body, headers=headers,
                    raise_error=False)


def reply_of(response):
    assert response.headers["Content-Type"].startswith("application/json")
    assert int(response.headers["Content-Length"]) == len(response.body)
    return response.code, json.loads(response.body)


def assert_running_between(progress, last):
    assert progress[:2] == [("invalid", 0), ("running", 0)]
    assert progress[-1] == last
    assert all(status == "running" for status, _ in progress[2:-1])


def archive_bytes(entries, *, compress=True):
    """A tar (gzip-compressed unless told otherwise) of `entries`:
    (name, bytes) for files, or ready TarInfo objects with their data."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz" if compress else "w", format=tarfile.PAX_FORMAT) as tar:
        for entry in entries:
            if isinstance(entry, tarfile.TarInfo):
                tar.addfile(entry)
            else:
                name, data = entry
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def link(name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info


# --- export ------------------------------------------------------------------


async def test_export_sends_the_cached_components_as_an_archive(
    jp_fetch, channel, cached_kernel, dag_cabinet, private_tempdir
):
    ws = await channel(cached_kernel)
    response = await export(jp_fetch, kernel_id=cached_kernel, ipynb_name="work/My Notebook.ipynb")

    assert response.code == 200
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert response.headers["Content-Disposition"] == "attachment; filename=My%20Notebook-diskcache.tar.gz"
    assert int(response.headers["Content-Length"]) == len(response.body)

    progress = progress_of(await received(ws, cached_kernel), "export:cache")
    assert_running_between(progress, ("successful", 100))
    percents = [p for _, p in progress[2:-1]]
    assert percents == sorted(set(percents)), "a report only when the archive grew"

    with tarfile.open(fileobj=io.BytesIO(response.body), mode="r:gz") as tar:
        names = tar.getnames()
        description = tar.extractfile("pipeline.json").read()
    assert names == [
        "pipeline.json",
        "component-a", "component-a/b-after-sub", "component-a/data.bin", "component-a/link-inside",
        "component-a/sub", "component-a/sub/deep", "component-a/sub/deep/x.txt", "component-a/sub/y.sh",
        "component-b", "component-b/model.pkl",
    ]
    components = dag_cabinet[cached_kernel].components
    expected = {
        cid: {
            "component_name": components[cid].name,
            "component_metadata": components[cid].metadata.dict(),
            "component_cell_code": components[cid].code,
            "component_cache_dir": components[cid].diskcache_dir,
            "execution_status": "successful",
            "parent_ids": components[cid].parent_ids,
        }
        for cid in ("a", "b", "d")
    }
    assert expected["d"]["component_cache_dir"] is None
    assert description == json.dumps(expected).encode()
    assert list(private_tempdir.iterdir()) == []


@pytest.mark.parametrize(
    "ipynb_name, disposition",
    [
        ("dir/My Notebook.ipynb", "My%20Notebook-diskcache.tar.gz"),
        ("a.b.ipynb", "a.b-diskcache.tar.gz"),
        (".ipynb", ".ipynb-diskcache.tar.gz"),
        ("", "-diskcache.tar.gz"),
        ("\u00e9t\u00e9.ipynb", "%C3%A9t%C3%A9-diskcache.tar.gz"),
        ('x"; filename=evil.exe;.ipynb', "x%22%3B%20filename%3Devil.exe%3B-diskcache.tar.gz"),
    ],
)
async def test_export_names_the_download_after_the_notebook(jp_fetch, cached_kernel, ipynb_name, disposition):
    response = await export(jp_fetch, kernel_id=cached_kernel, ipynb_name=ipynb_name)
    assert response.code == 200
    assert response.headers["Content-Disposition"] == "attachment; filename=" + disposition


@pytest.fixture
def export_refusal_kernels(dag_cabinet):
    kernels = {"cached": new_kernel_id(), "empty": new_kernel_id(), "uncached": new_kernel_id()}
    dag_cabinet[kernels["cached"]] = pipeline(
        kernels["cached"], [component("a", files={"f": b"1"}, kernel_id=kernels["cached"])])
    dag_cabinet[kernels["empty"]] = pipeline(kernels["empty"], [])
    uncached = kernels["uncached"]
    dag_cabinet[uncached] = pipeline(uncached, [
        component("ran", cached=False, kernel_id=uncached),
        component("failed-but-cached", files={"f": b"1"}, successful=False, kernel_id=uncached),
    ])
    return kernels


@pytest.mark.parametrize(
    "params, status, message",
    [
        ({}, 400, "kernel_id is required in the parameters of the query."),
        ({"ipynb_name": "n.ipynb"}, 400, "kernel_id is required in the parameters of the query."),
        ({"kernel_id": "cached"}, 400, "ipynb_name is required in the parameters of the query."),
        ({"kernel_id": "no-such-kernel", "ipynb_name": "n.ipynb"}, 500, "kernel_id: 'no-such-kernel' not valid."),
        ({"kernel_id": "", "ipynb_name": "n.ipynb"}, 500, "kernel_id: '' not valid."),
        # The framework writes "</" as "<\\/": the length counts what goes out.
        ({"kernel_id": "</b>", "ipynb_name": "n.ipynb"}, 500, "kernel_id: '</b>' not valid."),
        ({"kernel_id": "empty", "ipynb_name": "n.ipynb"}, 500, "There are no components in this pipeline."),
        ({"kernel_id": "uncached", "ipynb_name": "n.ipynb"}, 500,
         "There is no cache to export in this pipeline. Please run at least one component."),
    ],
)
async def test_export_refusals_send_no_progress_and_leave_no_folder(
    jp_fetch, channel, export_refusal_kernels, private_tempdir, params, status, message
):
    params = {k: export_refusal_kernels.get(v, v) for k, v in params.items()}
    channels = {kernel_id: await channel(kernel_id) for kernel_id in export_refusal_kernels.values()}
    response = await export(jp_fetch, **params)
    assert reply_of(response) == (status, {"message": message})
    for kernel_id, ws in channels.items():
        assert await received(ws, kernel_id) == []
    assert list(private_tempdir.iterdir()) == []


async def test_export_reports_a_failed_packer_instead_of_sending_its_archive(
    jp_fetch, channel, dag_cabinet, private_tempdir
):
    kernel_id = new_kernel_id()
    vanished = component("gone", kernel_id=kernel_id)  # its folder was never written
    dag_cabinet[kernel_id] = pipeline(kernel_id, [component("a", files={"f": b"1" * 1000}, kernel_id=kernel_id), vanished])
    ws = await channel(kernel_id)

    status, reply = reply_of(await export(jp_fetch, kernel_id=kernel_id, ipynb_name="n.ipynb"))
    assert status == 500
    assert list(reply) == ["message"] and reply["message"]
    progress = progress_of(await received(ws, kernel_id), "export:cache")
    assert_running_between(progress, ("failed", 0))
    assert ("successful", 100) not in progress
    assert list(private_tempdir.iterdir()) == []


# What reads a component's cache, and what each one reads of an entry: the
# size report and the export's estimate list folders and stat files, the
# packer reads files too.
UNREADABLE_ENTRIES = [("sub", "size", True), ("sub", "export", True),
                      ("sub/x.bin", "export", True), ("sub/x.bin", "size", False)]


@pytest.mark.parametrize("entry, route, refused", UNREADABLE_ENTRIES)
async def test_an_unreadable_cache_entry_is_named_with_the_reason(
    jp_fetch, dag_cabinet, private_tempdir, entry, route, refused
):
    from test_cache_admin import size_of

    kernel_id = new_kernel_id()
    dag_cabinet[kernel_id] = pipeline(
        kernel_id, [component("a", files={"top.bin": b"t" * 10, "sub/x.bin": b"x" * 5}, kernel_id=kernel_id)])
    locked = pipeline_folder(kernel_id) / "component-a" / entry
    with unreadable(locked):
        if route == "size":
            response = await size_of(jp_fetch, kernel_id=kernel_id)
        else:
            response = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="n.ipynb")
    if refused:
        assert reply_of(response) == (500, {"message": f"[Errno 13] Permission denied: '{locked}'"})
    else:
        assert reply_of(response) == (200, {"cache_dir": str(pipeline_folder(kernel_id)), "cache_size": "15B"})
    assert list(private_tempdir.iterdir()) == []


def temp_area_missing(monkeypatch, tmp_path):
    missing_area = tmp_path / "no-such-area"
    monkeypatch.setattr(tempfile, "tempdir", str(missing_area))
    return str(missing_area)


def packer_cannot_start(monkeypatch, tmp_path):
    def refuse(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(CacheCompressThread, "start", refuse)
    return "can't start new thread"


@pytest.mark.parametrize("fault", [temp_area_missing, packer_cannot_start])
async def test_export_failing_before_the_packer_runs_reports_failed_with_the_error(
    jp_fetch, channel, cached_kernel, monkeypatch, tmp_path, private_tempdir, fault
):
    expected_text = fault(monkeypatch, tmp_path)
    ws = await channel(cached_kernel)
    status, reply = reply_of(await export(jp_fetch, kernel_id=cached_kernel, ipynb_name="n.ipynb"))
    assert status == 500 and expected_text in reply["message"]
    assert progress_of(await received(ws, cached_kernel), "export:cache") == [("invalid", 0), ("failed", 0)]
    assert list(private_tempdir.iterdir()) == []


async def test_export_progress_reaches_only_the_kernels_connections(jp_fetch, channel, cached_kernel, dag_cabinet):
    other = new_kernel_id()
    dag_cabinet[other] = pipeline(other, [component("a", files={"f": b"1"}, kernel_id=other)])
    mine = [await channel(cached_kernel) for _ in range(2)]
    theirs = await channel(other)
    unbound = await channel()

    response = await export(jp_fetch, kernel_id=cached_kernel, ipynb_name="n.ipynb")
    assert response.code == 200
    first, second = [await received(ws, cached_kernel) for ws in mine]
    assert first == second and progress_of(first, "export:cache")[-1] == ("successful", 100)
    assert await received(theirs, other) == []
    assert await received(unbound, "") == []


# --- import ------------------------------------------------------------------


@pytest.fixture
def good_archive(jp_fetch, cached_kernel):
    """An archive that the export made of `cached_kernel`'s pipeline."""

    async def make():
        response = await export(jp_fetch, kernel_id=cached_kernel, ipynb_name="n.ipynb")
        assert response.code == 200
        return response.body

    return make


async def test_export_clear_import_restores_identical_caches(jp_fetch, channel, cached_kernel, good_archive):
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)
    archive = await good_archive()

    cleared = await jp_fetch("qel-plyx", "cache", "clear", method="POST", body=b"")
    assert cleared.code == 206 and not folder.exists()

    ws = await channel(cached_kernel)
    response = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "n.tar.gz", archive)])
    assert reply_of(response) == (200, {"message": "Success.", "result": str(folder)})
    progress = progress_of(await received(ws, cached_kernel), "import:cache")
    assert_running_between(progress, ("successful", 100))
    assert all(0 <= p <= 100 for _, p in progress)

    restored = snapshot(folder)
    assert "pipeline.json" not in restored
    # The failed component's folder is not in the archive, so it stays gone.
    assert restored == {k: v for k, v in before.items() if not k.startswith("component-c")}


async def test_import_takes_the_first_file_of_the_field(jp_fetch, cached_kernel, good_archive):
    archive = await good_archive()
    first_good = await upload(jp_fetch, {"kernel_id": cached_kernel},
                              [("cache_archive", "a", archive), ("cache_archive", "b", b"garbage")])
    assert reply_of(first_good)[0] == 200
    first_bad = await upload(jp_fetch, {"kernel_id": cached_kernel},
                             [("cache_archive", "a", b"garbage"), ("cache_archive", "b", archive)])
    assert reply_of(first_bad) == (501, {"message": INVALID_HINT, "result": ""})


def described(kernel_components, **changes):
    """The "pipeline.json" of an export of `kernel_components`, with per-id
    record changes."""
    records = {
        cid: {
            "component_name": c.name,
            "component_metadata": c.metadata.dict(),
            "component_cell_code": c.code,
            "component_cache_dir": c.diskcache_dir,
            "execution_status": "successful",
            "parent_ids": c.parent_ids,
        }
        for cid, c in kernel_components.items()
        if cid in ("a", "b", "d")
    }
    for cid, change in changes.items():
        records[cid].update(change)
    return json.dumps(records).encode()


# Each case builds an upload from the kernel's components and the archive that
# the export made of them.
REFUSED_UPLOADS = {
    "empty file": (lambda comps, good: b"", 501, INVALID_HINT),
    "not an archive": (lambda comps, good: b"just some text", 501, INVALID_HINT),
    "plain tar": (lambda comps, good: archive_bytes([("pipeline.json", described(comps))], compress=False),
                  501, INVALID_HINT),
    "no description": (lambda comps, good: archive_bytes([("component-a/f", b"x")]), 501, INVALID_HINT),
    "description below a folder": (
        lambda comps, good: archive_bytes([("./pipeline.json", described(comps)), ("component-a/f", b"x")]),
        501, INVALID_HINT),
    "truncated": (lambda comps, good: good[: len(good) // 2], None, None),
    "corrupt": (lambda comps, good: good[:40] + bytes(b ^ 0x5A for b in good[40:400]) + good[400:], None, None),
    "checksum mismatch": (lambda comps, good: good[:-8] + bytes(b ^ 0xFF for b in good[-8:-4]) + good[-4:],
                          500, None),
    "parents changed": (lambda comps, good: archive_bytes([("pipeline.json", described(comps, b={"parent_ids": ["d"]}))]),
                        400, STRUCTURE_HINT),
    "code changed": (
        lambda comps, good: archive_bytes([("pipeline.json", described(comps, a={"component_cell_code": "y = 2\n"}))]),
        400, CODE_HINT),
    "nothing shared": (lambda comps, good: archive_bytes([("pipeline.json", b"{}")]), 400, STRUCTURE_HINT),
    "climbs out": (
        lambda comps, good: archive_bytes([("pipeline.json", described(comps)), ("component-a/ok", b"1"),
                                           ("component-a/../../../escaped-by-import", b"x")]),
        500, None),
    "absolute name": (
        lambda comps, good: archive_bytes([("pipeline.json", described(comps)), ("component-a/ok", b"1"),
                                           (str(PIPELINES / "escaped-by-import"), b"x")]),
        500, None),
    "link out": (
        lambda comps, good: archive_bytes([("pipeline.json", described(comps)), ("component-a/ok", b"1"),
                                           link("component-a/out", "../../.."),
                                           ("component-a/out/escaped-by-import", b"x")]),
        500, None),
    "hard link out": (
        lambda comps, good: archive_bytes([("pipeline.json", described(comps)), ("component-a/ok", b"1"),
                                           link("component-a/hard", "/etc/hostname", tarfile.LNKTYPE)]),
        500, None),
}


@pytest.mark.parametrize("case", list(REFUSED_UPLOADS))
async def test_import_refusals_keep_the_previous_cache(
    jp_fetch, channel, cached_kernel, dag_cabinet, good_archive, case
):
    make, status, message = REFUSED_UPLOADS[case]
    data = make(dag_cabinet[cached_kernel].components, await good_archive())
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)
    neighbours = sorted(os.listdir(PIPELINES))
    ws = await channel(cached_kernel)

    code, reply = reply_of(await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)]))
    if status is None:  # a damaged stream: unreadable (501) or broken off (500)
        assert code in (500, 501)
    else:
        assert code == status
    if message is not None:
        assert reply == {"message": message, "result": ""}
    else:
        assert list(reply) == ["message", "result"] and reply["message"] and reply["result"] == ""

    assert snapshot(folder) == before
    assert sorted(os.listdir(PIPELINES)) == neighbours
    assert not (PIPELINES.parent / "escaped-by-import").exists()
    assert not (PIPELINES / "escaped-by-import").exists()
    progress = progress_of(await received(ws, cached_kernel), "import:cache")
    assert progress[:2] == [("invalid", 0), ("running", 0)]
    assert all(status == "running" for status, _ in progress[2:])


# A "pipeline.json" that cannot be checked: what the reply says is wrong with it.
FAULTY_DESCRIPTIONS = [
    (lambda comps: b"null",
     "The archive's pipeline.json must hold a JSON object of component records, not null."),
    (lambda comps: b"[1]",
     "The archive's pipeline.json must hold a JSON object of component records, not a list."),
    (lambda comps: b'{"a": {"parent_ids": [],',
     "The archive's pipeline.json is no JSON text (it breaks off or goes wrong at line 1, column 25)."),
    (lambda comps: b"\xff{}", "The archive's pipeline.json is no UTF-8 text."),
    (lambda comps: b"[" * 200_000 + b"]" * 200_000, "The archive's pipeline.json is nested too deeply to be read."),
    (lambda comps: b'{"a": "x"}',
     "The record of component 'a' in the archive's pipeline.json must be a JSON object, not text."),
    (lambda comps: described(comps, a={"parent_ids": [["b"]]}),
     "\"parent_ids\" of component 'a' in the archive's pipeline.json must be an array of component ids (texts)."),
    (lambda comps: described(comps, a={"parent_ids": "b"}),
     "\"parent_ids\" of component 'a' in the archive's pipeline.json must be an array of component ids (texts)."),
    (lambda comps: described(comps, b={"component_cell_code": 7}),
     "\"component_cell_code\" of component 'b' in the archive's pipeline.json must be a text."),
    (lambda comps: described(comps, b={"component_cell_code": "x = (\n"}),
     "The code of component 'b' cannot be compared: the archive's code is no Python that can be formatted "
     "(line 1, column 5)."),
]


@pytest.mark.parametrize("make, message", FAULTY_DESCRIPTIONS)
async def test_an_archive_whose_description_cannot_be_checked_is_refused_in_words(
        jp_fetch, cached_kernel, dag_cabinet, make, message):
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)
    data = archive_bytes([("pipeline.json", make(dag_cabinet[cached_kernel].components)), ("component-a/f", b"x")])
    code, reply = reply_of(await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)]))
    assert (code, reply) == (500, {"message": message, "result": ""})
    # only the description came in, beside the previous caches
    after = snapshot(folder)
    after.pop("pipeline.json", None)
    assert after == before


async def test_an_archive_is_refused_in_words_when_the_kernels_own_code_cannot_be_formatted(
        jp_fetch, cached_kernel, dag_cabinet):
    components = dag_cabinet[cached_kernel].components
    data = archive_bytes([("pipeline.json", described(components))])
    components["b"].code = "def broken(:\n"
    code, reply = reply_of(await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)]))
    assert (code, reply["message"]) == (500, "The code of component 'b' cannot be compared: the kernel's code is no "
                                             "Python that can be formatted (line 1, column 11).")


async def test_import_passes_parents_in_another_order_and_reformatted_code(jp_fetch, cached_kernel, dag_cabinet):
    comps = dag_cabinet[cached_kernel].components
    data = archive_bytes([
        ("pipeline.json", described(comps, d={"parent_ids": ["a", "b", "a"]},
                                    a={"component_cell_code": "import os\nx_a=os.getcwd( )"})),
        ("component-a/new.txt", b"new"),
    ])
    code, reply = reply_of(await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)]))
    assert (code, reply["message"]) == (200, "Success.")
    assert snapshot(pipeline_folder(cached_kernel)).keys() == {"component-a", "component-a/new.txt"}


async def test_import_progress_follows_the_folder_being_filled_and_stops_at_100(jp_fetch, channel, cached_kernel, dag_cabinet):
    # 256 MiB of zeros pack into a few hundred KiB: the restored bytes pass
    # the archive's size long before the restore ends.
    comps = dag_cabinet[cached_kernel].components
    data = archive_bytes([("pipeline.json", described(comps)), ("component-a/zeros", bytes(256 << 20))])
    ws = await channel(cached_kernel)
    response = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)])
    assert reply_of(response)[0] == 200
    progress = progress_of(await received(ws, cached_kernel), "import:cache")
    assert_running_between(progress, ("successful", 100))
    # The first measurement may come before much is written; the cap holds
    # throughout, and the staging folder's growth shows in the records.
    # A restore that ends within the first poll sends no measured record at
    # all (the unpacker can be that fast), so their number is not checked.
    measured = [p for _, p in progress[2:-1]]
    assert all(0 <= p <= 100 for p in measured)
    if len(measured) > 1:
        assert 100 in measured


@pytest.mark.parametrize(
    "fields, status, message",
    [
        ({}, 400, "kernel_id is required in the body of the request."),
        ({"kernel_id": "no-such-kernel"}, 500, "kernel_id: 'no-such-kernel' not valid."),
        ({"kernel_id": ""}, 500, "kernel_id: '' not valid."),
        ({"kernel_id": "KERNEL/../../elsewhere"}, 500, "kernel_id: 'KERNEL/../../elsewhere' not valid."),
    ],
)
async def test_import_refuses_requests_without_a_known_kernel(
    jp_fetch, channel, cached_kernel, dag_cabinet, good_archive, fields, status, message
):
    archive = await good_archive()
    fields = {k: v.replace("KERNEL", cached_kernel) for k, v in fields.items()}
    # Even a registry entry under such an id names no folder of ours.
    dag_cabinet.update({v: dag_cabinet[cached_kernel] for v in fields.values() if "/" in v})
    before = snapshot(PIPELINES)
    ws = await channel(cached_kernel)
    response = await upload(jp_fetch, fields, [("cache_archive", "x", archive)])
    assert reply_of(response) == (status, {"message": message.replace("KERNEL", cached_kernel), "result": ""})
    assert await received(ws, cached_kernel) == []
    assert snapshot(PIPELINES) == before


async def test_import_strips_blanks_around_the_kernel_id(jp_fetch, cached_kernel, good_archive):
    archive = await good_archive()
    response = await upload(jp_fetch, {"kernel_id": f"  {cached_kernel} "}, [("cache_archive", "x", archive)])
    assert reply_of(response) == (200, {"message": "Success.", "result": str(pipeline_folder(cached_kernel))})


NO_ARCHIVE = "The request has no cache_archive file."


def form_of(fields, files=(), *, boundary="b0undary"):
    """A multipart body written out by hand: `fields` [(name, value)] as text
    fields, `files` [(name, filename, bytes)] as file parts."""
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
             for name, value in fields]
    parts += [f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n\r\n'
              .encode() + data + b"\r\n" for name, filename, data in files]
    return b"".join(parts) + f"--{boundary}--\r\n".encode()


def form_type(boundary="b0undary"):
    return f"multipart/form-data; boundary={boundary}"


# Each case: (Content-Type, body) from the kernel id and an archive, and the
# route's reply (status, message).
MALFORMED_FORMS = {
    "no archive": (lambda k, a: (form_type(), form_of([("kernel_id", k)])), 400, NO_ARCHIVE),
    "archive under another name": (
        lambda k, a: (form_type(), form_of([("kernel_id", k)], [("CACHE_ARCHIVE", "x", a)])), 400, NO_ARCHIVE),
    "archive under its name and a blank": (
        lambda k, a: (form_type(), form_of([("kernel_id", k)], [("cache_archive ", "x", a)])), 400, NO_ARCHIVE),
    "archive with an empty file name": (
        lambda k, a: (form_type(), form_of([("kernel_id", k)], [("cache_archive", "", a)])), 400, NO_ARCHIVE),
    "archive as a text field": (
        lambda k, a: (form_type(), form_of([("kernel_id", k), ("cache_archive", "x")])), 400, NO_ARCHIVE),
    "urlencoded body": (lambda k, a: ("application/x-www-form-urlencoded", f"kernel_id={k}".encode()), 400, NO_ARCHIVE),
    "JSON body": (
        lambda k, a: ("application/json", json.dumps({"kernel_id": k}).encode()), 400,
        "kernel_id is required in the body of the request."),
    "form type without a boundary": (
        lambda k, a: ("multipart/form-data", form_of([("kernel_id", k)], [("cache_archive", "x", a)])), 400,
        "The request body is no valid multipart form: its Content-Type names no boundary."),
    "form type with an empty boundary": (
        lambda k, a: ("multipart/form-data; boundary=", form_of([("kernel_id", k)], [("cache_archive", "x", a)])),
        400, "The request body is no valid multipart form: its Content-Type gives an empty boundary."),
    "form type run on": (
        lambda k, a: ("multipart/form-dataxyz; boundary=b0undary",
                      form_of([("kernel_id", k)], [("cache_archive", "x", a)])),
        400, "The request body is no valid form: Invalid multipart/form-data: Invalid content type."),
}


@pytest.mark.parametrize("case", list(MALFORMED_FORMS))
async def test_a_malformed_import_is_answered_at_once_and_the_kernels_next_import_is_served(
    jp_fetch, channel, cached_kernel, good_archive, case
):
    make, status, message = MALFORMED_FORMS[case]
    archive = await good_archive()
    before = snapshot(pipeline_folder(cached_kernel))
    ws = await channel(cached_kernel)
    content_type, body = make(cached_kernel, archive)
    response = await jp_fetch("qel-plyx", "cache", "import", method="POST", body=body,
                              headers={"Content-Type": content_type}, raise_error=False, request_timeout=10)
    assert reply_of(response) == (status, {"message": message, "result": ""})
    assert await received(ws, cached_kernel) == []
    assert snapshot(pipeline_folder(cached_kernel)) == before
    response = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", archive)])
    assert reply_of(response) == (200, {"message": "Success.", "result": str(pipeline_folder(cached_kernel))})


# --- both --------------------------------------------------------------------


@pytest.mark.parametrize(
    "module, cls, members",
    [
        ("cache.outfeed", "CacheOutfeed", ["_finish_with_message", "_finish_with_artifact", "get", "transmit"]),
        ("cache.infeed", "CacheInfeed", ["post", "_finish_with_result", "transmit"]),
        ("cache.cachewipe", "ClearCacheDirHandler", ["post", "_finish_with_message"]),
        ("info.cachegauge", "CacheInfoHandler", ["_get_info"]),
    ],
)
def test_cache_route_classes_define_their_members_in_order(module, cls, members):
    route = getattr(importlib.import_module(f"qel_plyx.server.handlers.{module}"), cls)
    assert [name for name in vars(route) if not name.startswith("__")] == members


@pytest.mark.parametrize("route, worker", [("outfeed", "bundlepack"), ("infeed", "bundleunpack")])
def test_cache_routes_load_their_worker_thread_with_the_module(route, worker):
    code = f"import sys, qel_plyx.server.handlers.cache.{route}; print('qel_plyx.server.misc.{worker}' in sys.modules)"
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert loaded.stdout.strip() == "True"


@pytest.mark.parametrize(
    "method, parts",
    [
        ("GET", ("qel-plyx", "cache", "export?kernel_id=K&ipynb_name=n.ipynb")),
        ("POST", ("qel-plyx", "cache", "import")),
        ("GET", ("qel-plyx", "info", "cache?kernel_id=K")),
    ],
)
async def test_cache_routes_refuse_anonymous_requests(anon_fetch, cached_kernel, method, parts, private_tempdir):
    parts = tuple(p.replace("K", cached_kernel) if "?" in p else p for p in parts)
    before = snapshot(pipeline_folder(cached_kernel))
    body, headers = multipart({"kernel_id": cached_kernel}, [("cache_archive", "x", b"x")])
    response = await anon_fetch(*parts, method=method, **({"body": body, "headers": headers} if method == "POST" else {}))
    assert response.code == 403
    assert b"cache_size" not in response.body
    assert snapshot(pipeline_folder(cached_kernel)) == before
    assert list(private_tempdir.iterdir()) == []


# --- a pipeline that a kernel posted -----------------------------------------


async def test_an_archive_of_a_posted_pipeline_is_refused_once_the_kernel_changed_its_code(
    running_kernel_id, dag_cabinet, post_callback, jp_fetch
):
    kernel_id = running_kernel_id
    posted = pipeline(kernel_id, [
        component("load", files={"frame.parquet": b"p" * 4096}, kernel_id=kernel_id),
        component("train", files={"model.bin": b"m" * 512}, parents=["load"], kernel_id=kernel_id),
    ])
    record = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
              "successful": json.loads(posted.json()), "failed": {}}
    assert (await post_callback(kernel_id, record)).code == 200

    exported = await export(jp_fetch, kernel_id=kernel_id, ipynb_name="flow.ipynb")
    assert exported.code == 200
    folder = pipeline_folder(kernel_id)
    before = snapshot(folder)

    record["successful"]["components"]["train"]["code"] = "model = fit(frame)\n"
    assert (await post_callback(kernel_id, record)).code == 200
    response = await upload(jp_fetch, {"kernel_id": kernel_id}, [("cache_archive", "flow.tar.gz", exported.body)])
    assert reply_of(response) == (400, {"message": CODE_HINT, "result": ""})
    assert snapshot(folder) == before


# --- all or nothing ------------------------------------------------------------


def leftovers():
    return [name for name in os.listdir(PIPELINES) if name.startswith(".")]


async def test_an_import_deeper_than_the_path_limit_is_measured_exported_replaced_and_cleared(
    jp_fetch, cached_kernel, dag_cabinet
):
    comps = dag_cabinet[cached_kernel].components
    deep = "component-a/" + "/".join(["d"] * 2100) + "/leaf.txt"  # past 4096 bytes
    # Every exported component has its folder in the archive.
    data = archive_bytes([("pipeline.json", described(comps)), (deep, b"leaf\n"), ("component-b/m", b"m")])
    try:
        code, reply = reply_of(await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)]))
        assert (code, reply["message"]) == (200, "Success.")

        everything = await jp_fetch("qel-plyx", "info", "cache", raise_error=False)
        one = await jp_fetch("qel-plyx", "info", "cache", params={"kernel_id": cached_kernel}, raise_error=False)
        assert everything.code == 200, everything.body
        assert json.loads(one.body)["cache_size"] == "6B"

        exported = await export(jp_fetch, kernel_id=cached_kernel, ipynb_name="n.ipynb")
        assert exported.code == 200
        with tarfile.open(fileobj=io.BytesIO(exported.body)) as tar:
            assert tar.extractfile(deep).read() == b"leaf\n"

        # The next import puts its tree in place of the deep one and leaves
        # nothing beside it.
        again = archive_bytes([("pipeline.json", described(comps)), ("component-a/flat", b"flat")])

        code, _ = reply_of(await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", again)]))
        assert code == 200 and leftovers() == []
        assert snapshot(pipeline_folder(cached_kernel)).keys() == {"component-a", "component-a/flat"}

        # Once more deep, then cleared whole.
        await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)])
        cleared = await jp_fetch("qel-plyx", "cache", "clear", method="POST", body=b"")
        assert (cleared.code, json.loads(cleared.body)) == (206, {"message": "Success"})
        assert list(PIPELINES.iterdir()) == []
    finally:
        subprocess.run(["rm", "-rf", str(pipeline_folder(cached_kernel))], check=True)


async def test_an_import_whose_request_fails_midway_keeps_the_previous_cache(
    jp_fetch, cached_kernel, dag_cabinet, monkeypatch
):
    from http import HTTPStatus
    import time

    from qel_plyx.server.handlers.cache.infeed import CacheInfeed
    from qel_plyx.server.misc import CacheDecompressThread

    # The worker lingers once its check has passed, so the route polls it
    # while it fills the staging folder; the route's first progress record
    # from there fails.
    def lingering(self, name, value):
        object.__setattr__(self, name, value)
        if name == "_status_code" and value == HTTPStatus.CONTINUE:
            time.sleep(0.8)

    def transmit(kernel_id, data):
        if data["msg"]["status"] == "running" and len(sent) == 2:
            raise RuntimeError("the channel broke")
        sent.append(data["msg"]["status"])

    sent = []
    monkeypatch.setattr(CacheDecompressThread, "__setattr__", lingering)
    monkeypatch.setattr(CacheInfeed, "transmit", staticmethod(transmit))
    comps = dag_cabinet[cached_kernel].components
    data = archive_bytes([("pipeline.json", described(comps)), ("component-a/new", b"new")])
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)

    response = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)])
    assert response.code == 500 and sent == ["invalid", "running"]
    assert snapshot(folder) == before
    assert leftovers() == []


async def test_the_server_answers_while_crafted_code_is_compared_and_the_archive_is_refused_at_the_bound(
    jp_fetch, cached_kernel, dag_cabinet, monkeypatch
):
    import asyncio

    from qel_plyx.server.misc import bundleunpack

    monkeypatch.setattr(bundleunpack, "CODE_CHECK_SECONDS", 3.0)
    crafted = "x = " + "(" * 10_000 + "1" + ")" * 10_000 + "\n"  # many seconds of the formatter
    data = archive_bytes([("pipeline.json", described(dag_cabinet[cached_kernel].components,
                                                      a={"component_cell_code": crafted}))])
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)

    importing = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)]))
    await asyncio.sleep(0.3)
    assert not importing.done()
    status = await jp_fetch("api", "status")
    assert status.code == 200 and not importing.done()

    code, reply = reply_of(await importing)
    assert (code, reply) == (500, {"message": "The code of component 'a' could not be compared within 3 seconds: "
                                              "the archive is refused.", "result": ""})
    assert snapshot(folder) == before


# The bound of each code comparison while two imports of one kernel queue:
# the crafted code takes the formatter some ten seconds even on an idle
# machine, so the first import is refused at the bound; the next one starts a
# fresh checker process (the first one's is ended at the bound), which a
# loaded machine may take seconds to start.
QUEUED_CHECK_SECONDS = 5.0


async def test_imports_of_one_kernel_run_one_after_the_other(jp_fetch, cached_kernel, dag_cabinet, monkeypatch):
    import asyncio

    from qel_plyx.server.misc import bundleunpack

    monkeypatch.setattr(bundleunpack, "CODE_CHECK_SECONDS", QUEUED_CHECK_SECONDS)
    comps = dag_cabinet[cached_kernel].components
    slow = archive_bytes([("pipeline.json", described(comps, a={"component_cell_code": "x = " + "(" * 10_000 + "1"
                                                                   + ")" * 10_000 + "\n"}))])
    quick = archive_bytes([("pipeline.json", described(comps)), ("component-a/new", b"new")])
    finished = []

    async def send(name, data):
        response = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", data)])
        finished.append((name, response.code))

    first = asyncio.ensure_future(send("slow", slow))
    await asyncio.sleep(0.2)
    await asyncio.gather(first, send("quick", quick))
    # The quick one waited for the slow one, then restored its caches.
    assert finished == [("slow", 500), ("quick", 200)]
    assert (pipeline_folder(cached_kernel) / "component-a" / "new").read_bytes() == b"new"


async def test_an_import_whose_client_leaves_before_its_turn_gives_the_turn_up(
    jp_fetch, jp_http_port, jp_auth_header, jp_base_url, channel, cached_kernel, dag_cabinet, monkeypatch
):
    import asyncio

    from qel_plyx.server.misc import bundleunpack

    monkeypatch.setattr(bundleunpack, "CODE_CHECK_SECONDS", QUEUED_CHECK_SECONDS)
    comps = dag_cabinet[cached_kernel].components
    slow = archive_bytes([("pipeline.json", described(comps, a={"component_cell_code": "x = " + "(" * 10_000 + "1"
                                                                   + ")" * 10_000 + "\n"}))])
    left = archive_bytes([("pipeline.json", described(comps)), ("component-a/left", b"left")])
    quick = archive_bytes([("pipeline.json", described(comps)), ("component-a/new", b"new")])
    ws = await channel(cached_kernel)

    first = asyncio.ensure_future(upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", slow)]))
    await asyncio.sleep(0.2)
    # A client sends its whole import and hangs up while it waits.
    body, headers = multipart({"kernel_id": cached_kernel}, [("cache_archive", "x", left)])
    head = [f"POST {jp_base_url.rstrip('/')}/qel-plyx/cache/import HTTP/1.1", f"Host: 127.0.0.1:{jp_http_port}",
            f"Content-Length: {len(body)}", *(f"{k}: {v}" for k, v in {**jp_auth_header, **headers}.items())]
    _, writer = await asyncio.open_connection("127.0.0.1", jp_http_port)
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    await writer.drain()
    await asyncio.sleep(0.2)
    writer.close()
    # A form without an archive does not wait for a turn.
    refused = await upload(jp_fetch, {"kernel_id": cached_kernel}, [])
    assert reply_of(refused) == (400, {"message": NO_ARCHIVE, "result": ""}) and not first.done()

    last = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", quick)])
    assert reply_of(last) == (200, {"message": "Success.", "result": str(pipeline_folder(cached_kernel))})
    assert (await first).code == 500
    # Two imports ran: the slow one, refused, and the last one.
    progress = progress_of(await received(ws, cached_kernel), "import:cache")
    assert [p for p in progress if p[0] != "running"] == [("invalid", 0), ("invalid", 0), ("successful", 100)]
    assert sorted(os.listdir(pipeline_folder(cached_kernel) / "component-a")) == ["new"]


# --- the request body, read as it arrives --------------------------------------


IMPORT_PATH = "/a%40b/qel-plyx/cache/import"


def open_spools():
    """Descriptors of this process (the server's) that lead into the
    pipelines folder: an upload's spool file."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(PIPELINES)):
            found.append(target)
    return found


async def post_raw(port, headers, pieces, *, chunked=False, hang_up_after=None):
    """POSTs to the import route of the server listening on `port` (the
    http_server_client fixture starts it) over a plain connection, one piece at a
    time, and stops sending as soon as the server answers. With
    `hang_up_after`, hangs up after that many pieces instead. Returns the
    reply's status and JSON record, or None."""
    import asyncio

    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    head = [f"POST {IMPORT_PATH} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    head += [f"{name}: {value}" for name, value in headers.items()]
    if chunked:
        head.append("Transfer-Encoding: chunked")
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
    answer = b""
    for i, piece in enumerate([b""] + list(pieces)):
        if i - 1 == hang_up_after:
            writer.close()
            return None
        if piece:
            writer.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        await writer.drain()
        try:
            answer = await asyncio.wait_for(reader.read(1 << 16), 0.1)
            break
        except asyncio.TimeoutError:
            continue
    else:
        if chunked:
            writer.write(b"0\r\n\r\n")
    answer += await reader.read()
    writer.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


def pieces_of(body, size=1 << 16):
    return [body[i:i + size] for i in range(0, len(body), size)]


LIMIT = 1 << 20
TOO_LARGE = f"The request body is larger than the {LIMIT} bytes that a cache import may take."


def broken_form(kernel_id, archive):
    body, headers = multipart({"kernel_id": kernel_id}, [("cache_archive", "x", archive)])
    return body.replace(b'Content-Disposition: form-data; name="cache_archive"', b"X-Part: 1", 1), headers


def truncated_form(kernel_id, archive):
    body, headers = multipart({"kernel_id": kernel_id}, [("cache_archive", "x", archive)])
    return body[: body.rindex(b"--")], headers


def long_boundary_form(kernel_id, archive):
    body, headers = multipart({"kernel_id": kernel_id}, [("cache_archive", "x", archive)])
    boundary = headers["Content-Type"].partition("boundary=")[2]
    longer = boundary + "b" * (71 - len(boundary))
    headers["Content-Type"] = f"multipart/form-data; boundary={longer}"
    return body.replace(boundary.encode(), longer.encode()), headers


def oversized_form(kernel_id, archive):
    return multipart({"kernel_id": kernel_id}, [("cache_archive", "x", archive + os.urandom(LIMIT))])


# Each case: the body and headers, sent with a declared length or chunked, and
# the route's reply.
BODY_REFUSALS = {
    "over the limit, declared": (oversized_form, False, 413, TOO_LARGE),
    "over the limit, chunked": (oversized_form, True, 413, TOO_LARGE),
    "part without a disposition": (
        broken_form, False, 400, "The request body is no valid multipart form: a part of the form has no "
                                 "Content-Disposition."),
    "form without its closing boundary": (
        truncated_form, True, 400, "The request body is no valid multipart form: the form ends before its "
                                   "closing boundary."),
    "boundary longer than 70 characters": (
        long_boundary_form, False, 400, "The request body is no valid multipart form: its boundary is longer "
                                        "than 70 characters."),
}


@pytest.mark.parametrize("case", list(BODY_REFUSALS))
async def test_import_bodies_that_are_refused_leave_the_previous_cache_and_nothing_else(
    jp_serverapp, http_server_client, jp_http_port, jp_auth_header, channel, cached_kernel, good_archive, case
):
    make, chunked, status, message = BODY_REFUSALS[case]
    jp_serverapp.config.QelPlyxCacheConfiguration.import_max_body_size = LIMIT
    body, headers = make(cached_kernel, await good_archive())
    if not chunked:
        headers["Content-Length"] = str(len(body))
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)
    ws = await channel(cached_kernel)

    reply = await post_raw(jp_http_port, {**jp_auth_header, **headers}, pieces_of(body), chunked=chunked)
    assert reply == (status, {"message": message, "result": ""})
    assert await received(ws, cached_kernel) == []
    assert snapshot(folder) == before
    assert leftovers() == []
    await wait_until(lambda: open_spools() == [])


async def test_an_upload_cut_off_midway_leaves_the_previous_cache_and_nothing_else(
    jp_fetch, jp_http_port, jp_auth_header, cached_kernel, good_archive
):
    archive = await good_archive()
    body, headers = multipart({"kernel_id": cached_kernel}, [("cache_archive", "x", archive)])
    headers["Content-Length"] = str(len(body))
    folder = pipeline_folder(cached_kernel)
    before = snapshot(folder)
    pieces = pieces_of(body, len(body) // 4)

    assert await post_raw(jp_http_port, {**jp_auth_header, **headers}, pieces, hang_up_after=2) is None
    await wait_until(lambda: open_spools() == [])
    assert snapshot(folder) == before
    assert leftovers() == []
    # The server goes on: the whole upload is restored.
    response = await upload(jp_fetch, {"kernel_id": cached_kernel}, [("cache_archive", "x", archive)])
    assert reply_of(response)[0] == 200


def status_kib(field):
    """A figure of this process's (the server's) memory, in KiB."""
    with open("/proc/self/status") as f:
        return int(dict(line.split(":", 1) for line in f)[field].split()[0])


async def test_a_1_gib_archive_is_imported_without_the_server_holding_it(
    http_server_client, jp_http_port, jp_auth_header, cached_kernel, dag_cabinet, tmp_path
):
    import asyncio
    import gzip
    import http.client

    # Stored, not compressed: the archive is as large as its members, and it
    # is written in seconds.
    block = os.urandom(1 << 20)
    member_size = 256 << 20
    body_path = tmp_path / "body"
    boundary = "b0und4ry-of-a-large-upload"
    with open(body_path, "wb") as body:
        body.write(f'--{boundary}\r\nContent-Disposition: form-data; name="kernel_id"\r\n\r\n{cached_kernel}\r\n'
                   f'--{boundary}\r\nContent-Disposition: form-data; name="cache_archive"; filename="big.tar.gz"'
                   "\r\n\r\n".encode())
        with gzip.GzipFile(fileobj=body, mode="wb", compresslevel=0) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
                description = described(dag_cabinet[cached_kernel].components)
                info = tarfile.TarInfo("pipeline.json")
                info.size = len(description)
                tar.addfile(info, io.BytesIO(description))
                for i in range(4):
                    info = tarfile.TarInfo(f"component-a/big-{i}")
                    info.size = member_size
                    tar.addfile(info, io.BufferedReader(io.BytesIO(block * (member_size >> 20))))
        archive_size = body.tell()
        body.write(f"\r\n--{boundary}--\r\n".encode())
    assert archive_size > 1 << 30

    def post():
        conn = http.client.HTTPConnection("127.0.0.1", jp_http_port, blocksize=1 << 20, timeout=120)
        with open(body_path, "rb") as f:
            conn.request("POST", IMPORT_PATH, body=f, headers={
                **jp_auth_header, "Content-Type": f"multipart/form-data; boundary={boundary}",
                "Content-Length": str(os.path.getsize(body_path))})
            reply = conn.getresponse()
            answer = reply.status, json.loads(reply.read())
        conn.close()
        return answer

    folder = pipeline_folder(cached_kernel)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    baseline = status_kib("VmRSS")
    try:
        status, reply = await asyncio.get_running_loop().run_in_executor(None, post)
        growth_mib = (status_kib("VmHWM") - baseline) / 1024
        assert (status, reply) == (200, {"message": "Success.", "result": str(folder)})
        assert sorted(os.listdir(folder / "component-a")) == [f"big-{i}" for i in range(4)]
        assert os.path.getsize(folder / "component-a" / "big-3") == member_size
        with open(folder / "component-a" / "big-3", "rb") as f:
            f.seek(member_size - (1 << 20))
            assert f.read() == block
        # The server held a few MiB of the archive at a time (the exact
        # figure is bench/cache_routes.py's).
        assert growth_mib < 256, growth_mib
    finally:
        subprocess.run(["rm", "-rf", str(folder), str(body_path)], check=True)


async def test_a_body_that_is_no_multipart_form_is_read_as_the_framework_reads_it(jp_fetch, channel, cached_kernel):
    before = snapshot(pipeline_folder(cached_kernel))
    ws = await channel(cached_kernel)
    response = await jp_fetch("qel-plyx", "cache", "import", method="POST", raise_error=False, body="other=1",
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert reply_of(response) == (400, {"message": "kernel_id is required in the body of the request.", "result": ""})
    assert await received(ws, cached_kernel) == []
    assert snapshot(pipeline_folder(cached_kernel)) == before
