import json
import os

import pytest
from channel_kit import assert_nothing_received, receive, server_connections

from qel_plyx_core.common.utils import APP_TEMP_DIRECTORY
from qel_plyx_core.misc.models import QelPlyxPipelineInfoModel


def component(identifier, name, code="", parents=()):
    return {"identifier": identifier, "name": name, "code": code, "parent_ids": list(parents)}


def pipeline_updated(components, identifier="id-sent-by-kernel", msg="", **extra):
    """A kernel's successful "pipeline:updated" callback record."""
    return {
        "procedure": "pipeline:updated",
        "status": "successful",
        "msg": msg,
        "successful": {"identifier": identifier, "components": components, **extra},
        "failed": {},
    }


def delta_component(comp):
    """A component as a DAG update carries it (engine defaults filled in)."""
    return {
        "identifier": comp["identifier"],
        "name": comp["name"],
        "metadata": {"componentType": "Component", "headerColor": "", "comments": []},
        "execution_status": "invalid",
        "diskcache_status": "uncached",
        "diskcache_dir": None,
        "summary": {"last_expression": None, "outputs": {}},
        "parent_ids": comp["parent_ids"],
    }


def assert_json_reply(response, code, body):
    assert response.code == code
    assert response.headers["Content-Type"] == "application/json"
    assert response.body == json.dumps(body).encode("ascii")
    assert int(response.headers["Content-Length"]) == len(response.body)


SUCCESS = {"message": "Success."}


async def test_successful_updates_are_stored_and_forwarded_as_dag_updates(
    running_kernel_id, dag_cabinet, channel, post_callback, jp_fetch
):
    kid = running_kernel_id
    first, second = await channel(kid), await channel(kid)
    other, unbound = await channel("another-kernel"), await channel()

    load, train = component("c1", "load", "x = 1"), component("c2", "train", "y = x", ["c1"])
    response = await post_callback(kid, pipeline_updated({"c1": load, "c2": train}))
    assert_json_reply(response, 200, SUCCESS)
    text = await receive(first)
    assert await receive(second) == text
    record = json.loads(text)
    # "msg" was empty and is dropped; "successful" keeps its place; "failed" passes.
    assert list(record) == ["procedure", "status", "successful", "failed"]
    assert record["failed"] == {}
    assert record["successful"] == {
        "identifier": kid,
        "updated_components": {
            "added": {"c1": delta_component(load), "c2": delta_component(train)},
            "revised": {},
            "deleted": [],
        },
    }
    stored = dag_cabinet[kid]
    assert isinstance(stored, QelPlyxPipelineInfoModel)
    assert stored.identifier == kid and list(stored.components) == ["c1", "c2"]

    # The same pipeline again: stored anew, nothing forwarded, empty 200, and
    # no pruning (the entry of a kernel that is not running stays).
    dag_cabinet["vanished"] = QelPlyxPipelineInfoModel(identifier="vanished")
    response = await post_callback(kid, pipeline_updated({"c1": load, "c2": train}))
    assert (response.code, response.body) == (200, b"")
    assert dag_cabinet[kid] is not stored and dag_cabinet[kid] == stored
    assert "vanished" in dag_cabinet

    changed_load = component("c1", "load", "x = 2")
    evaluate = component("c3", "evaluate", "", ["c1"])
    response = await post_callback(
        kid, pipeline_updated({"c1": changed_load, "c3": evaluate}, msg="DAG changed")
    )
    assert_json_reply(response, 200, SUCCESS)
    record = json.loads(await receive(first))  # the repeated post sent nothing before this
    assert record["msg"] == "DAG changed"
    assert record["successful"]["updated_components"] == {
        "added": {"c3": delta_component(evaluate)},
        "revised": {"c1": delta_component(changed_load)},
        "deleted": ["c2"],
    }
    assert json.loads(await receive(second)) == record
    assert list(dag_cabinet) == [kid]  # a forwarded record is followed by pruning
    await assert_nothing_received(other, "another-kernel")
    await assert_nothing_received(unbound)

    # GET: the whole DAG as an update from an empty pipeline; nothing changes.
    before = dag_cabinet[kid]
    response = await jp_fetch("qel-plyx", "dag", "kernels", kid)
    assert_json_reply(
        response,
        200,
        {
            "identifier": kid,
            "updated_components": {
                "added": {"c1": delta_component(changed_load), "c3": delta_component(evaluate)},
                "revised": {},
                "deleted": [],
            },
        },
    )
    assert dag_cabinet[kid] is before
    await assert_nothing_received(first, kid)


