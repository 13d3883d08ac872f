"""Helpers of the server's DAG registry."""

from qel_plyx.server.misc.models import QelPlyxGraphdeltaComponentModel, QelPlyxGraphdeltaModel

# The members of an engine component that a DAG update carries.
_DELTA_FIELDS = tuple(QelPlyxGraphdeltaComponentModel.__fields__)


def _delta_component(component) -> QelPlyxGraphdeltaComponentModel:
    return QelPlyxGraphdeltaComponentModel(
        **{name: getattr(component, name) for name in _DELTA_FIELDS if hasattr(component, name)}
    )


def get_graphdelta_info(previous, current) -> QelPlyxGraphdeltaModel:
    """The DAG update from pipeline information `previous` to `current`:
    components only in `current` are added, those only in `previous` deleted,
    and those in both whose information differs revised."""
    before = previous.components
    after = current.components
    added = {}
    revised = {}
    for component_id, component in after.items():
        earlier = before.get(component_id)
        if earlier is None:
            added[component_id] = _delta_component(component)
        elif earlier != component:
            revised[component_id] = _delta_component(component)
    deleted = [component_id for component_id in before if component_id not in after]
    return QelPlyxGraphdeltaModel(
        identifier=current.identifier,
        updated_components={"added": added, "revised": revised, "deleted": deleted},
    )
