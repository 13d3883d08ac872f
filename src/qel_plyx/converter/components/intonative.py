"""One Kubeflow component template becomes one component of the own list."""

import ast
import json
import re
import shlex
import uuid

try:
    from pydantic.v1 import BaseModel, ValidationError
except ImportError:  # pragma: no cover - pydantic 1 itself
    from pydantic import BaseModel, ValidationError

from qel_plyx.converter.misc.models import QelPlyxAnnotationModel, QelPlyxComponentModel
from qel_plyx.converter.misc.models.flowschema import NO_CONTAINER_KINDS, validation_text
from qel_plyx.converter.utils import b64decode

ANNOTATION_KEY = "qel_plyx"

# Ids of foreign components are derived from the template name, so importing
# the same pipeline twice gives the same ids.
_ID_NAMESPACE = uuid.UUID("5b0f4f4e-2a61-4f0e-9a53-6a1f1d2c7e11")
# A component's id is the id of its notebook cell: the notebook format's
# cell id pattern.
_CELL_ID = re.compile(r"^[A-Za-z0-9_-]{1,64}$")


def convert_intonative_component(kfp_component) -> QelPlyxComponentModel:
    annotation = kfp_component.metadata.annotations.get(ANNOTATION_KEY)
    if annotation is not None:
        return _from_annotation(annotation, f"the qel_plyx annotation of the template {kfp_component.name!r}")
    return QelPlyxComponentModel(
        component_id=stable_cell_id(kfp_component.name),
        component_name=kfp_component.name,
        cell_code=_template_code(kfp_component),
    )


def _from_annotation(text: str, where: str) -> QelPlyxComponentModel:
    """The component that this system exported, refused in a sentence that
    names the template and what of its annotation is wrong (a document
    written by hand, or by a hostile tool, can carry anything there)."""
    data = _json(text, where)
    if not isinstance(data, dict):
        _refuse(f"{where} is no JSON object")
    try:
        own = QelPlyxAnnotationModel(**data).component
    except ValidationError as err:
        raise ValueError(validation_text(err, data, where)) from None
    fields = {
        "component_id": stable_cell_id(own.identifier),
        "component_name": own.name,
        "component_type": own.type,
        "cell_code": _base64_text(own.cell_code, f"in {where}, component.cell_code"),
        "headercolor": own.headercolor,
        "comments": _json(_base64_text(own.comments, f"in {where}, component.comments"),
                          f"in {where}, component.comments"),
    }
    try:
        return QelPlyxComponentModel(**fields)
    except ValidationError as err:
        raise ValueError(validation_text(err, fields, f"the component of {where}")) from None


def _refuse(sentence: str):
    raise ValueError(sentence[:1].upper() + sentence[1:] + ".")


def _json(text: str, what: str):
    try:
        return json.loads(text)
    except ValueError as err:
        _refuse(f"{what} is no JSON text ({err})")


def _base64_text(text: str, what: str) -> str:
    try:
        return b64decode(text)
    except ValueError:  # binascii.Error and UnicodeDecodeError are ValueErrors
        _refuse(f"{what} is no Base64 text of UTF-8 characters")


def stable_cell_id(text: str) -> str:
    """`text` itself when it is a valid cell id, else a valid one derived
    from it (the same for the same text). An annotation written by hand, or
    by a hostile document, can carry any text as its id."""
    if _CELL_ID.match(text):
        return text
    return uuid.uuid5(_ID_NAMESPACE, text).hex


# Template kinds that run no container, in the order they are looked for.
NO_CODE_KINDS = (*NO_CONTAINER_KINDS, "dag")


def _template_code(kfp_component) -> str:
    """The container's program; for a template of another kind, comment
    lines that hold what the template does, so nothing of it is lost in
    silence."""
    if kfp_component.container is not None:
        return _container_code(kfp_component.container, kfp_component.name)
    for kind in NO_CODE_KINDS:
        content = getattr(kfp_component, kind)
        if content is not None:
            if isinstance(content, BaseModel):
                content = content.dict()
            lines = [f"# The {kind} template {kfp_component.name!r} runs no container: the import keeps "
                     "what it does as comments."]
            lines += comment_lines(f"{kind}:", content)
            return "\n".join(lines) + "\n"
    return f"# The template {kfp_component.name!r} names nothing to run, so it has no code.\n"


