"""Shared by the Kubeflow import tests: the compiled pipelines committed as
test data, and small hand-made workflow documents."""

import copy
import json
import os

import yaml

# The loader of the import route itself: the C safe loader where there is one.
from qel_plyx.server.handlers.pipeline_import.flowintake import YamlLoader

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "kfp")
COMPILED = ["chain", "fan", "typed", "twice", "branches", "unicode"]


def compiled_text(name):
    with open(os.path.join(DATA, f"{name}.yaml"), encoding="utf-8") as f:
        return f.read()


def compiled_document(name):
    return yaml.load(compiled_text(name), Loader=YamlLoader)


def container_template(name, code=None, annotations=None):
    """A component template; with `code`, one that runs that Python program
    the way compiled lightweight components do."""
    command = ["echo", name]
    if code is not None:
        launcher = 'program_path=$(mktemp)\nprintf "%s" "$0" > "$program_path"\npython3 -u "$program_path" "$@"\n'
        command = ["sh", "-ec", launcher, code]
    template = {"name": name, "container": {"command": command, "image": "python:3.9"}}
    if annotations:
        template["metadata"] = {"annotations": annotations}
    return template


def workflow(tasks, templates=None, parameters=(), annotations=None, entrypoint="main"):
    """A workflow document whose entrypoint DAG runs `tasks`, given as
    (task name, template name, dependencies or None); every template that a
    task names exists unless `templates` lists them."""
    if templates is None:
        templates = [container_template(n) for n in dict.fromkeys(t[1] for t in tasks)]
    dag_tasks = []
    for name, template, dependencies in tasks:
        task = {"name": name, "template": template}
        if dependencies is not None:
            task["dependencies"] = list(dependencies)
        dag_tasks.append(task)
    document = {
        "apiVersion": "argoproj.io/v1alpha1",
        "kind": "Workflow",
        "metadata": {"generateName": "p-", "annotations": dict(annotations or {})},
        "spec": {
            "entrypoint": entrypoint,
            "templates": [{"name": entrypoint, "dag": {"tasks": dag_tasks}}, *templates],
            "arguments": {"parameters": [dict(p) for p in parameters]},
        },
    }
    return document


def grown_pipeline(components: int) -> str:
    """The compiled chain pipeline with `components` copies of its "add"
    component, tasks listed by name as the compiler lists them (each after
    the one before it and, from the tenth on, also after the tenth before
    it): about 4.4 KB of YAML per component."""
    document = compiled_document("chain")
    spec = document["spec"]
    (entry,) = [t for t in spec["templates"] if t["name"] == spec["entrypoint"]]
    (add,) = [t for t in spec["templates"] if t["name"] == "add"]
    templates, tasks = [entry], []
    for i in range(components):
        name = f"add-{i:04d}"
        template = copy.deepcopy(add)
        template["name"] = name
        templates.append(template)
        task = {"name": name, "template": name,
                "arguments": {"parameters": [{"name": "a", "value": "{{inputs.parameters.n}}"}]}}
        parents = [f"add-{j:04d}" for j in (i - 1, i - 10) if j >= 0]
        if parents:
            task["dependencies"] = parents
        tasks.append(task)
    entry["dag"]["tasks"] = sorted(tasks, key=lambda t: t["name"])
    spec["templates"] = templates
    dumper = getattr(yaml, "CSafeDumper", yaml.SafeDumper)
    return yaml.dump(document, Dumper=dumper, sort_keys=False, allow_unicode=True)


def grouped_pipeline(components: int, per_group: int = 10) -> str:
    """The grown pipeline's `components` tasks in groups of `per_group`
    (each task after the one before it in its group), the groups themselves
    `per_group` to an outer group, each group and outer group after the one
    before it and run on a condition: two levels of groups, as conditions
    and loops inside one another compile."""
    document = yaml.load(grown_pipeline(components), Loader=YamlLoader)
    spec = document["spec"]
    entry = next(t for t in spec["templates"] if t["name"] == spec["entrypoint"])
    tasks = sorted(entry["dag"]["tasks"], key=lambda t: t["name"])
    when = "{{workflow.parameters.n}} > 0"

    def chained(members, template_of):
        chain = []
        for k, member in enumerate(members):
            task = {"name": member, "template": template_of(member), "when": when}
            if k:
                task["dependencies"] = [members[k - 1]]
            chain.append(task)
        return chain

    groups = []
    for start in range(0, len(tasks), per_group):
        inner = [dict(t) for t in tasks[start:start + per_group]]
        for k, task in enumerate(inner):
            task["dependencies"] = [inner[k - 1]["name"]] if k else []
        groups.append({"name": f"group-{start // per_group:04d}", "dag": {"tasks": inner}})
    outers = []
    names = [g["name"] for g in groups]
    for start in range(0, len(names), per_group):
        outers.append({"name": f"outer-{start // per_group:04d}",
                       "dag": {"tasks": chained(names[start:start + per_group], lambda n: n)}})
    entry["dag"]["tasks"] = chained([o["name"] for o in outers], lambda n: n)
    spec["templates"] += groups + outers
    dumper = getattr(yaml, "CSafeDumper", yaml.SafeDumper)
    return yaml.dump(document, Dumper=dumper, sort_keys=False, allow_unicode=True)


def repeated_groups(lowest_tasks, levels: int = 16, when=None) -> str:
    """Group templates g1..g`levels`, each a DAG of two tasks that run the
    next lower group (on the condition `when`, when given); g0 is a DAG of
    `lowest_tasks`, which run the container template "leaf", and the
    entrypoint runs the highest group: a few lines whose groups run 2**levels
    times. As JSON text (which YAML reads as well)."""
    templates = [{"name": "g0", "dag": {"tasks": list(lowest_tasks)}}, container_template("leaf")]
    for level in range(1, levels + 1):
        tasks = [{"name": side, "template": f"g{level - 1}"} for side in ("left", "right")]
        if when is not None:
            for task in tasks:
                task["when"] = when
        templates.append({"name": f"g{level}", "dag": {"tasks": tasks}})
    entry = {"name": "main", "dag": {"tasks": [{"name": "top", "template": f"g{levels}"}]}}
    return json.dumps({"spec": {"entrypoint": "main", "templates": [entry, *templates]}})


def repeated_conditions(levels: int = 16, lines: int = 8000) -> str:
    """Groups run 2**`levels` times, every group task on a condition of
    `lines` lines, the lowest group without tasks: nothing to import, but
    the conditions would be repeated on every group task. About 770 KB."""
    return repeated_groups([], levels, when="x\n" * lines)