@pytest.mark.parametrize(
    "record",
    [
        pytest.param(
            {"procedure": "pipeline:updated", "status": "failed", "msg": "boom",
             "successful": {"identifier": "x", "components": {}}, "failed": {"why": "boom"}},
            id="update-that-failed",
        ),
        pytest.param(
            {"procedure": "component:executed", "status": "successful", "msg": "done",
             "successful": {"c1": {"outputs": [1, 2]}}, "failed": {}, "extra": [True]},
            id="other-procedure",
        ),
        pytest.param(
            {"procedure": None, "status": None, "msg": "\u00e9t\u00e9 \u2713",
             "successful": None},
            id="nulls-and-non-ascii",
        ),
    ],
)
async def test_other_records_are_forwarded_as_received(
    record, dag_cabinet, channel, post_callback
):
    kid = "kernel-not-running"
    ws = await channel(kid)
    response = await post_callback(kid, record)
    assert_json_reply(response, 200, SUCCESS)
    assert await receive(ws) == json.dumps(record)
    assert kid not in dag_cabinet


@pytest.mark.parametrize("empty_msg", ["", None])
async def test_an_empty_msg_is_dropped_before_forwarding(empty_msg, channel, post_callback):
    ws = await channel("k")
    record = {"procedure": "run:started", "status": "successful", "msg": empty_msg,
              "successful": {}, "failed": {}}
    assert (await post_callback("k", record)).code == 200
    assert json.loads(await receive(ws)) == {
        "procedure": "run:started", "status": "successful", "successful": {}, "failed": {}
    }


MISSING = " is required in the body of the request."
FULL = {"procedure": "run:started", "status": "successful", "msg": "m", "successful": {}}


@pytest.mark.parametrize(
    "body, message",
    [
        ({k: v for k, v in FULL.items() if k != "status"}, "status" + MISSING),
        ({"msg": "m", "successful": {}}, "procedure" + MISSING),
        ({k: v for k, v in FULL.items() if k != "msg"}, "msg" + MISSING),
        ({k: v for k, v in FULL.items() if k != "successful"}, "successful" + MISSING),
        # Members are checked in order, so a later missing one is not named.
        ({"procedure": "p", "failed": {}}, "status" + MISSING),
    ],
)
async def test_a_missing_member_gets_400_and_changes_nothing(
    body, message, dag_cabinet, channel, post_callback
):
    # An entry of a kernel that is not running: any pruning would drop it.
    dag_cabinet["vanished"] = QelPlyxPipelineInfoModel(identifier="vanished")
    ws = await channel("k")
    response = await post_callback("k", body)
    assert_json_reply(response, 400, {"message": message})
    assert list(dag_cabinet) == ["vanished"]
    await assert_nothing_received(ws, "k")


@pytest.mark.parametrize(
    "body, code",
    [
        ("{not json", 400),
        (b'{"procedure": "\xff"}', 400),  # not UTF-8, so no JSON text either
        ("", 500),  # no body at all
        ("null", 500),
        ("[1, 2]", 500),
        ('"text"', 500),
        (json.dumps({**FULL, "procedure": 5}), 500),
        (json.dumps({**FULL, "status": True}), 500),
        (json.dumps({**FULL, "msg": ["m"]}), 500),
        (json.dumps({**FULL, "successful": "yes"}), 500),
        # The wrong kind of "procedure" is found before "status" is missed.
        (json.dumps({"procedure": 5}), 500),
    ],
)
async def test_a_body_of_the_wrong_shape_gets_the_frameworks_error_and_changes_nothing(
    body, code, dag_cabinet, channel, post_callback
):
    dag_cabinet["vanished"] = QelPlyxPipelineInfoModel(identifier="vanished")
    ws = await channel("k")
    response = await post_callback("k", body)
    assert response.code == code
    assert "message" in json.loads(response.body)
    assert list(dag_cabinet) == ["vanished"]
    await assert_nothing_received(ws, "k")


