"""The kernel's pipeline (the engine stand-in) on its own: results taken from
cache folders, parameters that invalidate what reads them, long chains, and
the reports a run sends."""

import json
import os
import pickle

import pytest

from qel_plyx_core.callbacks import QelPlyxPipelineCallback
from qel_plyx_core.misc.models import QelPlyxPipelineParameterModel
from qel_plyx_core.pipeline import CACHE_FILE, QelPlyxPipeline


class Kernel:
    """One kernel's pipeline and namespace over a cache folder; `restart`
    gives the next kernel on the same folder, as a restarted kernel of the
    same notebook has."""

    def __init__(self, folder, reports=None):
        self.folder = folder
        self.reports = [] if reports is None else reports
        callback = QelPlyxPipelineCallback(endpoint="http://127.0.0.1:1")
        callback.sender = lambda **record: self.reports.append(record)
        self.pipeline = QelPlyxPipeline(identifier="k", callback=callback)
        self.pipeline.set_diskcache_dir(str(folder))
        self.ns = {"ran": []}

    def restart(self):
        return Kernel(self.folder, self.reports)

    def dag(self, *components):
        """(id, code, parent ids) each."""
        self.pipeline.update_dag([dict(identifier=cid, code=code, parent_ids=list(parents))
                                  for cid, code, parents in components])

    def parameters(self, **values):
        self.pipeline.set_parameters(
            [QelPlyxPipelineParameterModel(name=name, type=type(v).__name__, value=v)
             for name, v in values.items()], self.ns)

    def run(self, *ids):
        return self.pipeline.execute(list(ids), self.ns)

    def states(self):
        return {cid: (c.execution_status, c.diskcache_status)
                for cid, c in self.pipeline.components.items()}


def ran(cid):
    return f"ran.append({cid!r})\n"


@pytest.fixture
def kernel(tmp_path):
    return Kernel(tmp_path / "pipeline-k")


# --- results taken from the cache ---------------------------------------------


def test_a_restarted_kernel_takes_parents_from_their_caches(kernel):
    dag = [("load", ran("load") + "import json as js\ndata = [1, 2, 3]\nlen(data)", []),
           ("total", ran("total") + "sum(data)", ["load"])]
    kernel.dag(*dag)
    assert kernel.run("total") == 6

    after = kernel.restart()
    after.dag(*dag)
    assert after.run("total") == 6
    assert after.ns["ran"] == ["total"]  # the parent came from its cache
    assert after.ns["data"] == [1, 2, 3] and after.ns["js"] is json
    assert after.states() == {"load": ("successful", "cached"), "total": ("successful", "cached")}
    load = after.pipeline.components["load"]
    assert load.summary.last_expression == "3" and load.summary.outputs["data"] == "list"
    assert load.diskcache_dir == str(after.folder / "component-load")
    # the server hears of it: the last report holds both results
    last = after.reports[-1]["successful"]["components"]
    assert {cid: c["execution_status"] for cid, c in last.items()} == {
        "load": "successful", "total": "successful"}


@pytest.mark.parametrize("change", [
    "code",            # the parent's code changed
    "grandparent",     # something above the parent changed
    "parents",         # the parent hangs from another component now
    "parameter",       # a parameter that the parent reads has another value
])
def test_a_cache_made_from_something_else_is_not_used(kernel, change):
    top = ("top", "base = 1", [])
    other = ("other", "base = 100", [])
    parent = ("parent", ran("parent") + "value = base * k", ["top"])
    child = ("child", "value + 1", ["parent"])
    kernel.dag(top, other, parent, child)
    kernel.parameters(k=2)
    assert kernel.run("child") == 3

    after = kernel.restart()
    after.parameters(k=3 if change == "parameter" else 2)
    after.dag(
        ("top", "base = 10", []) if change == "grandparent" else top,
        other,
        ("parent", ran("parent") + "value = base * k  # edited", ["top"]) if change == "code"
        else ("parent", parent[1], ["other"]) if change == "parents" else parent,
        child)
    expected = {"code": 3, "grandparent": 21, "parents": 201, "parameter": 4}[change]
    assert after.run("child") == expected
    assert after.ns["ran"] == ["parent"]


