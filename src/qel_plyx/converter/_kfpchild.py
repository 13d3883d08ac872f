"""Worker program run by the interpreter that has the Kubeflow Pipelines v1
SDK. It imports the SDK once and then answers requests, one JSON line each,
on its standard input and output:

    {"op": "component", "code": program} -> the component's YAML text
    {"op": "pipeline", "code": program}  -> the compiled workflow's YAML text

The programs are the system's own templates, checked by the server before
they are sent; this program only defines them and asks the SDK for YAML.
It speaks the protocol of qel_plyx.common.workerpool but cannot import it:
it runs isolated in the SDK's environment, with the standard library and the
SDK only."""

import json
import os
import runpy
import sys
import tempfile
import traceback
import warnings


def _answer(channel, **reply):
    channel.write(json.dumps(reply) + "\n")
    channel.flush()


def _run(op, code, folder):
    program = os.path.join(folder, "program.py")
    with open(program, "w", encoding="utf-8") as f:
        f.write(code)
    namespace = runpy.run_path(program, run_name="qel_plyx_kfp_program")
    target = os.path.join(folder, "out.yaml")
    if op == "component":
        namespace["component_op"].component_spec.save(target)
    elif op == "pipeline":
        import kfp

        kfp.compiler.Compiler().compile(namespace["pipeline"], target)
    else:
        raise ValueError(f"unknown request {op!r}")
    with open(target, encoding="utf-8") as f:
        return f.read()


def main():
    # The replies own the original standard output; anything the SDK or a
    # program prints goes to standard error instead.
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
    except Exception as err:  # noqa: BLE001 - told to the server, which names the setting
        _answer(channel, ready=False, error=f"{type(err).__name__}: {err}")
        return
    _answer(channel, ready=True, version=kfp.__version__)
    for line in sys.stdin:
        request = json.loads(line)
        with tempfile.TemporaryDirectory(prefix="qel-plyx-kfp-") as folder:
            try:
                _answer(channel, ok=True, result=_run(request["op"], request["code"], folder))
            except BaseException as err:  # noqa: BLE001 - every failure is an answer
                detail = traceback.format_exception_only(type(err), err)[-1].strip()
                _answer(channel, ok=False, error=detail)


if __name__ == "__main__":
    main()
