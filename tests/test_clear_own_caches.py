"""A pipeline whose cache folder the user chose with %qelplyx_cache_dir -s, in
a real kernel: its runs and clears touch only the component folders the
pipeline made, never a file of the user's nor another pipeline's caches, and
a folder it cannot use is refused when it is named."""

import pytest
from cachefiles import snapshot, write_tree
from cachepipe import PIPELINES
from test_magics import dag, kernel, state  # noqa: F401 (fixture)

CHAIN = dag(("a", "ran.append('a')\nrows = [1, 2]", []), ("b", "ran.append('b')\nlen(rows)", ["a"]))


@pytest.fixture
def reset(kernel):  # noqa: F811
    """Puts the kernel back in its folder, with its own cache folder, after the test."""
    home = kernel.ok("print(os.getcwd())").strip()
    yield kernel
    kernel.ok(f"os.chdir({home!r})\n%qelplyx_cache_dir -s")


def cache_dir(kernel):  # noqa: F811
    return kernel.ok("folder = %qelplyx_cache_dir\nprint(folder)").strip()


def still_works(kernel):  # noqa: F811
    assert kernel.ok("print(6 * 7)").strip() == "42"
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("ok", "'fine'", [])))
    assert kernel.run("%qelplyx_execute_components -i ok")["result"] == "'fine'"


def notebook_folder(tmp_path):
    """The folder of a notebook sub/n.ipynb, the kernel working there, `-s .`."""
    write_tree(tmp_path / "sub", {"n.ipynb": b"{}", "other.ipynb": b"{}",
                                  "data/input.csv": b"x\n1\n"})
    return tmp_path / "sub", "."


def folder_with_user_entries_named_as_caches(tmp_path):
    """A file and a folder of the user's under the names of the components'
    cache folders."""
    write_tree(tmp_path / "proj", {"component-a": b"the user's own notes",
                                   "component-b/keep.txt": b"keep",
                                   "component-b/result.pkl": b"not a pickle"})
    return tmp_path / "proj", str(tmp_path / "proj")


def pipelines_folder_of_the_cache_root(tmp_path):
    """Where every kernel's own cache folder lies, another kernel's among them."""
    other = PIPELINES / f"pipeline-other-{tmp_path.name}"
    write_tree(other, {"component-a/result.pkl": b"other kernel", "component-a/source.json": b"{}"})
    return PIPELINES, str(PIPELINES)


@pytest.mark.parametrize("place", [notebook_folder, folder_with_user_entries_named_as_caches,
                                   pipelines_folder_of_the_cache_root])
def test_runs_and_clears_leave_every_file_the_pipeline_did_not_make(reset, tmp_path, place):
    kernel = reset
    folder, option = place(tmp_path)
    kernel.ok(f"os.chdir({str(tmp_path / 'sub') if option == '.' else str(tmp_path)!r})")
    before = snapshot(folder)  # all of it the user's, or another kernel's

    kernel.ok(f"%qelplyx_cache_dir -s {option}")
    assert cache_dir(kernel) == str(folder)
    kernel.ok("ran = []")
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + CHAIN)
    for clear in ("%qelplyx_clear_cache -i a", "%qelplyx_clear_all_cache"):
        assert kernel.run("%qelplyx_execute_components -i b")["result"] == "2"
        kernel.ok(clear)
        assert state(kernel) == {cid: ["invalid", "uncached", False] for cid in "ab"}
        # every file as it was, and what the pipeline made gone with the clear
        assert snapshot(folder) == before
    assert kernel.ok("print(ran)").strip() == "['a', 'b', 'a', 'b']"
    still_works(kernel)


