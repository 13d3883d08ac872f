# Sourced by the scripts: where the project's Python environments live.
# QEL_PLYX_VENV moves the project environment (default: .venv in the project
# folder); the Kubeflow Pipelines SDK gets one of its own beside it, since it
# pins packages (pydantic<2) that the server's environment cannot have.
venv=$(realpath -m "${QEL_PLYX_VENV:-.venv}")
kfp_venv=$venv-kfp
