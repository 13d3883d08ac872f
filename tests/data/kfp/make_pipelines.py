"""Compiles the Kubeflow pipelines that the import tests read.

Run once with the Kubeflow Pipelines SDK 1.8 in an environment of its own
(it pins pydantic<2 and does not belong beside the server):

    python3 -m venv /tmp/kfpvenv && /tmp/kfpvenv/bin/pip install kfp==1.8.22
    /tmp/kfpvenv/bin/python tests/data/kfp/make_pipelines.py

Each pipeline is written beside this script as NAME.yaml; names given as
arguments compile those pipelines alone, so the others stay as committed.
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


def produce(out_path: OutputPath()):
    with open(out_path, "w") as f:
        f.write("made")


def consume(data_path: InputPath()) -> str:
    with open(data_path) as f:
        return f.read()


load_op, add_op, show_op = make(load), make(add), make(show)
split_op, count_op, join_op = make(split), make(count), make(join_all)
typed_op = make(typed, packages_to_install=["numpy"])
write_op, read_op = make(write_pickle), make(read_pickle)
flip_op, shout_op, greet_op = make(flip), make(shout), make(greet)
produce_op, consume_op = make(produce), make(consume)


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


@dsl.pipeline(name="untyped", description="A parameter without a type annotation.")
def untyped(url="gs://bucket/data.csv", rows: int = 3):
    first = split_op(url)
    add_op(rows, 1).after(first)


@dsl.pipeline(name="coin", description="Two branches on a coin flip.")
def coin(seed: int = 2):
    flipped = flip_op(seed)
    with dsl.Condition(flipped.output == "heads"):
        shout_op(flipped.output)
    with dsl.Condition(flipped.output == "tails"):
        count_op(flipped.output)


@dsl.pipeline(name="loops", description="Loops over static items and over a parameter.")
def loops(values: list = [1, 2, 3]):
    source = split_op("start")
    with dsl.ParallelFor(["a", "b"]) as word:
        shout_op(word).after(source)
    with dsl.ParallelFor(values) as value:
        shown = add_op(value, 1)
        show_op(shown.output)


@dsl.pipeline(name="looped_condition", description="A condition inside a loop.")
def looped_condition(seed: int = 2):
    with dsl.ParallelFor([1, 2]) as item:
        flipped = flip_op(item)
        with dsl.Condition(flipped.output == "heads"):
            shout_op(flipped.output)
    show_op(seed)


@dsl.pipeline(name="exit_handler", description="Tasks guarded by an exit handler.")
def exit_handler(n: int = 4):
    with dsl.ExitHandler(shout_op("done")):
        first = load_op(n)
        show_op(first.output)


@dsl.graph_component
def flip_until_tails(seed):
    flipped = flip_op(seed)
    with dsl.Condition(flipped.output == "heads"):
        flip_until_tails(flipped.output)


@dsl.pipeline(name="recursive", description="A graph component that runs itself again.")
def recursive(seed: int = 2):
    flip_until_tails(seed)


@dsl.pipeline(name="volumes", description="A volume and a resource of its own.")
def volumes(size: str = "1Gi"):
    volume = dsl.VolumeOp(name="make-volume", resource_name="data", size=size,
                          modes=dsl.VOLUME_MODE_RWO)
    config = dsl.ResourceOp(
        name="make-config",
        k8s_resource={"apiVersion": "v1", "kind": "ConfigMap",
                      "metadata": {"name": "settings"}, "data": {"mode": "fast"}},
        action="create",
    )
    shout_op("ready").after(volume, config)


@dsl.graph_component
def consume_in_graph(data):
    consume_op(data)


@dsl.pipeline(name="artifact_groups", description="A file made outside groups, read inside them.")
def artifact_groups(seed: int = 2):
    made = produce_op()
    coin = flip_op(seed)
    with dsl.Condition(coin.output == "heads"):
        consume_op(made.outputs["out"])
    with dsl.ParallelFor(["a", "b"]):
        consume_op(made.outputs["out"])
    consume_in_graph(made.outputs["out"])


# A component whose implementation gives only arguments: its image's own
# entrypoint runs them.
ENTRYPOINT_ONLY = """
name: Show metadata
implementation:
  container:
    image: gcr.io/ml-pipeline/ui-metadata:1.0
    command: []
    args: [--ui_metadata_path, /tmp/outputs/mlpipeline-ui-metadata.json]
"""


@dsl.pipeline(name="image_entrypoints", description="Containers that run their image's own entrypoint.")
def image_entrypoints(rows: int = 3):
    plain = dsl.ContainerOp(name="train", image="gcr.io/ml-pipeline/trainer:1.0",
                            arguments=["--rows", rows, "--out", "/tmp/model"])
    kfp.components.load_component_from_text(ENTRYPOINT_ONLY)().after(plain)


@dsl.pipeline(name="nested_conditions", description="A condition inside a condition, on a task outside both.")
def nested_conditions(seed: int = 2):
    first = flip_op(seed)
    second = flip_op(seed)
    with dsl.Condition(first.output == "heads"):
        # names the outer group's input, which the task that runs it passes
        with dsl.Condition(second.output == "tails"):
            shout_op(second.output)


# Loop items and a run parameter given to a file input: the compiler passes
# each as an artifact written in place (`raw: {data: ...}`).
@dsl.pipeline(name="raw_items", description="Loop items and a parameter read as files.")
def raw_items(greeting: str = "hello"):
    with dsl.ParallelFor([{"a": "x", "b": "y"}, {"a": "z", "b": "w"}]) as item:
        consume_op(item.a)
    with dsl.ParallelFor(["one", "two"]) as word:
        consume_op(word)
    consume_op(greeting)


PIPELINES = {
    "chain": chain,
    "fan": fan,
    "typed": typed_params,
    "twice": twice,
    "branches": branches,
    "unicode": unicode_text,
    "untyped": untyped,
    "coin": coin,
    "loops": loops,
    "looped_condition": looped_condition,
    "exit_handler": exit_handler,
    "recursive": recursive,
    "volumes": volumes,
    "artifact_groups": artifact_groups,
    "image_entrypoints": image_entrypoints,
    "nested_conditions": nested_conditions,
    "raw_items": raw_items,
}


if __name__ == "__main__":
    import sys

    chosen = sys.argv[1:] or list(PIPELINES)
    for name in chosen:
        func = PIPELINES[name]
        kfp.compiler.Compiler().compile(func, os.path.join(HERE, f"{name}.yaml"))
        print("wrote", f"{name}.yaml")
