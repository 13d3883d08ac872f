from typing import Any, Dict, List, Optional

try:  # the version-1 interface, whichever pydantic is installed
    from pydantic.v1 import BaseModel, Field
except ImportError:  # pragma: no cover - pydantic 1
    from pydantic import BaseModel, Field

from . import QelPlyxComponentStatus, QelPlyxDiskcacheStatus


class QelPlyxComponentCommentModel(BaseModel):
    # The keys that the canvas writes for a comment.
    message: str = ""
    writer: str = ""


class QelPlyxComponentMetadataModel(BaseModel):
    componentType: str = "Component"
    headerColor: str = ""
    comments: List[QelPlyxComponentCommentModel] = Field(default_factory=list)


class QelPlyxComponentOutputsSummaryModel(BaseModel):
    last_expression: Optional[str] = None
    outputs: Dict[str, str] = Field(default_factory=dict)


class QelPlyxDagComponentInfoModel(BaseModel):
    identifier: str
    name: str
    code: str = ""
    metadata: QelPlyxComponentMetadataModel = Field(default_factory=QelPlyxComponentMetadataModel)
    execution_status: str = QelPlyxComponentStatus.INVALID.value
    diskcache_status: str = QelPlyxDiskcacheStatus.UNCACHED.value
    diskcache_dir: Optional[str] = None
    use_diskcache: bool = True
    summary: QelPlyxComponentOutputsSummaryModel = Field(
        default_factory=QelPlyxComponentOutputsSummaryModel
    )
    parent_ids: List[str] = Field(default_factory=list)
    parent_names: List[str] = Field(default_factory=list)
    inputs: List[str] = Field(default_factory=list)
    outputs: List[str] = Field(default_factory=list)
    imports: List[str] = Field(default_factory=list)
    kfp_component: Optional[Any] = None


class QelPlyxComponentModel(BaseModel):
    """A node of the pipeline DAG."""

    id: str
    name: str
    code: str = ""


class QelPlyxDagEdgeModel(BaseModel):
    parent: str
    child: str


class QelPlyxDagModel(BaseModel):
    nodes: List[QelPlyxComponentModel] = Field(default_factory=list)
    edges: List[QelPlyxDagEdgeModel] = Field(default_factory=list)


class QelPlyxPipelineParameterModel(BaseModel):
    name: str
    type: str = "str"
    value: Any = None
    metadata: Optional[Dict[str, Any]] = None


class QelPlyxPipelineInfoModel(BaseModel):
    identifier: str
    components: Dict[str, QelPlyxDagComponentInfoModel] = Field(default_factory=dict)
    diskcache_dir: Optional[str] = None
    parameters: Optional[List[QelPlyxPipelineParameterModel]] = None
    python_requirements: Optional[List[str]] = None


class QelPlyxGraphpushModel(BaseModel):
    """A pipeline as it is handed to the pipeline converters: its components,
    parameters and the Python packages its code needs."""

    identifier: str
    components: Dict[str, QelPlyxDagComponentInfoModel] = Field(default_factory=dict)
    parameters: Optional[List[QelPlyxPipelineParameterModel]] = None
    python_requirements: Optional[List[str]] = None
