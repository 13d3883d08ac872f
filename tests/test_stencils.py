"""Code templates: one object per class, rendering through black then isort,
and what the engine finds in a component's code."""

import pytest

from qel_plyx.common.singleton import SingletonInstance
from qel_plyx.converter.templates import Flowstencil, Scriptstencil, Stencilbase, Stepstencil
from qel_plyx_core.common.codeinfo import analyze_code


def test_one_object_per_class_each_in_its_own_entry():
    step = Stepstencil()
    assert Stepstencil() is step and Stepstencil("ignored", x=1) is step
    assert Scriptstencil() is not step and Stencilbase() is not step
    assert type(Stencilbase) is SingletonInstance
    for cls in (Stepstencil, Scriptstencil, Stencilbase):
        assert type(SingletonInstance._instances[cls]) is cls
    assert SingletonInstance.__doc__ == "Singleton base class."


def test_creation_that_fails_stores_nothing():
    class Fresh(metaclass=SingletonInstance):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Fresh(1)
    assert Fresh not in SingletonInstance._instances
    assert Fresh() is Fresh()


def test_base_has_no_template_and_render_takes_keywords_only():
    with pytest.raises(RuntimeError, match="^No Jinja2 templates loaded.$"):
        Stencilbase().render(parameters=[])
    with pytest.raises(TypeError):
        Scriptstencil().render({"graphpush": {}})


def test_rendered_text_is_black_then_isort_formatted():
    text = Scriptstencil().render(parameters=None, graphpush={
        "a": {"component_name": "A", "component_cell_code": "import sys\nimport os\nx=dict(a = 1)",
              "parent_names": []}})
    assert "import os\nimport sys\n\nx = dict(a=1)\n" in text
    assert Scriptstencil().render().startswith('"""Pipeline exported by qel_plyx.')


def test_every_template_file_renders_python():
    from types import SimpleNamespace

    parameter = SimpleNamespace(name="alpha", type="float", value=0.5, metadata=None)
    step = Stepstencil().render(
        docker_image="python:3.11", requirements=["numpy"], name="train", parents=["load_data"],
        inputs=["data"], outputs=["model"], imports=["from os import (\n path)"],
        parameters=[parameter], cell_code='model = len(data)\ns = """a\\nb"""\n',
        annotations={"qel_plyx": '{"version": "1"}'})
    flow = Flowstencil().render(
        name="demo", parameters=[{"name": "alpha", "type": "float", "default": 0.5}],
        components=[{"yaml": "name: A\n", "arguments": [["alpha", ["parameter", "alpha"]]]},
                    {"yaml": "name: B\n", "arguments": [["a_scope", ["task", 0, "scope"]]]}])
    for text in (step, flow):
        compile(text, "<template>", "exec")
    assert "alpha: float," in step and "load_data_scope_path: InputPath" in step
    assert "# imports: ['from os import (\\n path)']" in step  # a literal: no line break
    assert '"a_scope": _qel_tasks[0].outputs["scope"]' in flow
    assert "'s = \"\"\"a\\\\nb\"\"\"'," in step  # each code line as a literal, exactly


@pytest.mark.parametrize("code, inputs, outputs, imports", [
    ("import numpy as np\nfrom os import path as p\nx = np.array(data)",
     ["data"], ["np", "p", "x"], ["import numpy as np", "from os import path as p"]),
    ("y += 1\nprint(len(y))", ["y"], ["y"], []),
    ("def f(a, b=z):\n    c = a + w\n    return [i for i in c if i > k]\n_h = f(1)",
     ["z", "w", "k"], ["f"], []),
    ("class K:\n    m = 1\n    n = m + q", ["q"], ["K"], []),
    ("for i in range(3):\n    total = i\nwith open(f) as fh:\n    pass",
     ["f"], ["i", "total", "fh"], []),
    ("%timeit x", [], [], []),
])
def test_code_analysis(code, inputs, outputs, imports):
    assert analyze_code(code) == (inputs, outputs, imports)
