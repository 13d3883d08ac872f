"""Small helpers shared by the converters."""

import base64
import json
import math
from typing import List, Union


def b64encode(value: Union[str, List[dict]]) -> str:
    """Base64 text of a text, or of the JSON text of a list of comment maps
    (so no comments give "W10=", the Base64 of "[]")."""
    if not isinstance(value, str):
        value = json.dumps(value)
    return base64.b64encode(value.encode("utf-8")).decode("ascii")


def b64decode(value: str) -> str:
    return base64.b64decode(value.encode("ascii"), validate=True).decode("utf-8")


def convert_component_name(name: str) -> str:
    """The Kubeflow form of a component name: a Python identifier of lower-case
    ASCII letters, digits and "_", which the component's function is named by
    (the SDK turns it into the template name, "_" becoming "-")."""
    import keyword
    import re

    converted = re.sub(r"[^a-z0-9]+", "_", str(name).lower()).strip("_")
    if not converted or converted[0].isdigit() or keyword.iskeyword(converted):
        converted = f"component_{converted}".rstrip("_")
    return converted


def is_python_name(name) -> bool:
    """Whether `name` can stand in a program as the variable name it is. A
    name that the parser reads as another one (NFKC: "\uff58" is read as
    "x") is not: written as it is, it would bind that other name."""
    import keyword
    import unicodedata

    return (isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)
            and unicodedata.normalize("NFKC", name) == name)


# The names that literals call, in the order a script binds them when
# parameters take them: a NaN or an infinity calls float, a value nested too
# deep calls __import__ (its NaN read from JSON), so __import__, whose value
# may call float, is bound first.
LITERAL_NAMES = ("__import__", "float")

# Brackets that a value written as a literal may nest: Python's parser takes
# 200 at most, and the formatter may add a pair around a long line.
LITERAL_DEPTH = 100


def _nesting(value) -> int:
    """How deep the lists and maps of a JSON value nest (a bare value: 0),
    without recursion: a kernel's value may nest beyond the interpreter's
    recursion limit."""
    deepest, todo = 0, [(value, 0)]
    while todo:
        item, depth = todo.pop()
        if isinstance(item, (list, dict)):
            deepest = max(deepest, depth + 1)
            todo.extend((v, depth + 1) for v in (item.values() if isinstance(item, dict) else item))
    return deepest


def _literal(value) -> str:
    if isinstance(value, float) and not math.isfinite(value):
        return f'float("{value}")'  # "nan", "inf" and "-inf" are no Python names
    if isinstance(value, dict):
        return "{" + ", ".join(f"{_literal(k)}: {_literal(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(_literal(v) for v in value) + "]"
    return repr(value)


def python_literal(value) -> str:
    """Python source text that reads back as `value`, a JSON value as a
    kernel holds it (texts, numbers, NaN and infinities included, truth
    values, None, lists and maps of them). A value nested too deep for the
    parser is read back from its JSON text."""
    if _nesting(value) > LITERAL_DEPTH:
        return f'__import__("json").loads({json.dumps(value)!r})'
    return _literal(value)


def comment_text(text) -> str:
    """A kernel text as it may stand in a program's comment: on one line,
    with a NUL character or a lone surrogate (neither of which a program's
    text may hold) written as its escape."""
    text = str(text).replace("\r\n", " ").replace("\r", " ").replace("\n", " ")
    return "".join(ascii(c)[1:-1] if c == "\0" or "\ud800" <= c <= "\udfff" else c for c in text)


def kfp_argument_names(names: List[str]) -> List[str]:
    """The Python argument name of each pipeline parameter, in order, in the
    programs of Kubeflow components and pipelines, which is also the input
    name the pipeline and its components give it. A name that begins with an
    ASCII letter, holds only ASCII letters, digits and "_", is no keyword and
    does not end with "scope_path" (as the component program's file
    arguments for its parents' scopes and its own do) stays as it is; any
    other becomes "param_" and its letters and digits, made unique. No result
    begins with "_", so none can take a program's own names (which begin
    with "_qel_")."""
    import keyword
    import re

    kept = re.compile(r"[A-Za-z][A-Za-z0-9_]*")
    keeps = [isinstance(n, str) and kept.fullmatch(n) is not None and not keyword.iskeyword(n)
             and not n.endswith("scope_path") for n in names]
    # Sets, and the last number tried for each base: a kernel may name many
    # parameters alike, and lists searched per candidate take cubic time.
    taken = {n for n, keep in zip(names, keeps) if keep}
    emitted, numbers, result = set(), {}, []
    for name, keep in zip(names, keeps):
        if keep and name not in emitted:
            emitted.add(name)
            result.append(name)
            continue
        base = "param_" + re.sub(r"[^A-Za-z0-9]+", "_", str(name)).strip("_")
        base = base.rstrip("_") + ("_" if base.endswith("scope_path") else "")
        n = numbers.get(base, 1)
        candidate = base if n == 1 else f"{base}_{n}"
        while candidate in taken:
            n += 1
            candidate = f"{base}_{n}"
        numbers[base] = n
        taken.add(candidate)
        result.append(candidate)
    return result


def kfp_python_to_yaml(code: str) -> str:
    """The YAML text of the Kubeflow component that the program `code` (from
    "kfp_component.jinja2") defines, made by the Kubeflow Pipelines SDK."""
    from .kfpworker import component_yaml

    return component_yaml(code)
