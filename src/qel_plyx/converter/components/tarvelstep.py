"""One component of a Tarvel pipeline: its Kubeflow component YAML, made by
the server's conversion workers (reached through the server from an export
worker) so that the components of a pipeline are converted side by side."""

from concurrent.futures import Future

from qel_plyx.common import workerpool

# A conversion asks the SDK workers for the component's YAML.
workerpool.offer("convert", workerpool.module_worker("qel_plyx.converter._convertchild",
                                                     calls=("kfp",)))


def convert_intotarvel_component(component, parameters) -> Future:
    """Starts converting `component` with the pipeline's (converted)
    `parameters`; the pipeline converter takes the YAML text from the
    returned future, which raises what the conversion raised."""
    request = {
        "component": component.dict(),
        "parameters": [p.dict() for p in parameters or []],
    }
    return workerpool.pool("convert").submit(request)
