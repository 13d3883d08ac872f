"""The cache worker threads against real archives on disk: what the packer
writes is read back by Python's tarfile, gzip and GNU tar; what the unpacker
restores, refuses and leaves untouched."""

import gzip
import io
import json
import os
import subprocess
import tarfile
import threading
import zlib
from http import HTTPStatus

import pytest

from qel_plyx.server.misc import CacheCompressThread, CacheDecompressThread
from qel_plyx_core.misc.models import QelPlyxDagComponentInfoModel

STRUCTURE_HINT = "Hint: The pipeline structure has changed."
CODE_HINT = "Hint: The component\u2019s code has changed."
INVALID_HINT = "Hint: This file is an invalid cache file."


# ---------------------------------------------------------------- helpers


def set_time(path, ns):
    os.utime(path, ns=(ns, ns), follow_symlinks=False)


def make_cache(root):
    """A component cache folder with the kinds of entries the engine leaves:
    files in subfolders, odd modes, sub-second times, a symbolic link and a
    second name of a file."""
    (root / "a").mkdir(parents=True)
    (root / "b").write_bytes(b"bee\n")
    (root / "a" / "x").write_bytes(os.urandom(3000))
    (root / "a" / "y").write_text("why\n" * 100)
    (root / "a" / "y").chmod(0o600)
    (root / "run.sh").write_text("#!/bin/sh\n")
    (root / "run.sh").chmod(0o750)
    os.symlink("../b", root / "a" / "to_b")
    os.link(root / "b", root / "b_again")
    for i, path in enumerate([root / "b", root / "a" / "x", root / "a" / "y", root / "run.sh"]):
        set_time(path, 1_700_000_000_123_456_789 + i * 1_000_000_007)
    set_time(root / "a" / "to_b", 1_600_000_000_500_000_000)
    set_time(root / "a", 1_650_000_000_250_000_000)
    set_time(root, 1_660_000_000_750_000_000)
    return root


def description(tmp_path, records):
    path = tmp_path / "pipeline.json"
    path.write_text(json.dumps(records))
    return {"filepath": str(path), "arcname": "pipeline.json"}


def record(code="x = 1\n", parents=(), cache_dir=None):
    return {
        "component_name": "c",
        "component_metadata": {},
        "component_cell_code": code,
        "component_cache_dir": cache_dir,
        "execution_status": "successful",
        "parent_ids": list(parents),
    }


def component(cid, code="x = 1\n", parents=()):
    return QelPlyxDagComponentInfoModel(identifier=cid, name=cid, code=code, parent_ids=list(parents))


def pack(tmp_path, folders, records=None, name="out.tar.gz"):
    archive = tmp_path / name
    thread = CacheCompressThread(
        tarfile_path=str(archive),
        pipeline_info=description(tmp_path, records if records is not None else {"1": record()}),
        cache_info=[{"dirpath": str(path), "arcname": arc} for path, arc in folders],
    )
    thread.start()
    thread.join()
    assert thread.is_stopped()
    return thread, archive


def unpack(data, cache_dir, components):
    thread = CacheDecompressThread(byte_obj=io.BytesIO(data), cache_dir=str(cache_dir), dag_components=components)
    thread.start()
    thread.join()
    assert thread.is_stopped()
    return thread


