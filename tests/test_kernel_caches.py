"""A real kernel's pipeline and a real Jupyter server: results restored from
a cache archive or left by an earlier run of the same kernel spare the work
of running their components again, and the server hears of them."""

import json

import pytest

from patience import START_SECONDS
from test_cache_routes import export, upload
from test_road_end_to_end import browser_options, execute, kernel_client  # noqa: F401 (fixtures)


def side_effect_dag(log, parent_code="rows = list(range(5))"):
    """A parent whose every run appends a line to `log`, and its child."""
    return json.dumps({"components": [
        {"id": "slow", "name": "Slow", "parent_ids": [],
         "code": f"with open({str(log)!r}, 'a') as f:\n    f.write('ran\\n')\n{parent_code}"},
        {"id": "count", "name": "Count", "code": "len(rows)", "parent_ids": ["slow"]},
    ]})


def statuses(dag_cabinet, kernel_id):
    return {cid: (c.execution_status, c.diskcache_status)
            for cid, c in dag_cabinet[kernel_id].components.items()}


DONE = {"slow": ("successful", "cached"), "count": ("successful", "cached")}


async def test_an_imported_cache_spares_the_parents_run(
        kernel_client, running_kernel_id, browser_options, dag_cabinet, jp_fetch, tmp_path):
    kid, log = running_kernel_id, tmp_path / "slow.log"
    await execute(kernel_client, "%load_ext qel_plyx")
    await execute(kernel_client, f"%%qelplyx_update_dag {browser_options}\n{side_effect_dag(log)}")
    assert await execute(kernel_client, "%qelplyx_execute_components -i count") == "5"
    exported = await export(jp_fetch, kernel_id=kid, ipynb_name="flow.ipynb")
    assert exported.code == 200

    await execute(kernel_client, "%qelplyx_clear_all_cache")
    assert set(statuses(dag_cabinet, kid).values()) == {("invalid", "uncached")}
    imported = await upload(jp_fetch, {"kernel_id": kid},
                            [("cache_archive", "flow.tar.gz", exported.body)])
    assert imported.code == 200

    assert await execute(kernel_client, "%qelplyx_execute_components -i count") == "5"
    assert log.read_text() == "ran\n"
    assert statuses(dag_cabinet, kid) == DONE


async def test_a_restarted_kernel_takes_its_parents_from_the_caches(
        jp_serverapp, kernel_client, running_kernel_id, browser_options, dag_cabinet, tmp_path):
    kid, log = running_kernel_id, tmp_path / "slow.log"
    dag = side_effect_dag(log, "rows = list(range(k))")

    async def start(k):
        await execute(kernel_client, "%load_ext qel_plyx")
        await execute(kernel_client,
                      f'%%qelplyx_set_parameters -n\n[{{"name": "k", "type": "int", "value": {k}}}]')
        await execute(kernel_client, f"%%qelplyx_update_dag {browser_options}\n{dag}")

    await start(3)
    assert await execute(kernel_client, "%qelplyx_execute_components -i count") == "3"

    await jp_serverapp.kernel_manager.restart_kernel(kid)
    await kernel_client.wait_for_ready(timeout=START_SECONDS)
    await start(3)
    assert set(statuses(dag_cabinet, kid).values()) == {("invalid", "uncached")}
    assert await execute(kernel_client, "%qelplyx_execute_components -i count") == "3"
    assert log.read_text() == "ran\n"
    assert statuses(dag_cabinet, kid) == DONE

    # a changed parameter that the parent reads makes it run again
    await execute(kernel_client,
                  '%%qelplyx_set_parameters -n\n[{"name": "k", "type": "int", "value": 4}]')
    assert await execute(kernel_client, "%qelplyx_execute_components -i count") == "4"
    assert log.read_text() == "ran\nran\n"
    assert statuses(dag_cabinet, kid) == DONE