@pytest.mark.parametrize(
    "successful",
    [
        None,
        {"components": {}},  # the engine model needs an identifier
        {"identifier": "x", "components": ["c1"]},
        {"identifier": "x", "components": {"c1": {"identifier": "c1"}}},  # no name
    ],
)
async def test_pipeline_information_the_engine_rejects_gets_500_and_is_not_stored(
    successful, running_kernel_id, dag_cabinet, channel, post_callback
):
    kid = running_kernel_id
    ws = await channel(kid)
    record = pipeline_updated({})
    record["successful"] = successful
    response = await post_callback(kid, record)
    assert response.code == 500
    assert response.headers["Content-Length"] == str(len(response.body))
    message = json.loads(response.body)["message"]
    assert message and message != "Success."
    assert kid not in dag_cabinet
    await assert_nothing_received(ws, kid)


def refuse(*args, **kwargs):
    raise RuntimeError("refused by the fault under test")


@pytest.mark.parametrize("fault", ["write", "kernel-list"])
async def test_a_failure_after_the_store_gets_500_and_prunes_nothing(
    fault, dag_cabinet, channel, post_callback, jp_serverapp, monkeypatch
):
    kid = "not-running"  # pruning would drop it as well as "vanished"
    dag_cabinet["vanished"] = QelPlyxPipelineInfoModel(identifier="vanished")
    first, middle, last = await channel(kid), await channel(kid), await channel(kid)
    if fault == "write":  # a failure other than a closing connection: a full write buffer
        monkeypatch.setattr(server_connections()[-2].ws_connection.stream, "max_write_buffer_size", 0)
        message = "Reached maximum write buffer size"
    else:
        monkeypatch.setattr(jp_serverapp.kernel_manager, "list_kernels", refuse)
        message = "refused by the fault under test"

    response = await post_callback(kid, pipeline_updated({"c1": component("c1", "load")}))
    assert_json_reply(response, 500, {"message": message})
    assert list(dag_cabinet) == ["vanished", kid]
    assert dag_cabinet[kid].identifier == kid
    forwarded = await receive(first)
    if fault == "write":
        # The walk ends at the failing connection: the ones after it get nothing.
        await assert_nothing_received(last, kid)
    else:
        assert await receive(middle) == forwarded
        assert await receive(last) == forwarded


@pytest.mark.parametrize("kernel_id", ["unknown", "k\u00e9rn\u00ebl \u2603"])
async def test_get_of_a_kernel_without_dag_gets_400(kernel_id, dag_cabinet, jp_fetch):
    response = await jp_fetch("qel-plyx", "dag", "kernels", kernel_id, raise_error=False)
    assert_json_reply(response, 400, {"message": f"Cannot get dag data in {kernel_id}."})
    assert response.body.isascii()


def cache_folder(name):
    folder = APP_TEMP_DIRECTORY / "pipelines" / name
    (folder / "component-a").mkdir(parents=True, exist_ok=True)
    (folder / "component-a" / "result.pkl").write_bytes(b"cached")
    return str(folder)


async def test_a_post_prunes_vanished_kernels_with_their_cache_folders(
    running_kernel_id, dag_cabinet, post_callback, tmp_path
):
    kid = running_kernel_id
    outside = tmp_path / "not-a-cache"
    (outside / "keep").mkdir(parents=True)
    folders = {
        kid: cache_folder(f"pipeline-{kid}"),
        "gone": cache_folder("pipeline-gone"),
        "gone-outside": str(outside),  # named by a kernel, but no cache folder
        "gone-missing": str(APP_TEMP_DIRECTORY / "pipelines" / "pipeline-missing"),
        "gone-unset": None,
    }
    for key, folder in folders.items():
        dag_cabinet[key] = QelPlyxPipelineInfoModel(identifier=key, diskcache_dir=folder)

    record = {"procedure": "run:started", "status": "successful", "msg": "", "successful": {}}
    assert (await post_callback(kid, record)).code == 200
    assert list(dag_cabinet) == [kid]
    assert os.path.isdir(folders[kid])
    assert not os.path.exists(folders["gone"])
    assert (outside / "keep").is_dir()


async def test_an_update_for_a_kernel_that_is_not_running_is_forwarded_then_pruned(
    running_kernel_id, dag_cabinet, channel, post_callback
):
    ws = await channel("stopped-kernel")
    folder = cache_folder("pipeline-stopped-kernel")
    record = pipeline_updated({"c1": component("c1", "load")}, diskcache_dir=folder)
    assert (await post_callback("stopped-kernel", record)).code == 200
    forwarded = json.loads(await receive(ws))
    assert list(forwarded["successful"]["updated_components"]["added"]) == ["c1"]
    assert "stopped-kernel" not in dag_cabinet
    assert not os.path.exists(folder)