def tree_state(root):
    """Everything below `root` that a restore must reproduce or leave alone."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                state[rel] = ("link", os.readlink(path), st.st_mtime_ns)
            elif os.path.isdir(path):
                state[rel] = ("dir", oct(st.st_mode & 0o7777), st.st_mtime_ns)
            else:
                with open(path, "rb") as f:
                    state[rel] = ("file", oct(st.st_mode & 0o7777), st.st_mtime_ns, f.read())
    return state


@pytest.fixture
def previous_cache(tmp_path):
    """A kernel cache folder that already holds a restored cache."""
    cache_dir = tmp_path / "pipelines" / "pipeline-k"
    (cache_dir / "component-old").mkdir(parents=True)
    (cache_dir / "component-old" / "keep").write_text("previous")
    return cache_dir


def assert_untouched(cache_dir, before):
    assert tree_state(cache_dir) == before
    leftovers = [p for p in os.listdir(cache_dir.parent) if p != cache_dir.name]
    assert leftovers == []


# ---------------------------------------------------------------- packer


def test_packer_writes_members_in_order_with_modes_times_and_links(tmp_path):
    cache = make_cache(tmp_path / "cache1")
    empty = tmp_path / "cache2"
    empty.mkdir()
    thread, archive = pack(tmp_path, [(cache, "component-1"), (empty, "component-2")])
    assert thread.status_code == HTTPStatus.OK and thread.err_msg is None

    with tarfile.open(archive, "r:gz") as tf:
        members = tf.getmembers()
        assert [m.name for m in members] == [
            "pipeline.json",
            "component-1",
            "component-1/a",
            "component-1/a/to_b",
            "component-1/a/x",
            "component-1/a/y",
            "component-1/b",
            "component-1/b_again",
            "component-1/run.sh",
            "component-2",
        ]
        by_name = {m.name: m for m in members}
        for rel in ["a", "a/x", "a/y", "b", "run.sh", "a/to_b", ""]:
            member = by_name["component-1/" + rel if rel else "component-1"]
            st = os.lstat(cache / rel)
            assert member.mode == st.st_mode & 0o7777, rel
            # The pax header carries the exact time, fraction included.
            whole, _, frac = member.pax_headers["mtime"].partition(".")
            assert int(whole) * 10**9 + int(frac.ljust(9, "0")) == st.st_mtime_ns, rel
        assert by_name["component-1/a/to_b"].issym() and by_name["component-1/a/to_b"].linkname == "../b"
        assert by_name["component-1/b_again"].islnk()
        assert by_name["component-1/b_again"].linkname == "component-1/b"
        assert tf.extractfile("component-1/a/x").read() == (cache / "a" / "x").read_bytes()
        assert json.loads(tf.extractfile("pipeline.json").read()) == {"1": record()}

    # One standard gzip member that gzip and GNU tar read as well.
    raw = archive.read_bytes()
    inflater = zlib.decompressobj(wbits=31)
    tar_bytes = inflater.decompress(raw)
    assert inflater.eof and inflater.unused_data == b""
    assert len(tar_bytes) % 10240 == 0 and tar_bytes.endswith(b"\0" * 1024)
    subprocess.run(["gzip", "-t", str(archive)], check=True)
    listing = subprocess.run(["tar", "-tzf", str(archive)], check=True, capture_output=True, text=True)
    assert listing.stdout.split() == [
        "pipeline.json", "component-1/", "component-1/a/", "component-1/a/to_b", "component-1/a/x",
        "component-1/a/y", "component-1/b", "component-1/b_again", "component-1/run.sh", "component-2/",
    ]


def test_packer_orders_entries_by_bytes_depth_first(tmp_path):
    cache = tmp_path / "c"
    for rel in ["b", "a/x", "a/y", "B", "a.txt", "\u00e9", "a-b/z"]:
        (cache / rel).parent.mkdir(parents=True, exist_ok=True)
        (cache / rel).write_text(rel)
    _, archive = pack(tmp_path, [(cache, "component-9")])
    with tarfile.open(archive) as tf:
        names = tf.getnames()
    assert names == ["pipeline.json"] + [
        "component-9" + suffix
        for suffix in ["", "/B", "/a", "/a/x", "/a/y", "/a-b", "/a-b/z", "/a.txt", "/b", "/\u00e9"]
    ]


def test_packer_with_no_folders_writes_the_description_alone(tmp_path):
    thread, archive = pack(tmp_path, [], records={"1": record(cache_dir=None)})
    assert thread.status_code == HTTPStatus.OK
    with tarfile.open(archive) as tf:
        assert tf.getnames() == ["pipeline.json"]


def test_packer_large_archive_matches_the_reference_size_and_bytes(tmp_path):
    # Several compression blocks of mixed data: the blocks deflated apart must
    # join into the exact input, at the ratio of a level-9 single stream.
    cache = tmp_path / "big"
    cache.mkdir()
    rows = "\n".join(f"{i},{i * 7 % 1013},sample-{i % 97},{i / 3:.5f}" for i in range(120_000))
    (cache / "rows.csv").write_text(rows)
    (cache / "noise.bin").write_bytes(os.urandom(1_500_000))
    _, archive = pack(tmp_path, [(cache, "component-1")])

    reference = tmp_path / "reference.tar.gz"
    with tarfile.open(reference, "w:gz", compresslevel=9, format=tarfile.PAX_FORMAT) as tf:
        tf.add(tmp_path / "pipeline.json", "pipeline.json")
        tf.add(cache, "component-1")
    assert archive.stat().st_size <= reference.stat().st_size * 1.01

    with tarfile.open(archive) as tf:
        assert tf.extractfile("component-1/rows.csv").read() == rows.encode()
        assert tf.extractfile("component-1/noise.bin").read() == (cache / "noise.bin").read_bytes()


def test_packer_failure_is_reported_and_leaves_a_readable_partial_archive(tmp_path):
    good = make_cache(tmp_path / "good")
    missing = tmp_path / "missing"
    after = make_cache(tmp_path / "after")
    thread, archive = pack(tmp_path, [(good, "component-1"), (missing, "component-2"), (after, "component-3")])

    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "No such file or directory" in thread.err_msg and str(missing) in thread.err_msg
    subprocess.run(["gzip", "-t", str(archive)], check=True)  # the stream was finished
    tar_bytes = gzip.decompress(archive.read_bytes())
    assert not tar_bytes.endswith(b"\0" * 1024)  # no end-of-archive marker
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tf:
        names = tf.getnames()
    assert names[0] == "pipeline.json" and "component-1/b" in names
    assert not any(n.startswith(("component-2", "component-3")) for n in names)


def test_packer_that_cannot_create_the_archive_reports_it(tmp_path):
    thread, archive = pack(tmp_path, [], name="no-such-folder/out.tar.gz")
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "No such file or directory" in thread.err_msg
    assert not archive.exists()


def test_stop_flag_marks_the_end_of_run(tmp_path):
    thread = CacheCompressThread(
        tarfile_path=str(tmp_path / "o.tar.gz"), pipeline_info=description(tmp_path, {}), cache_info=[]
    )
    assert isinstance(thread, threading.Thread) and not thread.daemon
    assert not thread.is_stopped()
    thread.stop()  # undone when run() begins
    assert thread.is_stopped()
    seen = []
    original = thread._stop_event.clear

    def clear():
        original()
        seen.append(thread.is_stopped())

    thread._stop_event.clear = clear
    thread.start()
    thread.join()
    assert seen == [False] and thread.is_stopped()


# ---------------------------------------------------------------- unpacker


def test_round_trip_restores_identical_files_modes_times_and_links(tmp_path, previous_cache):
    cache = make_cache(tmp_path / "cache1")
    _, archive = pack(tmp_path, [(cache, "component-1")], records={"1": record(cache_dir=str(cache))})
    thread = unpack(archive.read_bytes(), previous_cache, {"1": component("1")})

    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert thread.fill_dir == str(previous_cache)
    assert sorted(os.listdir(previous_cache)) == ["component-1"]  # old cache gone, no pipeline.json
    assert tree_state(previous_cache / "component-1") == tree_state(cache)
    restored = previous_cache / "component-1"
    assert os.lstat(restored / "b").st_ino == os.lstat(restored / "b_again").st_ino
    assert os.lstat(restored).st_mtime_ns == os.lstat(cache).st_mtime_ns
    assert [p for p in os.listdir(previous_cache.parent)] == ["pipeline-k"]


def test_unpacker_reports_continue_and_fills_a_staging_folder(tmp_path, previous_cache):
    cache = make_cache(tmp_path / "cache1")
    _, archive = pack(tmp_path, [(cache, "component-1")])
    seen = []

    class Watching(CacheDecompressThread):
        def _compare_pipeline_for_import(self, plyx_pipeline, cached_pipeline):
            super()._compare_pipeline_for_import(plyx_pipeline=plyx_pipeline, cached_pipeline=cached_pipeline)
            seen.append((self.status_code, self.fill_dir))

    thread = Watching(byte_obj=io.BytesIO(archive.read_bytes()), cache_dir=str(previous_cache),
                      dag_components={"1": component("1")})
    thread.start()
    while not thread.is_stopped():
        # The status is CONTINUE over one stretch of the run: a folder read
        # between two such readings was read within it.
        if thread.status_code == HTTPStatus.CONTINUE:
            fill_dir = thread.fill_dir
            if thread.status_code == HTTPStatus.CONTINUE:
                seen.append((HTTPStatus.CONTINUE, fill_dir))
    thread.join()
    assert seen[0] == (HTTPStatus.OK, str(previous_cache))
    for status, fill_dir in seen[1:]:
        assert status == HTTPStatus.CONTINUE
        assert os.path.dirname(fill_dir) == str(previous_cache.parent) and fill_dir != str(previous_cache)
    assert thread.status_code == HTTPStatus.OK


CHECK_CASES = {
    # name: (records in the archive, kernel components, status, text)
    "same pipeline": ({"1": record(), "2": record(parents=["1"])},
                      {"1": component("1"), "2": component("2", parents=["1"])}, 200, None),
    "empty description": ({}, {"1": component("1")}, 400, STRUCTURE_HINT),
    "kernel without components": ({"1": record()}, {}, 400, STRUCTURE_HINT),
    "parents reordered and repeated": ({"3": record(parents=["2", "1", "2"])},
                                       {"3": component("3", parents=["1", "2"])}, 200, None),
    "code differing in import order and layout": (
        {"1": record(code="import sys\nimport os\nx=[1,2]\n")},
        {"1": component("1", code="import os\nimport sys\n\nx = [1, 2]\n")}, 200, None),
    "records of unknown ids are skipped": ({"1": record(), "9": {"component_name": "x"}},
                                           {"1": component("1")}, 200, None),
    "last mismatch wins: code then parents": (
        {"1": record(code="y = 2\n"), "2": record(parents=["7"])},
        {"1": component("1"), "2": component("2")}, 400, STRUCTURE_HINT),
    "parents and code changed in one record": ({"1": record(code="y = 2\n", parents=["0"])},
                                               {"1": component("1")}, 400, CODE_HINT),
    "shared record without parent_ids": ({"1": {"component_cell_code": "x = 1\n"}},
                                         {"1": component("1")}, 501, INVALID_HINT),
    "shared record without code": ({"1": {"parent_ids": []}}, {"1": component("1")}, 501, INVALID_HINT),
    "parent_ids that is no array": ({"1": dict(record(), parent_ids="1")}, {"1": component("1")}, 500, None),
    "record that is no object": ({"1": ["x"]}, {"1": component("1")}, 500, None),
}


@pytest.mark.parametrize("case", CHECK_CASES)
def test_import_check(tmp_path, previous_cache, case):
    records, components, status, text = CHECK_CASES[case]
    cache = make_cache(tmp_path / "cache1")
    _, archive = pack(tmp_path, [(cache, "component-1")], records=records)
    before = tree_state(previous_cache)
    thread = unpack(archive.read_bytes(), previous_cache, components)

    assert thread.status_code == status
    if status == 200:
        assert thread.err_msg is None
        assert sorted(os.listdir(previous_cache)) == ["component-1"]
    else:
        assert thread.err_msg == text if text else thread.err_msg
        assert_untouched(previous_cache, before)


def tar_gz(members, fmt=tarfile.PAX_FORMAT, compress=True):
    """An archive of (TarInfo, data) pairs written by Python's tarfile."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if compress else "w", format=fmt) as tf:
        for info, data in members:
            tf.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def member(name, data=b"", kind=tarfile.REGTYPE, linkname="", mode=0o644, mtime=1_700_000_000):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode, info.mtime = kind, linkname, mode, mtime
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        return info, data
    return info, None


