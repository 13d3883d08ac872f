"""A Kubeflow pipeline becomes a notebook whose canvas holds its DAG."""

from qel_plyx.converter.misc.models import JupyterNotebookModel

from .intonative import convert_intonative_pipeline

PARAMETERS_TYPE = "PipelineParameters"


def convert_intonotebook_notebook(kfp_pipeline) -> JupyterNotebookModel:
    """Canvas parameters are the pipeline's parameters; one cell per
    component, in the order of the component list, each naming its parents
    by id and name."""
    components = convert_intonative_pipeline(kfp_pipeline=kfp_pipeline)
    parameters = []
    for component in components:
        if component.component_type == PARAMETERS_TYPE:
            parameters.extend(component.cell_code)
    code_components = [c for c in components if c.component_type != PARAMETERS_TYPE]
    ids = {c.component_name: c.component_id for c in code_components}
    # Plain maps, so that the notebook validates every part once.
    return JupyterNotebookModel(
        cells=[_cell(c, ids) for c in code_components],
        metadata={"canvas": {"parameters": parameters}},
    )


def _cell(component, ids) -> dict:
    canvas = {
        "id": component.component_id,
        "meta_id": component.component_id,
        "name": component.component_name,
        "componentType": component.component_type,
        "headerColor": component.headercolor,
        "comments": [comment.dict() for comment in component.comments],
        "parents": [{"id": ids[name], "name": name} for name in component.parents_name],
    }
    # Tags as an empty list: the notebook format has no null tags.
    return {"id": component.component_id, "source": [component.cell_code],
            "metadata": {"tags": [], "canvas": canvas}}