@pytest.mark.parametrize("code, child, parent_runs", [
    # an output that pickle cannot store, read by the child: the parent runs
    ("value = 5\nhandle = open(__file__)", "value + len(handle.name) * 0", True),
    # ... that nothing reads (an open file, say): the rest is loaded
    ("value = 5\nhandle = open(__file__)", "value", False),
    # a last expression that pickle cannot store: only the parent's own run returns it
    ("value = 5\n(x for x in [])", "value", False),
])
def test_a_cache_lacking_what_the_pipeline_reads_is_not_used(kernel, code, child, parent_runs):
    kernel.ns["__file__"] = __file__
    dag = [("p", ran("p") + code, []), ("c", ran("c") + child, ["p"])]
    kernel.dag(*dag)
    kernel.run("c")
    summary = kernel.pipeline.components["p"].summary.dict()
    assert kernel.states()["p"] == ("successful", "cached")

    after = kernel.restart()
    after.ns["__file__"] = __file__
    after.dag(*dag)
    assert after.run("c") == 5
    assert after.ns["ran"] == (["p", "c"] if parent_runs else ["c"])
    assert after.pipeline.components["p"].summary.dict() == summary


def test_an_unreadable_cache_makes_the_component_run(kernel, caplog):
    kernel.dag(("p", ran("p") + "value = 5", []), ("c", "value", ["p"]))
    kernel.run("c")
    stored = kernel.folder / "component-p" / CACHE_FILE
    stored.write_bytes(pickle.dumps({"last_expression": None, "outputs": {"value": b"\x80junk"},
                                     "modules": {}}))

    after = kernel.restart()
    after.dag(("p", ran("p") + "value = 5", []), ("c", "value", ["p"]))
    assert after.run("c") == 5
    assert after.ns["ran"] == ["p"]
    assert "cannot be loaded" in caplog.text
    # the run wrote a good cache again
    again = kernel.restart()
    again.dag(("p", ran("p") + "value = 5", []), ("c", "value", ["p"]))
    assert again.run("c") == 5 and again.ns["ran"] == []


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving a file to another user needs root")
def test_a_cache_file_of_another_user_is_not_loaded(kernel, caplog):
    dag = [("p", ran("p") + "value = 5", []), ("c", "value", ["p"])]
    kernel.dag(*dag)
    kernel.run("c")
    os.chown(kernel.folder / "component-p" / CACHE_FILE, 4321, 4321)
    after = kernel.restart()
    after.dag(*dag)
    assert after.run("c") == 5 and after.ns["ran"] == ["p"]
    assert "another user" in caplog.text


def test_a_value_rebound_to_the_same_object_is_still_an_output(kernel):
    # `flag` is bound to the very object the namespace held already
    kernel.ns["flag"] = True
    kernel.dag(("p", "flag = True\nsmall = 1", []), ("c", "flag, small", ["p"]))
    kernel.run("c")
    after = kernel.restart()
    after.dag(("p", "flag = True\nsmall = 1", []), ("c", "flag, small", ["p"]))
    assert after.run("c") == (True, 1)


# --- parameters ----------------------------------------------------------------

# a reads k, b is a's child, c reads m, d reads nothing
PARAMETER_DAG = [
    ("a", ran("a") + "y = k * 10", []),
    ("b", ran("b") + "y + 0", ["a"]),
    ("c", ran("c") + "z = m * 2", []),
    ("d", ran("d") + "w = 1", []),
]


