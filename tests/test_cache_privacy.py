"""Pipeline caches that no other local user can read, plant or block: the
engine's cache root is this user's own and checked before use, nothing
inside it is reached through a link, and every server route that works in it
refuses a root that fails the check."""

import contextlib
import os
import shutil
import stat
import tempfile
from pathlib import Path

import pytest

from cachefiles import snapshot, write_tree
from cachepipe import PIPELINES, component, new_kernel_id, pipeline, pipeline_folder, progress_of, received
from privacy_kit import UNSAFE_ROOTS, broken_root, run_pipeline, throwaway_user
from test_cache_admin import clear, size_of
from test_cache_routes import export, reply_of, upload
from test_engine_pipeline import Kernel

from qel_plyx_core.common.utils import CacheFolderError
from qel_plyx_core.misc.models import QelPlyxPipelineInfoModel


def ran(cid):
    return f"ran.append({cid!r})\n"


@pytest.fixture
def area():
    """A folder every local user may make things in, as the system's
    temporary folder is (sticky, world-writable)."""
    folder = Path(tempfile.mkdtemp(prefix="qelplyx-area-", dir="/tmp"))
    folder.chmod(0o1777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def other_user():
    with throwaway_user() as user:
        yield user


def modes_below(root):
    """Permission bits of everything below `root`, by kind."""
    found = {"dir": set(), "file": set()}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            found["dir"].add(stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode))
        for name in files:
            found["file"].add(stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode))
    return found


# --- the cache root ------------------------------------------------------------


def test_two_users_each_get_a_private_cache_root_of_their_own(area, other_user):
    dag = [("a", "value = 20\nvalue", [])]
    # The other user comes first, as one who would have blocked a shared root.
    theirs = run_pipeline(other_user, dag, ["a"], {"TMPDIR": str(area)})
    mine = run_pipeline(None, dag, ["a"], {"TMPDIR": str(area)})
    for user, outcome in ((other_user.pw_uid, theirs), (os.geteuid(), mine)):
        root = area / f"qel_plyx-{user}"
        assert (outcome["root"], outcome["result"], outcome["error"]) == (str(root), 20, None)
        st = os.lstat(root)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (user, 0o700)
        assert modes_below(root) == {"dir": {0o700}, "file": {0o600}}


def test_a_default_root_taken_first_by_another_user_is_left_to_them(area, other_user, tmp_path):
    # The name of the default root can be guessed: another user makes mine
    # first. My caches then go to my own cache folder, and theirs is untouched.
    taken = area / f"qel_plyx-{os.geteuid()}"
    taken.mkdir(mode=0o777)
    taken.chmod(0o777)
    os.chown(taken, other_user.pw_uid, other_user.pw_gid)
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    cases = [({"HOME": str(home)}, home / ".cache" / "qel_plyx"),
             ({"HOME": str(home), "XDG_CACHE_HOME": str(home / "xdg")}, home / "xdg" / "qel_plyx")]
    for env, expected in cases:
        outcome = run_pipeline(None, [("a", "value = 20\nvalue", [])], ["a"],
                               {"TMPDIR": str(area), **env})
        assert (outcome["root"], outcome["result"], outcome["error"]) == (str(expected), 20, None)
        assert modes_below(expected) == {"dir": {0o700}, "file": {0o600}}
    assert list(taken.iterdir()) == []


def made_by_another_user(area, user):
    root = area / "cache"
    root.mkdir(mode=0o755)  # this test's process is the other user here
    return root, root, root, "it belongs to another user (uid 0)"


def group_writable(area, user):
    root = area / "cache"
    root.mkdir()
    os.chown(root, user.pw_uid, user.pw_gid)
    root.chmod(0o770)
    return root, root, root, "group or other users can write to it (mode 0770)"


def symlinked(area, user):
    target = area / "target"
    target.mkdir(mode=0o700)
    os.chown(target, user.pw_uid, user.pw_gid)
    (area / "cache").symlink_to(target)
    return area / "cache", area / "cache", target, "it is a symbolic link"


