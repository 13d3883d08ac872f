"""Compiles the Kubeflow pipelines that the import tests read.

Run once with the Kubeflow Pipelines SDK 1.8 in an environment of its own
(it pins pydantic<2 and does not belong beside the server):

    python3 -m venv /tmp/kfpvenv && /tmp/kfpvenv/bin/pip install kfp==1.8.22
    /tmp/kfpvenv/bin/python tests/data/kfp/make_pipelines.py

Each pipeline is written beside this script as NAME.yaml.
"""

import base64
import json
import os

import kfp
from kfp import dsl
from kfp.components import InputPath, OutputPath, create_component_from_func

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGE = "python:3.9"


def make(func, **kwargs):
    return create_component_from_func(func, base_image=IMAGE, **kwargs)


# --- components -------------------------------------------------------------

def load(n: int) -> int:
    """Starts the chain."""
    return n * 2


def add(a: int, b: int) -> int:
    return a + b


def show(value: int):
    print("value:", value)


def split(text: str) -> str:
    return text.upper()


def count(text: str) -> int:
    return len(text)


def join_all(a: str, b: int, c: str) -> str:
    return f"{a}-{b}-{c}"


def typed(text: str, whole: int, real: float, flag: bool, table: dict, items: list) -> str:
    return repr((text, whole, real, flag, table, items))


def write_pickle(rows: int, out_path: OutputPath()):
    import pickle

    with open(out_path, "wb") as f:
        pickle.dump(list(range(rows)), f)


def read_pickle(rows_file_path: InputPath()) -> int:
    import pickle

    with open(rows_file_path, "rb") as f:
        return len(pickle.load(f))


def flip(seed: int) -> str:
    return "heads" if seed % 2 == 0 else "tails"


def shout(word: str):
    print(word.upper())


def greet(name: str) -> str:
    """Grüßt auf Deutsch,日本語 too ✓."""
    # Größe: ½ and an emoji 🚀
    return f"Hallo, {name}! ✓"


load_op, add_op, show_op = make(load), make(add), make(show)
split_op, count_op, join_op = make(split), make(count), make(join_all)
typed_op = make(typed, packages_to_install=["numpy"])
write_op, read_op = make(write_pickle), make(read_pickle)
flip_op, shout_op, greet_op = make(flip), make(shout), make(greet)


def own_component_op():
    """A component that this system exported: it carries the qel_plyx annotation."""

    def scaled(x: float) -> float:
        return x * 3

    code = "y = x * 3\nprint('scaled ✓', y)\n"
    comments = [{"message": "keeps ✓ the factor", "writer": "ann"}]
    annotation = {
        "version": "0.1.0",
        "component": {
            "identifier": "7f3a2b9c-own",
            "name": "scaled",
            "cell_code": base64.b64encode(code.encode()).decode(),
            "type": "CodeCell",
            "headercolor": "#ff8800",
            "comments": base64.b64encode(json.dumps(comments).encode()).decode(),
        },
    }
    return make(scaled, annotations={"qel_plyx": json.dumps(annotation)})


# --- pipelines --------------------------------------------------------------

@dsl.pipeline(name="chain", description="Three steps one after the other.")
def chain(n: int = 4):
    first = load_op(n)
    second = add_op(first.output, 1)
    show_op(second.output)


@dsl.pipeline(name="fan", description="One source, three readers, one join.")
def fan(text: str = "abc"):
    source = split_op(text)
    left = split_op(source.output)
    middle = count_op(source.output)
    right = split_op(source.output)
    join_op(left.output, middle.output, right.output)


@dsl.pipeline(name="typed", description="A parameter of every declared type.")
def typed_params(
    text: str = "hello world",
    whole: int = 10,
    real: float = 2.5,
    flag: bool = True,
    table: dict = {"k": [1, 2]},
    items: list = [1, "two"],
    plyx_credential__token: str = "secret",
    resource: dict = {"type": "Integer", "value": "5", "metadata": {"unit": "GiB"}},
):
    typed_op(text, whole, real, flag, table, items)


@dsl.pipeline(name="twice", description="One component used twice, files between steps.")
def twice(rows: int = 3):
    first = add_op(rows, 1)
    second = add_op(first.output, 2)
    written = write_op(second.output)
    read_op(written.outputs["out"])


@dsl.pipeline(name="branches", description="A condition and a loop.")
def branches(seed: int = 2):
    coin = flip_op(seed)
    with dsl.Condition(coin.output == "heads"):
        shout_op(coin.output)
    with dsl.ParallelFor(["a", "b"]) as word:
        shout_op(word)


@dsl.pipeline(name="unicode", description="Text outside ASCII: Grüße ✓")
def unicode_text(name: str = "Jürgen ✓ 日本"):
    greeting = greet_op(name)
    own_component_op()(2.0).after(greeting)


PIPELINES = {
    "chain": chain,
    "fan": fan,
    "typed": typed_params,
    "twice": twice,
    "branches": branches,
    "unicode": unicode_text,
}


if __name__ == "__main__":
    for name, func in PIPELINES.items():
        kfp.compiler.Compiler().compile(func, os.path.join(HERE, f"{name}.yaml"))
        print("wrote", f"{name}.yaml")
