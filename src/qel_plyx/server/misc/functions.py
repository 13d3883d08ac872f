"""Helpers of the server's DAG registry."""

from qel_plyx.server.misc.models import (
    QelPlyxComponentUpdateModel,
    QelPlyxGraphdeltaComponentModel,
    QelPlyxGraphdeltaModel,
)

try:
    from pydantic.v1 import BaseModel
except ImportError:  # pragma: no cover - pydantic 1
    from pydantic import BaseModel

# The members of an engine component that a DAG update carries.
_DELTA_FIELDS = tuple(QelPlyxGraphdeltaComponentModel.__fields__)


def _delta_component(component) -> QelPlyxGraphdeltaComponentModel:
    return QelPlyxGraphdeltaComponentModel(
        **{name: getattr(component, name) for name in _DELTA_FIELDS if hasattr(component, name)}
    )


_PLAIN = frozenset({str, int, float, bool, type(None)})


def _same(left, right) -> bool:
    """Whether two component informations hold equal values. Walks the records
    field by field: far cheaper than the models' own equality, which turns
    both sides into maps first."""
    if left is right:
        return True
    kind = type(left)
    if kind in _PLAIN or kind is not type(right):
        return left == right
    if kind is dict:
        return left.keys() == right.keys() and all(
            _same(value, right[key]) for key, value in left.items()
        )
    if kind is list or kind is tuple:
        return len(left) == len(right) and all(map(_same, left, right))
    if isinstance(left, BaseModel):
        return _same(left.__dict__, right.__dict__)
    return left == right


def get_graphdelta_info(previous, current) -> QelPlyxGraphdeltaModel:
    """The DAG update from pipeline information `previous` to `current`:
    components only in `current` are added, those only in `previous` deleted,
    and those in both whose information differs revised."""
    before = previous.components
    after = current.components
    added = {}
    revised = {}
    # A record found in both is unchanged: the route reuses the record of a
    # component that a report left as it was, so most are skipped here.
    lookup = before.get
    for component_id, component in [item for item in after.items() if lookup(item[0]) is not item[1]]:
        earlier = lookup(component_id)
        if earlier is None:
            added[component_id] = _delta_component(component)
        elif not _same(earlier, component):
            revised[component_id] = _delta_component(component)
    # Ids of `after` are those in both plus the added ones.
    gone = len(before) - (len(after) - len(added))
    deleted = [component_id for component_id in before if component_id not in after] if gone else []
    # Every part is validated already (the components as they were made, the
    # ids as keys of validated maps): assembled as they are, not copied again.
    return QelPlyxGraphdeltaModel.construct(
        identifier=str(current.identifier),
        updated_components=QelPlyxComponentUpdateModel.construct(
            added=added, revised=revised, deleted=deleted
        ),
    )
