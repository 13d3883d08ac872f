"""Worker program run by the interpreter that has the Kubeflow Pipelines v1
SDK. It imports the SDK once and then answers requests, one JSON line each,
on its standard input and output. Every request is data; this program runs
no program text it is given, it only hands the data to the SDK's API:

    {"op": "component", "function": name, "source": the function's source,
     "parameters": [[argument name, "value" | "input_path" | "output_path",
                     type name], ...],
     "base_image": text, "packages": [text, ...], "annotations": {text: text}}
        -> the component's YAML text

    {"op": "pipeline", "name": text,
     "parameters": [{"name": identifier, "type": type name, "default": value}],
     "components": [{"yaml": component YAML text,
                     "arguments": [[input name, ["parameter", name]
                                    | ["task", index of an earlier component,
                                       output name]], ...]}, ...]}
        -> the compiled workflow's YAML text

A component's function source is compiled, never run: the SDK reads its
signature (built here from the request's names and a fixed table of types)
and copies its text into the component's command. A pipeline is a function
made here that calls the loaded components with the request's wiring.

It speaks the protocol of qel_plyx.common.workerpool but cannot import it:
it runs isolated in the SDK's environment, with the standard library and the
SDK only."""

import inspect
import json
import os
import sys
import tempfile
import traceback
import types
import warnings

# The only types a signature may carry, by the name the request gives.
VALUE_TYPES = {"bool": bool, "int": int, "float": float, "str": str, "dict": dict, "list": list}
COMPILATION_TIME = "pipelines.kubeflow.org/pipeline_compilation_time"


def _text(value, what):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be text, not {type(value).__name__}")
    return value


def _annotation(kind, type_name):
    from kfp.components import InputPath, OutputPath

    if kind == "value":
        if type_name not in VALUE_TYPES:
            raise ValueError(f"unknown parameter type {type_name!r}")
        return VALUE_TYPES[type_name]
    if kind == "input_path":
        return InputPath(_text(type_name, "an artifact type"))
    if kind == "output_path":
        return OutputPath(_text(type_name, "an artifact type"))
    raise ValueError(f"unknown argument kind {kind!r}")


def component_function(request, folder):
    """The component's function object: its code compiled from the source
    file (nothing of it runs), its signature from the request's data."""
    name = _text(request["function"], "the function name")
    source = _text(request["source"], "the function source")
    path = os.path.join(folder, "component.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    module = compile(source, path, "exec", dont_inherit=True)
    found = [c for c in module.co_consts if isinstance(c, types.CodeType) and c.co_name == name]
    if len(found) != 1:
        raise ValueError(f"the source does not define the function {name!r} once")
    [code] = found
    parameters = []
    for argument, kind, type_name in request["parameters"]:
        parameters.append(inspect.Parameter(_text(argument, "an argument name"),
                                            inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                            annotation=_annotation(kind, type_name)))
    declared = code.co_varnames[:code.co_argcount]
    if tuple(p.name for p in parameters) != declared or code.co_kwonlyargcount or (
            code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)):
        raise ValueError(f"the function {name!r} does not take the arguments it declares")
    function = types.FunctionType(code, {"__name__": "qel_plyx_component"}, name)
    function.__signature__ = inspect.Signature(parameters)
    return function


def component_yaml(request, folder):
    from kfp.components import create_component_from_func

    packages = [_text(p, "a package") for p in request["packages"]]
    annotations = {_text(k, "an annotation name"): _text(v, "an annotation")
                   for k, v in request["annotations"].items()}
    op = create_component_from_func(component_function(request, folder),
                                    base_image=_text(request["base_image"], "the base image"),
                                    packages_to_install=packages, annotations=annotations)
    target = os.path.join(folder, "component.yaml")
    op.component_spec.save(target)
    with open(target, encoding="utf-8") as f:
        return f.read()