@pytest.mark.parametrize("method", ["GET", "POST"])
async def test_the_dag_route_refuses_anonymous_requests(method, anon_fetch, dag_cabinet):
    kwargs = {"body": json.dumps(pipeline_updated({}))} if method == "POST" else {}
    response = await anon_fetch("qel-plyx", "dag", "kernels", "k", method=method, **kwargs)
    assert response.code == 403
    assert b"Success" not in response.body
    assert not dag_cabinet


# The route builds a report's pipeline information reusing what it validated
# for the kernel's previous report. Whatever it reuses, the stored entry and
# the forwarded update must be what building the models from the posted
# members and comparing them in full gives.

BASE = {
    "c1": {"identifier": "c1", "name": "load", "code": "x = 1", "parent_ids": [],
           "metadata": {"componentType": "Component", "headerColor": "#fff",
                        "comments": [{"text": "first", "author": "ann"}]},
           "summary": {"last_expression": "x", "outputs": {"a": "1", "b": "2"}},
           "kfp_component": {"image": "python", "retries": 1}},
    "c2": {"identifier": "c2", "name": "train", "code": "y = x", "parent_ids": ["c1"],
           "execution_status": "successful", "diskcache_status": "cached",
           "diskcache_dir": "/tmp/c2", "use_diskcache": True},
    "c3": {"identifier": "c3", "name": 1, "code": "", "parent_ids": ["c1", "c2"],
           "unknown": {"kept": "out"}},
    "c4": {"identifier": "c4", "name": "report", "summary": {"outputs": {"z": "-0.0"}}},
}
PARAMETERS = [{"name": "rate", "type": "float", "value": 0.5}]


def changed(edit, components=BASE, **members):
    """The base pipeline's members with `edit` applied to a copy of its components."""
    copied = json.loads(json.dumps(components))
    edit(copied)
    return {"identifier": "sent", "components": copied, "parameters": PARAMETERS, **members}


def reorder(components):
    items = list(components.items())
    components.clear()
    components.update(reversed(items))


def swap_outputs(components):
    outputs = components["c1"]["summary"]["outputs"]
    components["c1"]["summary"]["outputs"] = dict(reversed(list(outputs.items())))


UPDATE_KINDS = [
    ("unchanged", lambda c: None, {}),
    ("added-last", lambda c: c.update(c5={"identifier": "c5", "name": "new"}), {}),
    ("added-first", lambda c: reorder(c) or c.update(c0={"identifier": "c0", "name": "n"}) or reorder(c), {}),
    ("deleted", lambda c: c.pop("c2"), {}),
    ("all-deleted", lambda c: c.clear(), {}),
    ("code-revised", lambda c: c["c2"].update(code="y = 2 * x"), {}),
    ("nested-comment-added", lambda c: c["c1"]["metadata"]["comments"].append({"text": "2"}), {}),
    ("parents-revised", lambda c: c["c3"].update(parent_ids=["c2", "c1"]), {}),
    ("status-revised", lambda c: c["c2"].update(execution_status="failed", diskcache_dir=None), {}),
    ("field-now-unset", lambda c: c["c2"].pop("use_diskcache"), {}),
    ("reordered", reorder, {}),
    ("map-keys-reordered", swap_outputs, {}),
    # Equal in Python, yet validated apart: "1", "True", "1.0".
    ("int-to-bool", lambda c: c["c3"].update(name=True), {}),
    ("int-to-float", lambda c: c["c3"].update(name=1.0), {}),
    ("any-field-int-to-bool", lambda c: c["c1"]["kfp_component"].update(retries=True), {}),
    ("zero-to-minus-zero", lambda c: c["c4"].update(name=0.0), {}),
    ("unknown-member-changed", lambda c: c["c3"]["unknown"].update(kept="other"), {}),
    ("parameters-changed", lambda c: None, {"parameters": [{"name": "rate", "value": 0.7}]}),
    ("pipeline-members-changed", lambda c: None, {"diskcache_dir": "/tmp/p", "python_requirements": ["x"]}),
    ("identifier-of-component-changed", lambda c: c["c4"].update(identifier="c4b"), {}),
]


