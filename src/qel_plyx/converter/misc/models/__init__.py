"""The converters' data models under one name."""

from .flowschema import (  # noqa: F401
    KfpAnnotationInputModel,
    KfpContainerModel,
    KfpDagModel,
    KfpParameterModel,
    KfpPipelineMetadataModel,
    KfpPipelineModel,
    KfpPipelineSpecArgumentsModel,
    KfpPipelineSpecModel,
    KfpTaskArgumentsModel,
    KfpTaskModel,
    KfpTemplateArtifactModel,
    KfpTemplateInputsModel,
    KfpTemplateMetadataModel,
    KfpTemplateModel,
    KfpTemplateOutputsModel,
    KfpTemplateParameterModel,
)
from .nativeschema import (  # noqa: F401
    QelPlyxAnnotationComponentModel,
    QelPlyxAnnotationModel,
    QelPlyxComponentModel,
    QelPlyxParameterModel,
)
from .notebookschema import (  # noqa: F401
    JupyterCellMetadataCanvasModel,
    JupyterCellMetadataModel,
    JupyterCellModel,
    JupyterNotebookMetadataCanvasModel,
    JupyterNotebookMetadataKernelSpecModel,
    JupyterNotebookMetadataLanguageInfoModel,
    JupyterNotebookMetadataModel,
    JupyterNotebookModel,
)
from .tarvelschema import QelTarvelParameterMetadataModel  # noqa: F401