def pipelines_made_by_another_user(area, user):
    """Another user made the pipelines folder first (the root of the user's
    own): the user's kernels would write their caches into it."""
    root = area / "cache"
    root.mkdir(mode=0o700)
    os.chown(root, user.pw_uid, user.pw_gid)
    (root / "pipelines").mkdir(mode=0o777)
    (root / "pipelines").chmod(0o777)
    return root, root / "pipelines", root, "it belongs to another user (uid 0)"


@pytest.mark.parametrize("unsafe", [made_by_another_user, group_writable, symlinked,
                                    pipelines_made_by_another_user])
def test_an_unsafe_cache_root_is_refused_before_anything_runs(area, other_user, unsafe):
    root, refused, watched, reason = unsafe(area, other_user)
    before = snapshot(watched)
    outcome = run_pipeline(other_user, [("a", ran("a") + "value = 20\nvalue", [])], ["a"],
                           {"QEL_PLYX_TEMP_DIR": str(root)})
    assert outcome["error"].startswith(f"The cache folder '{refused}' cannot be used: {reason}. ")
    assert "QEL_PLYX_TEMP_DIR" in outcome["error"]
    assert outcome["ran"] == []
    assert snapshot(watched) == before


def test_a_cache_folder_set_for_the_pipeline_is_checked_as_the_root_is(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    kernel = Kernel(shared)  # its folder set as %qelplyx_cache_dir -s sets it
    kernel.dag(("a", ran("a") + "value = 20", []))
    with pytest.raises(CacheFolderError, match=f"^The cache folder '{shared}' cannot be used: "
                                               r"group or other users can write to it \(mode 0777\)"):
        kernel.run("a")
    assert kernel.ns["ran"] == [] and not any(shared.iterdir())


# --- links planted inside a pipeline folder ------------------------------------

# A parent that gives 22, its child, and another component that gives 20.
DAG = [("twenty", ran("twenty") + "v = 20\nv", []),
       ("twentytwo", ran("twentytwo") + "v = 22\nv", []),
       ("use", ran("use") + "v", ["twentytwo"])]


def pickle_linked_to_another(folder, area):
    """result.pkl of the parent points at the other component's pickle."""
    link = folder / "component-twentytwo" / "result.pkl"
    link.unlink()
    link.symlink_to("../component-twenty/result.pkl")
    return ["twentytwo", "use"], "'result.pkl' is a symbolic link", ["twentytwo", "use"]


def temporary_file_linked_outside(folder, area):
    """The next cache write's temporary file points at a file outside."""
    (folder / "component-use" / "result.pkl.tmp").symlink_to(area / "outside" / "keep.bin")
    return ["use"], None, ["use"]


def component_folder_linked_outside(folder, area):
    """The child's cache folder is a link to a folder outside. The pipeline
    did not make the link: it stays, and the child runs without a cache."""
    shutil.rmtree(folder / "component-use")
    (folder / "component-use").symlink_to(area / "outside", target_is_directory=True)
    return ["use"], "'component-use' in", []


@pytest.mark.parametrize("plant", [pickle_linked_to_another, temporary_file_linked_outside,
                                   component_folder_linked_outside])
def test_a_link_planted_in_a_pipeline_folder_is_never_followed(area, plant):
    env = {"QEL_PLYX_TEMP_DIR": str(area / "cache")}
    assert run_pipeline(None, DAG, ["twenty", "use"], env)["result"] == 22
    write_tree(area / "outside", {"keep.bin": b"keep"})
    folder = area / "cache" / "pipelines" / "pipeline-k"
    expected_runs, warning, rewritten = plant(folder, area)
    outside, others = snapshot(area / "outside"), snapshot(folder / "component-twenty")

    outcome = run_pipeline(None, DAG, ["use"], env)
    # The parent's 22, never the other component's 20, and nothing written
    # through the link.
    assert (outcome["result"], outcome["error"], outcome["ran"]) == (22, None, expected_runs)
    if warning:
        assert any(warning in text for text in outcome["warnings"]), outcome["warnings"]
    assert snapshot(area / "outside") == outside
    assert snapshot(folder / "component-twenty") == others
    # The caches written again are files of their own, in place of the links.
    for cid in rewritten:
        cache = folder / f"component-{cid}"
        assert not cache.is_symlink() and not (cache / "result.pkl").is_symlink()
        assert sorted(p.name for p in cache.iterdir()) == ["result.pkl", "source.json"]


# --- the server's routes -----------------------------------------------------------


@pytest.mark.parametrize("kind", UNSAFE_ROOTS)
async def test_every_cache_route_refuses_an_unsafe_cache_root(kind, jp_fetch, dag_cabinet,
                                                               post_callback):
    kid = new_kernel_id()
    dag_cabinet[kid] = pipeline(kid, [component("a", files={"f": b"1"}, kernel_id=kid)])
    # A kernel whose engine refused the same root: none of its components
    # has a cache.
    refused_kid = new_kernel_id()
    dag_cabinet[refused_kid] = pipeline(refused_kid, [component("a", cached=False, kernel_id=refused_kid)])
    before = snapshot(PIPELINES)
    with broken_root(kind) as (refused, reason):
        replies = {
            "clear": await clear(jp_fetch),
            "size": await size_of(jp_fetch),
            "size of a kernel": await size_of(jp_fetch, kernel_id=kid),
            "size of a kernel without cache": await size_of(jp_fetch, kernel_id=refused_kid),
            "export": await export(jp_fetch, kernel_id=kid, ipynb_name="flow.ipynb"),
            "export without cache": await export(jp_fetch, kernel_id=refused_kid, ipynb_name="flow.ipynb"),
            "import": await upload(jp_fetch, {"kernel_id": kid}, [("cache_archive", "a.tar.gz", b"x")]),
        }
        # A kernel that is gone: its folder is not removed below such a root.
        dag_cabinet["gone"] = QelPlyxPipelineInfoModel(identifier="gone",
                                                       diskcache_dir=str(pipeline_folder(kid)))
        record = {"procedure": "run:started", "status": "successful", "msg": "", "successful": {}}
        assert (await post_callback("gone", record)).code == 200
    for route, response in replies.items():
        code, body = reply_of(response)
        assert code == 500, route
        assert body["message"].startswith(f"The cache folder '{refused}' cannot be used: {reason}. "), route
    assert reply_of(replies["import"])[1]["result"] == ""
    assert snapshot(PIPELINES) == before


def send_progress_then(route_class, monkeypatch, step):
    """Runs `step` when the route sends its first progress record: the cache
    root has passed its check, and nothing below it has been read yet."""
    from qel_plyx.server.handlers.livechannel import transmit as send

    def transmit(kernel_id, data):
        if data["msg"]["status"] == "invalid":
            step()
        return send(kernel_id=kernel_id, data=data)

    monkeypatch.setattr(route_class, "transmit", staticmethod(transmit))


@pytest.mark.parametrize("kind", ["moved root", "linked root"])
async def test_a_cache_root_swapped_while_the_export_reads_below_it_is_named_as_refused(
        kind, jp_fetch, dag_cabinet, channel, monkeypatch, private_tempdir):
    from qel_plyx.server.handlers.cache.outfeed import CacheOutfeed

    kid = new_kernel_id()
    dag_cabinet[kid] = pipeline(kid, [component("a", files={"f": b"1"}, kernel_id=kid)])
    ws = await channel(kid)
    with contextlib.ExitStack() as swaps:
        found = []
        send_progress_then(CacheOutfeed, monkeypatch, lambda: found.append(swaps.enter_context(broken_root(kind))))
        response = await export(jp_fetch, kernel_id=kid, ipynb_name="flow.ipynb")
    (refused, reason), = found
    code, body = reply_of(response)
    assert code == 500
    assert body["message"].startswith(f"The cache folder '{refused}' cannot be used: {reason}. "), body
    assert progress_of(await received(ws, kid), "export:cache")[-1] == ("failed", 0)
    assert list(private_tempdir.iterdir()) == []