def test_a_component_whose_folder_name_is_taken_runs_without_a_cache(reset, tmp_path):
    kernel = reset
    folder, option = folder_with_user_entries_named_as_caches(tmp_path)
    kernel.ok(f"%qelplyx_cache_dir -s {option}")
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + CHAIN)
    kernel.ok("ran = []")
    outcome = kernel.run("%qelplyx_execute_components -i b")
    assert (outcome["error"], outcome["result"]) == (None, "2")
    assert state(kernel) == {cid: ["successful", "uncached", False] for cid in "ab"}
    # a second kernel of the same folder would find no cache either: both run again
    kernel.ok("%qelplyx_clear_all_cache")
    kernel.run("%qelplyx_execute_components -i b")
    assert kernel.ok("print(ran)").strip() == "['a', 'b', 'a', 'b']"
    assert (folder / "component-a").read_bytes() == b"the user's own notes"
    assert (folder / "component-b" / "result.pkl").read_bytes() == b"not a pickle"


def unusable(tmp_path):
    """Folders -s must refuse: (what -s is given, the reason the refusal names)."""
    write_tree(tmp_path, {"notes.txt": b"x"})
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    return [
        ("/proc", "'/proc' is a folder of the system"),
        ("/etc", "'/etc' is a folder of the system"),
        ("/etc/../proc/self", "is a folder of the system"),
        ("/", "'/' is a folder of the system"),
        ("/usr/local/share/caches", "'/usr/local/share/caches' is a folder of the system"),
        (str(tmp_path / "notes.txt"), "it is not a folder"),
        (str(tmp_path / "notes.txt" / "below"), "it cannot be opened (Not a directory)"),
        (str(shared), "group or other users can write to it (mode 0777)"),
        (str(tmp_path) + "/with\0nul", "a path cannot hold a NUL character"),
        (str(PIPELINES / "pipeline-other"), "it lies in another kernel's cache folder"),
        (str(PIPELINES / "mine"), "it lies in another kernel's cache folder"),
    ]


def test_a_folder_the_pipeline_cannot_use_is_refused_at_s(reset, tmp_path):
    kernel = reset
    kernel.ok(f"%qelplyx_cache_dir -s {tmp_path / 'mine'}")
    for given, reason in unusable(tmp_path):
        outcome = kernel.run(f'%qelplyx_cache_dir -s "{given}"')
        assert outcome["error"].startswith(f"UsageError: %qelplyx_cache_dir -s {given!r}: "), given
        assert reason in outcome["error"] and "\n" not in outcome["error"], outcome["error"]
        # the folder set before stays, and nothing was made
        assert cache_dir(kernel) == str(tmp_path / "mine")
    assert not (tmp_path / "mine").exists()
    assert not any((tmp_path / "shared").iterdir())
    # where every user may keep files, a folder still to be made is taken
    kernel.ok(f"%qelplyx_cache_dir -s /var/tmp/{tmp_path.name}-cache")
    assert cache_dir(kernel) == f"/var/tmp/{tmp_path.name}-cache"
    kernel.ok(f"%qelplyx_cache_dir -s {tmp_path / 'mine'}")
    # a folder that is still to be made is taken, and made by the first run
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + CHAIN)
    kernel.ok("ran = []\n%qelplyx_execute_components -i a,b")
    assert sorted(p.name for p in (tmp_path / "mine").iterdir()) == ["component-a", "component-b"]
    still_works(kernel)


def test_a_chosen_folder_that_others_may_write_to_stops_the_run_and_is_kept(reset, tmp_path):
    kernel = reset
    folder, _ = notebook_folder(tmp_path)
    kernel.ok(f"%qelplyx_cache_dir -s {folder}")
    kernel.ok("ran = []")
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + CHAIN)
    folder.chmod(0o777)
    before = snapshot(folder)
    for command in ("%qelplyx_execute_components -i a,b", "%qelplyx_clear_all_cache"):
        outcome = kernel.run(command)
        # the user's own folder: never advised to be removed
        assert outcome["error"] == (
            f"UsageError: The cache folder '{folder}' cannot be used: group or other users can "
            "write to it (mode 0777). Make it a folder that only you can write to, or choose "
            "another cache folder for the pipeline.")
    assert snapshot(folder) == before
    assert kernel.ok("print(ran)").strip() == "[]"
    folder.chmod(0o755)
    still_works(kernel)
