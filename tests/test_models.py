import json

import pytest

from qel_plyx.server.misc.models import (
    JupyterHostprobeModel,
    QelPlyxComponentUpdateModel,
    QelPlyxGraphdeltaComponentModel,
    QelPlyxGraphdeltaModel,
    QelPlyxHookschema,
)
from qel_plyx_core.misc.models import QelPlyxComponentMetadataModel

try:
    from pydantic.v1 import ValidationError
except ImportError:  # pragma: no cover
    from pydantic import ValidationError

DEFAULT_METADATA = QelPlyxComponentMetadataModel().dict()
DEFAULT_SUMMARY = {"last_expression": None, "outputs": {}}


def test_descriptions_are_the_docstrings():
    assert QelPlyxHookschema.__doc__ == "Callback Data Model for kernels to send data to server"
    assert QelPlyxGraphdeltaComponentModel.__doc__ == "Component information in QelPlyxDag update."
    assert QelPlyxComponentUpdateModel.__doc__ == "Components update information in QelPlyxDag."
    assert QelPlyxGraphdeltaModel.__doc__ == (
        "Information of QelPlyxDag update based on component information change"
    )


def test_defaults_fill_the_map_form_in_declaration_order():
    assert QelPlyxGraphdeltaModel(identifier="k").json() == (
        '{"identifier": "k", "updated_components": {"added": {}, "revised": {}, "deleted": []}}'
    )
    component = QelPlyxGraphdeltaComponentModel(name="load", identifier="c1")
    assert list(component.dict().items()) == [
        ("identifier", "c1"),
        ("name", "load"),
        ("metadata", DEFAULT_METADATA),
        ("execution_status", "invalid"),
        ("diskcache_status", "uncached"),
        ("diskcache_dir", None),
        ("summary", DEFAULT_SUMMARY),
        ("parent_ids", []),
    ]
    assert type(component.dict()["execution_status"]) is str


def test_defaults_are_fresh_for_every_record():
    one = QelPlyxGraphdeltaComponentModel(identifier="a", name="a")
    two = QelPlyxGraphdeltaComponentModel(identifier="b", name="b")
    one.parent_ids.append("x")
    one.metadata.headerColor = "red"
    assert two.parent_ids == [] and two.metadata.headerColor == ""

    first, second = QelPlyxComponentUpdateModel(), QelPlyxComponentUpdateModel()
    first.added["c"] = one
    first.revised["c"] = one
    first.deleted.append("c")
    assert second.dict() == {"added": {}, "revised": {}, "deleted": []}
    assert QelPlyxGraphdeltaModel(identifier="k").updated_components.added == {}


def test_nested_maps_become_records_and_extra_keys_are_dropped():
    update = QelPlyxGraphdeltaModel(
        updated_components={
            "deleted": ["c9"],
            "added": {"c1": {"parent_ids": ["c0"], "name": "load", "identifier": "c1", "code": "x"}},
        },
        identifier="k",
        unknown="dropped",
    )
    added = update.updated_components.added["c1"]
    assert isinstance(added, QelPlyxGraphdeltaComponentModel)
    assert json.loads(update.json()) == {
        "identifier": "k",
        "updated_components": {
            "added": {
                "c1": {
                    "identifier": "c1",
                    "name": "load",
                    "metadata": DEFAULT_METADATA,
                    "execution_status": "invalid",
                    "diskcache_status": "uncached",
                    "diskcache_dir": None,
                    "summary": DEFAULT_SUMMARY,
                    "parent_ids": ["c0"],
                }
            },
            "revised": {},
            "deleted": ["c9"],
        },
    }


CALLBACK = {"procedure": "pipeline:updated", "status": "successful", "msg": "",
            "successful": {}, "failed": {}}


@pytest.mark.parametrize(
    "model, values, bad_fields",
    [
        *[(QelPlyxHookschema, {k: v for k, v in CALLBACK.items() if k != f}, {f}) for f in CALLBACK],
        (QelPlyxHookschema, {**CALLBACK, "successful": [1], "failed": "x"}, {"successful", "failed"}),
        (QelPlyxGraphdeltaComponentModel, {"identifier": "c1"}, {"name"}),
        (QelPlyxGraphdeltaComponentModel, {"identifier": "c1", "name": "n", "parent_ids": "c0"},
         {"parent_ids"}),
        (QelPlyxGraphdeltaModel, {"identifier": "k",
                                  "updated_components": {"added": {"c1": {"identifier": "c1"}}}},
         {"name"}),
        (QelPlyxGraphdeltaModel, {"updated_components": {"deleted": {}}}, {"identifier", "deleted"}),
        (JupyterHostprobeModel, {}, set(JupyterHostprobeModel.__fields__)),
    ],
)
def test_construction_fails_naming_every_bad_field(model, values, bad_fields):
    with pytest.raises(ValidationError) as failure:
        model(**values)
    named = {str(error["loc"][-1]) for error in failure.value.errors()}
    assert bad_fields <= named