@pytest.mark.parametrize("new, rerun, b_gives", [
    (dict(k=2, m="x"), ["a", "b"], 20),
    (dict(k=1, m="x"), [], 10),              # the same values again
    (dict(k=1.0, m="x"), ["a", "b"], 10.0),  # same value, another type
    (dict(k=1, m="y"), ["c"], 10),
    (dict(k=1), ["c"], 10),                  # m is gone
    (dict(k=1, m="x", n=0), [], 10),         # a new parameter that nothing reads
])
def test_changed_parameters_invalidate_what_reads_them(kernel, new, rerun, b_gives):
    kernel.dag(*PARAMETER_DAG)
    kernel.parameters(k=1, m="x")
    assert kernel.run("c", "d", "b") == 10

    kernel.parameters(**new)
    states = kernel.states()
    assert [cid for cid, (status, _) in states.items() if status == "invalid"] == rerun
    for cid in rerun:
        assert states[cid] == ("invalid", "uncached")
        assert not (kernel.folder / f"component-{cid}").exists()
    kernel.ns["ran"].clear()
    assert kernel.run("b") == b_gives
    assert kernel.ns["ran"] == (["a", "b"] if "a" in rerun else ["b"])


def test_the_first_parameters_invalidate_only_results_made_in_this_kernel(kernel):
    kernel.dag(*PARAMETER_DAG)
    kernel.ns.update(k=1, m="x")
    kernel.run("a", "c")
    after = kernel.restart()
    after.dag(*PARAMETER_DAG)
    after.ns["m"] = "x"
    after.run("c", "d")  # results made before any parameter was set
    after.parameters(k=1, m="x")
    assert after.states()["c"] == ("invalid", "uncached")  # read m
    assert after.states()["d"] == ("successful", "cached")  # reads no parameter
    after.ns["ran"].clear()
    # a's cache was made from k=1 in the namespace, not from a parameter:
    # its fingerprint differs, so a runs again with the parameter
    after.run("b")
    assert after.ns["ran"] == ["a", "b"]


# --- long chains and reports ---------------------------------------------------


def chain(n):
    return [(f"c{i}", f"v{i} = v{i - 1} + 1" if i else "v0 = 0", [f"c{i - 1}"] if i else [])
            for i in range(n)]


def test_a_chain_of_5000_components_updates_and_runs(kernel):
    n = 5000
    kernel.dag(*chain(n))
    assert kernel.run(f"c{n - 1}") is None
    assert kernel.ns[f"v{n - 1}"] == n - 1
    assert set(kernel.states().values()) == {("successful", "cached")}
    kernel.pipeline.clear_cache("c4990")
    assert [cid for cid, (s, _) in kernel.states().items() if s == "invalid"] == [
        f"c{i}" for i in range(4990, n)]
    cyclic = chain(n)
    cyclic[0] = ("c0", "v0 = 0", [f"c{n - 1}"])
    with pytest.raises(ValueError, match="cycle"):
        kernel.dag(*cyclic)


def test_reports_follow_every_change_in_order_and_match_the_components(kernel):
    n = 300
    kernel.dag(*chain(n))
    kernel.reports.clear()
    kernel.run(f"c{n - 1}")
    # every report is a whole pipeline; statuses only move forward along the chain
    done_counts = [sum(c["execution_status"] == "successful"
                       for c in r["successful"]["components"].values()) for r in kernel.reports]
    assert done_counts == sorted(done_counts) and done_counts[-1] == n
    for report in kernel.reports:
        statuses = [c["execution_status"] for c in report["successful"]["components"].values()]
        assert statuses == sorted(statuses, key=lambda s: s != "successful")

    # whatever changed the components, a report shows them as they are now
    kernel.parameters(k=1)
    kernel.pipeline.use_diskcache("c5", False)
    kernel.pipeline.clear_cache("c200")
    kernel.dag(*chain(n)[:250], ("bad", "1 / 0", ["c249"]))
    with pytest.raises(ZeroDivisionError):
        kernel.run("bad")
    current = {cid: c.dict() for cid, c in kernel.pipeline.components.items()}
    assert kernel.reports[-1]["successful"]["components"] == current
    assert kernel.pipeline.info_dict()["components"] == current
    assert current["bad"]["execution_status"] == "failed"