def reference_build(successful, kernel_id):
    info = QelPlyxPipelineInfoModel(**json.loads(json.dumps(successful)))
    info.identifier = kernel_id
    return info


def model_form(info):
    """Everything a user of the entry can see: values with their types, key
    orders and which members were set."""
    return (
        repr(info),
        json.dumps(info.dict()),
        json.dumps(info.dict(exclude_unset=True)),
        [sorted(c.__fields_set__) for c in info.components.values()],
    )


async def test_a_report_is_stored_and_forwarded_as_a_full_build_and_comparison_gives(
    running_kernel_id, dag_cabinet, channel, post_callback
):
    from qel_plyx.server.misc.functions import get_graphdelta_info

    kid = running_kernel_id
    ws = await channel(kid)

    async def post_and_check(case, successful, previous):
        record = pipeline_updated({}, msg=case)
        record["successful"] = successful
        response = await post_callback(kid, record)
        current = reference_build(successful, kid)
        update = get_graphdelta_info(previous, current)
        assert model_form(dag_cabinet[kid]) == model_form(current), case
        changes = update.updated_components
        if changes.added or changes.revised or changes.deleted:
            assert_json_reply(response, 200, SUCCESS)
            expected = {**record, "successful": update.dict()}
            assert await receive(ws) == json.dumps(expected), case
        else:
            assert (response.code, response.body) == (200, b""), case
        return current

    for case, edit, members in UPDATE_KINDS:
        dag_cabinet.pop(kid, None)
        previous = QelPlyxPipelineInfoModel(identifier=kid, components={})
        base = changed(lambda c: None)
        # base, the update, the base again, the update again
        for successful in (base, changed(edit, **members)) * 2:
            previous = await post_and_check(case, successful, previous)
    await assert_nothing_received(ws, kid)


async def test_a_report_after_a_refused_or_replaced_entry_is_built_from_scratch(
    running_kernel_id, dag_cabinet, channel, post_callback
):
    kid = running_kernel_id
    ws = await channel(kid)
    base = changed(lambda c: None)
    assert (await post_callback(kid, {**pipeline_updated({}), "successful": base})).code == 200
    await receive(ws)

    # A component the model refuses: the whole model's error, nothing stored,
    # whatever was validated before.
    refused = changed(lambda c: c["c2"].pop("name"))
    response = await post_callback(kid, {**pipeline_updated({}), "successful": refused})
    assert response.code == 500
    with pytest.raises(Exception) as full_error:
        QelPlyxPipelineInfoModel(**refused)
    assert json.loads(response.body)["message"] == str(full_error.value)
    assert model_form(dag_cabinet[kid]) == model_form(reference_build(base, kid))

    # An entry that another hand put in place is what the next report is
    # compared with and nothing of the earlier report is taken over.
    dag_cabinet[kid] = reference_build(changed(lambda c: c["c1"].update(code="other")), kid)
    response = await post_callback(kid, {**pipeline_updated({}), "successful": base})
    assert_json_reply(response, 200, SUCCESS)
    update = json.loads(await receive(ws))["successful"]["updated_components"]
    assert (list(update["added"]), list(update["revised"]), update["deleted"]) == ([], ["c1"], [])
    assert model_form(dag_cabinet[kid]) == model_form(reference_build(base, kid))


async def test_every_bound_client_gets_every_forwarded_record_in_order(
    dag_cabinet, channel, post_callback
):
    clients = [await channel("k") for _ in range(5)]
    sent = []
    for n in range(30):
        record = pipeline_updated({f"c{n}": component(f"c{n}", f"step {n}")}, msg=f"post {n}")
        if n % 3 == 2:  # other records pass between the updates
            record = {"procedure": "run:started", "status": "successful", "msg": f"post {n}",
                      "successful": {}, "failed": {"n": n}}
        assert (await post_callback("k", record)).code == 200
        sent.append(record["msg"])
    for ws in clients:
        got = [json.loads(await receive(ws)) for _ in sent]
        assert [record["msg"] for record in got] == sent
        updates = [r["successful"]["updated_components"] for r in got if r["procedure"] != "run:started"]
        # "k" runs no kernel, so each update is pruned after it went out and
        # the next one adds its component to an empty pipeline again.
        assert [list(u["added"]) for u in updates] == [[f"c{n}"] for n in range(30) if n % 3 != 2]