def test_a_callback_record_keeps_exactly_its_five_fields():
    record = QelPlyxHookschema(**{**CALLBACK, "extra": 1})
    assert list(record.dict()) == ["procedure", "status", "msg", "successful", "failed"]
    assert record.dict() == CALLBACK


def test_assignment_sets_fields_but_refuses_unknown_names():
    record = QelPlyxHookschema(**CALLBACK)
    record.msg = "changed"
    assert record.msg == "changed"
    with pytest.raises(ValueError):
        record.nonsense = 1
    assert record.dict() == {**CALLBACK, "msg": "changed"}


def test_a_deep_copy_shares_nothing():
    update = QelPlyxGraphdeltaModel(
        identifier="k",
        updated_components={"added": {"c1": {"identifier": "c1", "name": "n", "parent_ids": ["p"]}}},
    )
    copy = update.copy(deep=True)
    copy.updated_components.added["c1"].parent_ids.append("q")
    copy.updated_components.deleted.append("c2")
    assert update.updated_components.added["c1"].parent_ids == ["p"]
    assert update.updated_components.deleted == []


def test_the_server_information_record_lists_its_fields_in_order():
    info = {"url": "http://127.0.0.1:8888/", "version": "2", "token": "", "sock": "",
            "secure": False, "root_dir": "/srv", "port": 8888, "pid": 7, "password": True,
            "hostname": "127.0.0.1", "base_url": "/"}
    assert list(JupyterHostprobeModel(**info).dict()) == [
        "base_url", "hostname", "password", "pid", "port", "root_dir", "secure", "sock",
        "token", "url", "version",
    ]


BASE_COMPONENT = {
    "identifier": "c1",
    "name": "load",
    "code": "x = 1",
    "metadata": {"componentType": "Component", "headerColor": "", "comments": [{"message": "a"}]},
    "summary": {"last_expression": None, "outputs": {"x": "int"}},
    "parent_ids": ["c0", "c9"],
}


@pytest.mark.parametrize(
    "change, revised",
    [
        ({}, False),
        ({"metadata": {"comments": [{"message": "a"}]}}, False),  # defaults spelled out or not
        ({"code": "x = 2"}, True),
        ({"name": "loader"}, True),
        ({"metadata": {"headerColor": "red", "comments": [{"message": "a"}]}}, True),
        ({"metadata": {"comments": [{"message": "b"}]}}, True),
        ({"summary": {"outputs": {"x": "float"}}}, True),
        ({"parent_ids": ["c9", "c0"]}, True),
        ({"diskcache_status": "cached"}, True),
        ({"diskcache_dir": "/tmp/x"}, True),
        ({"use_diskcache": False}, True),
        ({"kfp_component": {"a": [1]}}, True),
    ],
)
def test_graphdelta_info_revises_a_component_whose_information_differs(change, revised):
    from qel_plyx.server.misc.functions import get_graphdelta_info
    from qel_plyx_core.misc.models import QelPlyxPipelineInfoModel

    previous = QelPlyxPipelineInfoModel(identifier="k", components={"c1": BASE_COMPONENT})
    current = QelPlyxPipelineInfoModel(
        identifier="k", components={"c1": {**BASE_COMPONENT, **change}}
    )
    update = get_graphdelta_info(previous, current).updated_components
    assert list(update.revised) == (["c1"] if revised else [])
    assert update.added == {} and update.deleted == []
    if revised:
        assert update.revised["c1"].dict() == QelPlyxGraphdeltaComponentModel(
            **current.components["c1"].dict()
        ).dict()


@pytest.mark.parametrize(
    "before, after, added, revised, deleted",
    [
        ("abc", "ca", [], [], ["b"]),
        ("ab", "bca", ["c"], [], []),
        ("ab", "cd", ["c", "d"], [], ["a", "b"]),
        ("abc", "B", [], ["b"], ["a", "c"]),  # capital: the same id, revised
        ("ab", "Bc", ["c"], ["b"], ["a"]),
        ("ab", "ba", [], [], []),
        ("", "", [], [], []),
    ],
)
def test_graphdelta_info_sorts_components_into_added_revised_and_deleted_in_order(
    before, after, added, revised, deleted
):
    from qel_plyx.server.misc.functions import get_graphdelta_info
    from qel_plyx_core.misc.models import QelPlyxPipelineInfoModel

    def pipeline(ids):
        return QelPlyxPipelineInfoModel(identifier="k", components={
            i.lower(): {**BASE_COMPONENT, "identifier": i.lower(), "code": "new" if i.isupper() else ""}
            for i in ids
        })

    update = get_graphdelta_info(pipeline(before), pipeline(after)).updated_components
    assert (list(update.added), list(update.revised), update.deleted) == (added, revised, deleted)
    # A record that both pipelines share is unchanged by its nature.
    shared = pipeline(before)
    assert get_graphdelta_info(shared, shared).updated_components.dict() == {
        "added": {}, "revised": {}, "deleted": []
    }