def pipeline_function(request):
    """The pipeline as a function of its parameters, for the SDK's compiler
    (or its local client): each component in the request's order, called
    with the SDK's own Python names of its inputs."""
    from kfp import dsl
    from kfp.components import load_component_from_text
    from kfp.components._naming import (
        _sanitize_python_function_name,
        generate_unique_name_conversion_table,
    )

    signature = inspect.Signature([
        inspect.Parameter(_text(p["name"], "a parameter name"),
                          inspect.Parameter.POSITIONAL_OR_KEYWORD, default=p["default"],
                          annotation=_annotation("value", p["type"]))
        for p in request["parameters"]])
    steps = []
    for component in request["components"]:
        op = load_component_from_text(_text(component["yaml"], "a component's YAML"))
        inputs = [i.name for i in op.component_spec.inputs or []]
        python_names = generate_unique_name_conversion_table(inputs, _sanitize_python_function_name)
        wiring = []
        for input_name, source in component["arguments"]:
            if input_name not in python_names:
                raise ValueError(f"the component {op.component_spec.name!r} has no input "
                                 f"{input_name!r}")
            wiring.append((python_names[input_name], source))
        steps.append((op, wiring))

    def pipeline(*args, **kwargs):
        values = signature.bind(*args, **kwargs).arguments
        tasks = []
        for op, wiring in steps:
            arguments = {}
            for python_name, source in wiring:
                if source[0] == "parameter":
                    arguments[python_name] = values[source[1]]
                else:
                    _, index, output = source
                    if not 0 <= index < len(tasks):
                        raise ValueError("a component is wired to one that is not before it")
                    arguments[python_name] = tasks[index].outputs[output]
            tasks.append(op(**arguments))

    pipeline.__signature__ = signature
    return dsl.pipeline(name=_text(request["name"], "the pipeline name"))(pipeline)


def pipeline_yaml(request, folder):
    import kfp
    import yaml

    target = os.path.join(folder, "pipeline.yaml")
    kfp.compiler.Compiler().compile(pipeline_function(request), target)
    with open(target, encoding="utf-8") as f:
        workflow = yaml.load(f, Loader=yaml.SafeLoader)
    # The one value that differs between two compilations of one pipeline.
    workflow.get("metadata", {}).get("annotations", {}).pop(COMPILATION_TIME, None)
    return yaml.dump(workflow, Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper))


OPERATIONS = {"component": component_yaml, "pipeline": pipeline_yaml}


def _over_a_set(make_unique):
    """The SDK's naming of a pipeline's tasks ("name", "name-2", ...), given
    the taken names as a set: the SDK passes a list of all tasks and looks
    each candidate up in it, which makes a pipeline of many like-named
    components take time cubic in their number."""
    return lambda name, collection, delimiter: make_unique(name, set(collection), delimiter)


def _answer(channel, **reply):
    channel.write(json.dumps(reply) + "\n")
    channel.flush()


def main():
    # The replies own the original standard output; anything the SDK prints
    # goes to standard error instead.
    channel = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    warnings.simplefilter("ignore")
    try:
        import yaml

        # The SDK reads and writes YAML with PyYAML's pure-Python loader and
        # dumper, looked up on the module at each call; libyaml's (when
        # present) give the same documents many times faster.
        if getattr(yaml, "__with_libyaml__", False):
            yaml.SafeLoader, yaml.Dumper = yaml.CSafeLoader, yaml.CDumper
        import kfp  # noqa: F401
        import kfp.compiler  # noqa: F401
        import kfp.components  # noqa: F401
        from kfp.components import _naming

        _naming._make_name_unique_by_adding_index = _over_a_set(
            _naming._make_name_unique_by_adding_index)
    except Exception as err:  # noqa: BLE001 - told to the server, which names the setting
        _answer(channel, ready=False, error=f"{type(err).__name__}: {err}")
        return
    _answer(channel, ready=True, version=kfp.__version__)
    for line in sys.stdin:
        with tempfile.TemporaryDirectory(prefix="qel-plyx-kfp-") as folder:
            try:
                request = json.loads(line)
                operation = OPERATIONS.get(request.get("op"))
                if operation is None:
                    raise ValueError(f"unknown request {request.get('op')!r}")
                _answer(channel, ok=True, result=operation(request, folder))
            except BaseException as err:  # noqa: BLE001 - every failure is an answer
                detail = traceback.format_exception_only(type(err), err)[-1].strip()
                _answer(channel, ok=False, error=detail)


if __name__ == "__main__":
    main()