DESCRIPTION = member("pipeline.json", json.dumps({"1": record()}).encode())


def cut_gzip_tail(data):
    return data[: len(data) - 30]


def flip_middle_byte(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


def tar_cut_inside_member():
    raw = tar_gz([DESCRIPTION, member("component-1/big", os.urandom(20_000))], compress=False)
    return gzip.compress(raw[:512 * 6])


INVALID_UPLOADS = {
    "empty upload": (lambda: b"", 501, INVALID_HINT),
    "plain tar": (lambda: tar_gz([DESCRIPTION], compress=False), 501, INVALID_HINT),
    "not an archive": (lambda: b"hello, this is text\n" * 40, 501, INVALID_HINT),
    "gzip of something else": (lambda: gzip.compress(b"x" * 5000), 501, INVALID_HINT),
    "empty tar": (lambda: gzip.compress(b"\0" * 10240), 501, INVALID_HINT),
    "no pipeline.json": (lambda: tar_gz([member("component-1/f", b"1")]), 501, INVALID_HINT),
    "description under a longer name": (lambda: tar_gz([member("./pipeline.json", DESCRIPTION[1])]), 501,
                                        INVALID_HINT),
    "member data that ends early": (tar_cut_inside_member, 501, INVALID_HINT),
    "compressed stream that breaks off": (
        lambda: cut_gzip_tail(tar_gz([DESCRIPTION, member("component-1/r", os.urandom(50_000))])), 500, None),
    "corrupt compressed stream": (
        lambda: flip_middle_byte(tar_gz([DESCRIPTION, member("component-1/t", b"abc" * 30_000)])), 500, None),
    "description that is not JSON": (lambda: tar_gz([member("pipeline.json", b"{not json")]), 500, None),
    "description whose root is an array": (lambda: tar_gz([member("pipeline.json", b"[1, 2]")]), 500, None),
    "description in another encoding": (lambda: tar_gz([member("pipeline.json", '{"\u00e9": 1}'.encode("latin-1"))]),
                                        500, None),
}


@pytest.mark.parametrize("case", INVALID_UPLOADS)
def test_invalid_uploads_leave_the_previous_cache_intact(previous_cache, case):
    make, status, text = INVALID_UPLOADS[case]
    before = tree_state(previous_cache)
    thread = unpack(make(), previous_cache, {"1": component("1")})
    assert thread.status_code == status
    assert thread.err_msg == text if text else thread.err_msg
    assert_untouched(previous_cache, before)


def test_invalid_upload_without_previous_cache_creates_no_folder(tmp_path):
    cache_dir = tmp_path / "pipelines" / "pipeline-new"
    thread = unpack(tar_gz([DESCRIPTION, member("component-1/../../x", b"1")]), cache_dir, {"1": component("1")})
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert not cache_dir.exists() and os.listdir(cache_dir.parent) == []


HOSTILE = {
    "absolute name": [member("/tmp/evil", b"x")],
    "climbing name": [member("component-1/../../evil", b"x")],
    "symbolic link to an absolute path": [member("component-1/l", kind=tarfile.SYMTYPE, linkname="/etc")],
    "symbolic link climbing out": [member("component-1/l", kind=tarfile.SYMTYPE, linkname="../../outside")],
    "file written through a symbolic link": [
        member("component-1", kind=tarfile.DIRTYPE, mode=0o755),
        member("component-1/l", kind=tarfile.SYMTYPE, linkname="."),
        member("component-1/l/evil", b"x"),
    ],
    "chain of links that leads out": [
        member("component-1/sub", kind=tarfile.DIRTYPE, mode=0o755),
        member("component-1/sub/up", kind=tarfile.SYMTYPE, linkname=".."),
        member("component-1/sub/up2", kind=tarfile.SYMTYPE, linkname="up/.."),
        member("component-1/esc", kind=tarfile.SYMTYPE, linkname="sub/up2/../.."),
    ],
    "hard link that moves a symbolic link": [
        member("component-1/a/b/l", kind=tarfile.SYMTYPE, linkname="../../x"),
        member("component-1/l2", kind=tarfile.LNKTYPE, linkname="component-1/a/b/l"),
    ],
    "hard link to an absolute path": [member("component-1/h", kind=tarfile.LNKTYPE, linkname="/etc/passwd")],
    "hard link climbing out": [member("component-1/h", kind=tarfile.LNKTYPE, linkname="../outside/secret")],
    "device": [member("component-1/dev", kind=tarfile.CHRTYPE)],
    # The folder would take the place of what an earlier member made there.
    "folder over a file": [member("component-1/x", b"1"), member("component-1/x", kind=tarfile.DIRTYPE)],
    "folder over a symbolic link": [
        member("component-1/x", kind=tarfile.SYMTYPE, linkname="."),
        member("component-1/x", kind=tarfile.DIRTYPE),
    ],
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_members_are_refused_and_nothing_lands_outside(tmp_path, previous_cache, case):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("s")
    before_outside = tree_state(tmp_path / "outside")
    before = tree_state(previous_cache)
    members = HOSTILE[case]
    thread = unpack(tar_gz([DESCRIPTION] + members), previous_cache, {"1": component("1")})

    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "Refused archive member" in thread.err_msg and repr(members[-1][0].name) in thread.err_msg
    assert thread.fill_dir == str(previous_cache)  # not the removed staging folder
    assert_untouched(previous_cache, before)
    assert tree_state(outside) == before_outside
    assert not (tmp_path / "evil").exists() and not (tmp_path / "pipelines" / "evil").exists()


FOREIGN_NAMES = ["component-1/" + "d" * 120 + "/" + "f" * 110, "component-1/\u00e9t\u00e9/caf\u00e9.txt"]


@pytest.mark.parametrize("fmt", [tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT])
def test_archives_written_by_tarfile_are_restored(tmp_path, previous_cache, fmt):
    names = ["component-1/short.txt"] + (FOREIGN_NAMES if fmt != tarfile.USTAR_FORMAT else [])
    members = [DESCRIPTION, member("component-1", kind=tarfile.DIRTYPE, mode=0o700, mtime=1_600_000_000)]
    members += [member(n, n.encode() * 3, mode=0o640, mtime=1_650_000_000) for n in names]
    long_target = "../" * 0 + "d" * 120 + "/" + "f" * 110
    if fmt != tarfile.USTAR_FORMAT:
        members.append(member("component-1/long_link", kind=tarfile.SYMTYPE, linkname=long_target))
    thread = unpack(tar_gz(members, fmt=fmt), previous_cache, {"1": component("1")})

    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    for n in names:
        path = previous_cache / n
        assert path.read_bytes() == n.encode() * 3
        assert os.stat(path).st_mode & 0o777 == 0o640 and os.stat(path).st_mtime == 1_650_000_000
    root = os.stat(previous_cache / "component-1")
    assert root.st_mode & 0o777 == 0o700 and root.st_mtime == 1_600_000_000
    if fmt != tarfile.USTAR_FORMAT:
        assert os.readlink(previous_cache / "component-1" / "long_link") == long_target


def test_archive_written_by_gnu_tar_is_restored(tmp_path, previous_cache):
    src = tmp_path / "src"
    make_cache(src / "component-1")
    (src / "pipeline.json").write_text(json.dumps({"1": record()}))
    archive = tmp_path / "gnu.tar.gz"
    subprocess.run(["tar", "-czf", str(archive), "-C", str(src), "pipeline.json", "component-1"], check=True)
    thread = unpack(archive.read_bytes(), previous_cache, {"1": component("1")})
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    restored = tree_state(previous_cache / "component-1")
    expected = tree_state(src / "component-1")
    # GNU tar's default format keeps whole seconds only.
    strip = lambda state: {k: v[:2] + v[3:] for k, v in state.items()}  # noqa: E731
    assert strip(restored) == strip(expected)


def test_gnu_tar_extracts_what_the_packer_wrote(tmp_path):
    cache = make_cache(tmp_path / "cache1")
    _, archive = pack(tmp_path, [(cache, "component-1")])
    out = tmp_path / "x"
    out.mkdir()
    subprocess.run(["tar", "-xzf", str(archive), "-C", str(out)], check=True)
    assert tree_state(out / "component-1") == tree_state(cache)


def truncated(members):
    """A complete gzip stream whose tar data ends inside the last member."""
    raw = tar_gz(members, compress=False)
    end = raw.rstrip(b"\0")
    return gzip.compress(end[: len(end) - 100])


MISMATCH = member("pipeline.json", json.dumps({"1": record(code="y = 2\n")}).encode())
ESCAPE = member("component-1/../../evil", b"x")

ORDER_CASES = {
    # Foreign archives may put the description anywhere; what comes before it
    # is only kept if the check then passes.
    "description after the members": ([member("component-1/f", b"data"), DESCRIPTION], 200, None),
    "refused member before a mismatching description": ([ESCAPE, MISMATCH], 400, CODE_HINT),
    "refused member before a matching description": ([ESCAPE, DESCRIPTION], 500, "Refused archive member"),
    # Faults of the archive itself outrank what the check found.
    "mismatch, then member data that ends early": (None, 501, INVALID_HINT),
    "description that is not JSON, then a refused member": (
        [member("pipeline.json", b"{"), ESCAPE], 500, "pipeline.json is no JSON text"),
    "two descriptions": ([DESCRIPTION, DESCRIPTION], 501, INVALID_HINT),
}


@pytest.mark.parametrize("case", ORDER_CASES)
def test_member_order_and_precedence_of_outcomes(tmp_path, previous_cache, case):
    members, status, text = ORDER_CASES[case]
    data = truncated([MISMATCH, member("component-1/big", os.urandom(5000))]) if members is None else tar_gz(members)
    before = tree_state(previous_cache)
    thread = unpack(data, previous_cache, {"1": component("1")})
    assert thread.status_code == status
    if status == 200:
        assert (previous_cache / "component-1" / "f").read_bytes() == b"data"
        assert sorted(os.listdir(previous_cache)) == ["component-1"]
    else:
        assert text in thread.err_msg
        assert_untouched(previous_cache, before)
    assert not (tmp_path / "evil").exists()


# ---------------------------------------------------------------- deep trees


def chain(levels, leaf=b"leaf\n"):
    """Members of "component-1" and a chain of `levels` folders below it (all
    but the last a member of its own), with a file at the bottom: deeper than
    the platform's path limit from about 2,000 levels."""
    members, name = [], "component-1"
    for _ in range(levels):
        members.append(member(name, kind=tarfile.DIRTYPE, mode=0o755))
        name += "/d"
    members.append(member(name + "/leaf.txt", leaf))
    return members


@pytest.fixture
def deep_tmp(tmp_path):
    """tmp_path, emptied by GNU rm at the end: Python's own removal recurses
    once per level and gives up on deep trees."""
    yield tmp_path
    subprocess.run(["rm", "-rf", str(tmp_path)], check=True)


def test_a_tree_deeper_than_the_path_limit_is_restored_measured_packed_and_removed(deep_tmp, previous_cache):
    from qel_plyx.server.misc import get_dir_size

    levels = 2500
    thread = unpack(tar_gz([DESCRIPTION] + chain(levels)), previous_cache, {"1": component("1")})
    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    assert os.listdir(previous_cache.parent) == ["pipeline-k"]
    assert get_dir_size(path=str(previous_cache)) == len(b"leaf\n")

    _, archive = pack(deep_tmp, [(previous_cache / "component-1", "component-1")])
    with tarfile.open(archive) as tf:
        names = tf.getnames()
        # pipeline.json, component-1, its `levels` folders below, the leaf
        assert len(names) == levels + 3 and names[-1] == "component-1" + "/d" * levels + "/leaf.txt"
        assert tf.extractfile(names[-1]).read() == b"leaf\n"

    # A second restore swaps the deep tree out and removes it whole.
    again = unpack(tar_gz([DESCRIPTION, member("component-1/f", b"x")]), previous_cache, {"1": component("1")})
    assert again.status_code == HTTPStatus.OK
    assert os.listdir(previous_cache.parent) == ["pipeline-k"]
    assert sorted(os.listdir(previous_cache / "component-1")) == ["f"]


def test_restored_modes_keep_the_owners_access(tmp_path, previous_cache):
    members = [
        DESCRIPTION,
        member("component-1/locked", kind=tarfile.DIRTYPE, mode=0o000),
        member("component-1/locked/secret", b"s", mode=0o000),
        member("component-1/shared", kind=tarfile.DIRTYPE, mode=0o2755),
        member("component-1/shared/run", b"#!", mode=0o4751),
    ]
    thread = unpack(tar_gz(members), previous_cache, {"1": component("1")})
    assert thread.status_code == HTTPStatus.OK
    modes = {rel: os.lstat(previous_cache / "component-1" / rel).st_mode & 0o7777
             for rel in ("locked", "locked/secret", "shared", "shared/run")}
    # Owner access added so that the tree can be measured, packed and
    # cleared by a server that is not root; set-id bits never restored.
    assert modes == {"locked": 0o700, "locked/secret": 0o400, "shared": 0o755, "shared/run": 0o751}


def test_leftovers_of_cut_off_imports_are_removed_but_a_running_ones_is_kept(deep_tmp, previous_cache):
    import fcntl

    parent = previous_cache.parent
    cut_off = [parent / ".pipeline-k.import-a1b2c3", parent / ".pipeline-k.old-d4e5f6"]
    for folder in cut_off:
        deep = folder / "component-1" / "/".join(["d"] * 2200)
        subprocess.run(["mkdir", "-p", str(deep)], check=True, cwd="/")
    running = parent / ".pipeline-k.import-zzzzzz"
    running.mkdir()
    other_kernel = parent / ".pipeline-other.import-123456"
    other_kernel.mkdir()
    held = os.open(running, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        thread = unpack(tar_gz([DESCRIPTION, member("component-1/f", b"x")]), previous_cache, {"1": component("1")})
    finally:
        os.close(held)
    assert thread.status_code == HTTPStatus.OK
    assert sorted(os.listdir(parent)) == sorted([".pipeline-k.import-zzzzzz", ".pipeline-other.import-123456",
                                                 "pipeline-k"])


def test_an_abandoned_import_leaves_the_previous_cache(tmp_path, previous_cache):
    class GivenUp(CacheDecompressThread):
        def _compare_pipeline_for_import(self, plyx_pipeline, cached_pipeline):
            super()._compare_pipeline_for_import(plyx_pipeline=plyx_pipeline, cached_pipeline=cached_pipeline)
            assert self.abandon() is True  # nothing is in place yet

    before = tree_state(previous_cache)
    thread = GivenUp(byte_obj=io.BytesIO(tar_gz([DESCRIPTION, member("component-1/f", b"x")])),
                     cache_dir=str(previous_cache), dag_components={"1": component("1")})
    thread.start()
    thread.join()
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR and "given up" in thread.err_msg
    assert_untouched(previous_cache, before)


# ---------------------------------------------------------------- code check


CRAFTED_CODE = "x = " + "(" * 10_000 + "1" + ")" * 10_000 + "\n"  # many seconds of the formatter


def test_the_code_comparison_is_refused_at_its_bound_without_holding_the_interpreter(
        tmp_path, previous_cache, monkeypatch):
    import time

    from qel_plyx.server.misc import bundleunpack

    monkeypatch.setattr(bundleunpack, "CODE_CHECK_SECONDS", 1.5)
    ticks = []
    ticking = threading.Event()

    def tick():
        while not ticking.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    before = tree_state(previous_cache)
    try:
        records = {"1": record(code=CRAFTED_CODE)}
        thread = unpack(tar_gz([member("pipeline.json", json.dumps(records).encode()), member("component-1/f", b"1")]),
                        previous_cache, {"1": component("1")})
    finally:
        ticking.set()
        ticker.join()
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg == "The code of component '1' could not be compared within 1.5 seconds: the archive is refused."
    assert_untouched(previous_cache, before)
    # This interpreter went on running Python code all along.
    assert max(b - a for a, b in zip(ticks, ticks[1:])) < 1.0


def test_a_formatter_failure_in_the_helper_is_reported_with_its_text(tmp_path, previous_cache):
    records = {"1": record(code="def broken(:\n")}
    thread = unpack(tar_gz([member("pipeline.json", json.dumps(records).encode())]), previous_cache,
                    {"1": component("1")})
    assert thread.status_code == HTTPStatus.INTERNAL_SERVER_ERROR
    assert thread.err_msg == ("The code of component '1' cannot be compared: the archive's code is no Python "
                              "that can be formatted (line 1, column 11).")
    # The helper that answered serves the next comparison.
    assert unpack(tar_gz([DESCRIPTION]), previous_cache, {"1": component("1")}).status_code == HTTPStatus.OK


# ---------------------------------------------------------------- sparse files


def sparse_source(root):
    """A component cache with sparse files: runs of data between holes (more
    runs than an old GNU header holds, a map longer than one block), a hole at
    the end and a file that is all hole."""
    root.mkdir(parents=True)
    with open(root / "runs.bin", "wb") as f:
        for i in range(60):
            f.seek(i * 131072 + 4096 * (i % 3))
            f.write(bytes([65 + i % 26]) * (4096 * (1 + i % 4)))
        f.truncate(60 * 131072 + 65536)
    with open(root / "tail.bin", "wb") as f:
        f.write(b"head")
        f.truncate(3 << 20)
    with open(root / "empty.bin", "wb") as f:
        f.truncate(1 << 20)
    (root / "plain.txt").write_text("plain\n")
    return root


@pytest.mark.parametrize("form", [["--format=gnu"]] + [["--format=pax", f"--sparse-version={v}"]
                                                       for v in ("0.0", "0.1", "1.0")])
def test_sparse_members_written_by_gnu_tar_are_restored_with_their_holes(tmp_path, previous_cache, form):
    src = tmp_path / "src"
    source = sparse_source(src / "component-1")
    (src / "pipeline.json").write_text(json.dumps({"1": record()}))
    archive = tmp_path / "sparse.tar.gz"
    subprocess.run(["tar", "--sparse", *form, "-czf", str(archive), "-C", str(src), "pipeline.json", "component-1"],
                   check=True)
    thread = unpack(archive.read_bytes(), previous_cache, {"1": component("1")})

    assert (thread.status_code, thread.err_msg) == (HTTPStatus.OK, None)
    restored = previous_cache / "component-1"
    assert sorted(os.listdir(restored)) == ["empty.bin", "plain.txt", "runs.bin", "tail.bin"]
    for name in os.listdir(source):
        assert (restored / name).read_bytes() == (source / name).read_bytes(), name
        st = os.stat(restored / name)
        if os.stat(source / name).st_blocks * 512 < st.st_size:  # holes where the file system keeps them
            assert st.st_blocks * 512 < st.st_size, name


def sparse_member(name, data, sparse_map, size):
    info = tarfile.TarInfo("component-1/GNUSparseFile.1/x")
    info.size = len(data)
    info.pax_headers = {"GNU.sparse.name": name, "GNU.sparse.size": str(size),
                        "GNU.sparse.map": ",".join(str(n) for n in sparse_map)}
    return info, data


BAD_SPARSE = {
    # name: (members, status, text in the error)
    "runs that overlap": ([sparse_member("component-1/x", b"a" * 20, [0, 10, 5, 10], 30)], 501, INVALID_HINT),
    "a run past the end": ([sparse_member("component-1/x", b"a" * 10, [25, 10], 30)], 501, INVALID_HINT),
    "runs that miss stored data": ([sparse_member("component-1/x", b"a" * 20, [0, 10], 30)], 501, INVALID_HINT),
    "a name that climbs out": ([sparse_member("component-1/../../evil", b"a" * 10, [0, 10], 30)], 500,
                               "'component-1/../../evil'"),
}


@pytest.mark.parametrize("case", BAD_SPARSE)
def test_sparse_members_are_vetted(tmp_path, previous_cache, case):
    members, status, text = BAD_SPARSE[case]
    before = tree_state(previous_cache)
    thread = unpack(tar_gz([DESCRIPTION] + members), previous_cache, {"1": component("1")})
    assert thread.status_code == status and text in thread.err_msg
    assert_untouched(previous_cache, before)
    assert not (tmp_path / "evil").exists()