def comment_lines(head: str, value, indent: str = "") -> list:
    """`head` and `value` as comment lines: a mapping key by key, a text of
    several lines line by line below its head, anything else as JSON (as
    the document gave it, characters outside ASCII kept)."""
    if isinstance(value, dict) and value:
        lines = [f"# {indent}{head}"]
        for key, item in value.items():
            lines += comment_lines(f"{key}:", item, indent + "  ")
        return lines
    if isinstance(value, str):
        text_lines = value.splitlines() or [""]
        if len(text_lines) == 1:
            return [f"# {indent}{head} {text_lines[0]}"]
        return [f"# {indent}{head}"] + [f"# {indent}  {line}" for line in text_lines]
    return [f"# {indent}{head} {json.dumps(value, ensure_ascii=False, default=str)}"]


def _container_code(container, name) -> str:
    """The program that the container runs: for a Python function compiled
    into a component, that function's source. A container without a
    command runs its image's own entrypoint: its image is the program, kept
    as comment lines with the arguments it is given."""
    if not container.command:
        lines = [f"# The template {name!r} runs the entrypoint of its image (its container names no "
                 "command): the import keeps what it runs as comments."]
        lines += comment_lines("image:", container.image)
        if container.args:
            lines += comment_lines("args:", list(container.args))
        return "\n".join(lines) + "\n"
    program = _python_program(container.command)
    if program is None or not program.strip():  # an empty program says nothing: the command line does
        return shlex.join(list(container.command) + list(container.args or []))
    return _entry_function_source(program)


def _python_program(command):
    # Lightweight components: ... "sh", "-ec", <launcher that runs python on
    # "$0">, <program>; older ones: "python3", "-u", "-c", <program>.
    for i in range(len(command) - 3):
        if command[i] == "sh" and command[i + 1] == "-ec" and "python" in command[i + 2]:
            return command[i + 3]
    if command and command[0].startswith("python") and "-c" in command[:-1]:
        return command[command.index("-c") + 1]
    return None


_ENTRY_CALL = re.compile(r"^_outputs = ([A-Za-z_][A-Za-z0-9_]*)\(\*\*_parsed_args\)$", re.M)


def _entry_function_source(program: str) -> str:
    """The function that the generated program calls with the parsed
    arguments, as it stands in the program; the whole program when there is
    no such call."""
    call = _ENTRY_CALL.search(program)
    if call is not None:
        quick = _top_level_block(program, call.group(1))
        if quick is not None:
            return quick
    return _entry_function_by_parsing(program)


def _top_level_block(program: str, name: str):
    """The lines from "def name(" up to the next line that starts in the
    first column, when they alone parse as that one function. Parsing the
    few lines of the function instead of the whole generated program keeps
    large pipelines quick; a function whose text has lines in the first
    column (a string spanning lines, say) is left to the full parse."""
    lines = program.splitlines(keepends=True)
    head = f"def {name}("
    for start, line in enumerate(lines):
        if line.startswith(head):
            break
    else:
        return None
    while start > 0 and lines[start - 1].startswith("@"):
        start -= 1
    end = start + 1
    # Inside a function, only comments and blank lines may start a line in
    # the first column outside a string or brackets.
    while end < len(lines) and (not lines[end].strip() or lines[end][0] in " \t#"):
        end += 1
    while not lines[end - 1].strip() or lines[end - 1][0] == "#":
        end -= 1
    block = "".join(lines[start:end]).rstrip("\n") + "\n"
    try:
        tree = ast.parse(block)
    except SyntaxError:
        return None
    if len(tree.body) != 1 or not isinstance(tree.body[0], ast.FunctionDef):
        return None
    return block


def _entry_function_by_parsing(program: str) -> str:
    try:
        tree = ast.parse(program)
    except SyntaxError:
        return program
    entry = None
    for node in tree.body:
        if (
            isinstance(node, ast.Assign)
            and isinstance(node.value, ast.Call)
            and isinstance(node.value.func, ast.Name)
            and any(t.id == "_outputs" for t in node.targets if isinstance(t, ast.Name))
        ):
            entry = node.value.func.id
            break
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == entry:
            first = min([node.lineno] + [d.lineno for d in node.decorator_list])
            lines = program.splitlines(keepends=True)[first - 1 : node.end_lineno]
            return "".join(lines).rstrip("\n") + "\n"
    return program
