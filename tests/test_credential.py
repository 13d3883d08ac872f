"""Credential variables, run in IPython's InteractiveShell: the operations
only use get_ipython(), the shell's user_ns and push, which a kernel's
ZMQInteractiveShell inherits unchanged, and the in-process shell keeps these
tests fast. The no-shell cases run in a fresh interpreter."""

import subprocess
import sys

import pytest
from IPython.core.interactiveshell import InteractiveShell

from qel_plyx.common import credential as cred


@pytest.fixture
def shell():
    ip = InteractiveShell.instance()
    saved = dict(ip.user_ns)
    yield ip
    ip.user_ns.clear()
    ip.user_ns.update(saved)


def test_constants():
    assert cred.CREDENTIAL_VAR_PREFIX == "plyx_credential__"
    assert cred.CREDENTIAL_DIRECTIVE_PREFIX == "# plyx-credential: "


@pytest.mark.parametrize(
    "name, expected",
    [
        ("plyx_credential__token", True),
        ("plyx_credential__", True),
        ("Plyx_credential__token", False),
        ("plyx_credential_token", False),
        ("", False),
        (" plyx_credential__x", False),
        # lone surrogates (a JSON or YAML "\ud800" escape) are text like any other
        ("plyx_credential__\ud800", True),
        ("\ud800plyx_credential__", False),
    ],
)
def test_is_credential_var_name(name, expected):
    assert cred.is_credential_var_name(name) is expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: cred.is_credential_var_name(None),
        lambda: cred.is_credential_var_name(b"plyx_credential__x"),
        lambda: cred.inject_credential_to_user_ns("plyx_credential__x", 3),
        lambda: cred.inject_credential_to_user_ns(None, "v"),
        lambda: cred.generate_credential_directive(1),
        lambda: cred.get_credentials_from_code(None),
    ],
)
def test_non_text_arguments_are_type_errors(shell, call):
    before = dict(shell.user_ns)
    with pytest.raises(TypeError):
        call()
    assert shell.user_ns == before


def test_inject_replaces_the_user_variable(shell):
    cred.inject_credential_to_user_ns("plyx_credential__key", "one")
    cred.inject_credential_to_user_ns("plyx_credential__key", "two")
    cred.inject_credential_to_user_ns("not_prefixed", "three")  # the name is not tested
    shell.run_cell("seen = (plyx_credential__key, not_prefixed)")
    assert shell.user_ns["seen"] == ("two", "three")


def test_generated_directive_is_found_again(shell):
    directive = cred.generate_credential_directive("plyx_credential__db")
    assert directive == "\n# plyx-credential: plyx_credential__db\n"
    assert cred.generate_credential_directive("") == "\n# plyx-credential: \n"
    shell.user_ns["plyx_credential__db"] = "secret"
    code = "x = 1" + directive + "print(x)"
    assert cred.get_credentials_from_code(code) == {"plyx_credential__db": "secret"}
    odd = cred.generate_credential_directive("plyx_credential__\udc80")
    assert cred.get_credentials_from_code(odd) == {"plyx_credential__\udc80": ""}


@pytest.mark.parametrize(
    "code, expected",
    [
        ("# plyx-credential: a b", {"a": 1}),  # second word ignored
        ("# plyx-credential:  a", {"a": 1}),  # extra blank before the name
        ("# plyx-credential: a\r\n# plyx-credential: b\r\n", {"a": 1, "b": [2]}),
        (" # plyx-credential: a", {}),  # something before the prefix
        ("# plyx-credential:a", {}),  # no blank after the colon
        ("x = 1  # plyx-credential: a", {}),
        ("# plyx-credential: a# plyx-credential: b", {"ab": ""}),  # every prefix removed
        ("# plyx-credential: missing", {"missing": ""}),
        # first declaration keeps its place
        ("# plyx-credential: b\n# plyx-credential: a\n# plyx-credential: b", {"b": [2], "a": 1}),
    ],
)
def test_get_credentials_from_code(shell, code, expected):
    shell.user_ns.update(a=1, b=[2])
    got = cred.get_credentials_from_code(code)
    assert got == expected
    assert list(got) == list(expected)
    if "b" in got:
        assert got["b"] is shell.user_ns["b"]  # the value itself, not a copy


@pytest.mark.parametrize("bad_line", ["# plyx-credential: ", "# plyx-credential:    \t"])
def test_directive_without_name_fails_the_whole_call(shell, bad_line):
    shell.user_ns["a"] = 1
    with pytest.raises(ValueError):
        cred.get_credentials_from_code("# plyx-credential: a\n" + bad_line + "\n")


def test_without_a_running_shell():
    script = """
from qel_plyx.common import credential as cred
assert cred.get_credentials_from_code("x = 1\\n# not a directive") == {}
for call in (lambda: cred.get_credentials_from_code("# plyx-credential: a"),
             lambda: cred.inject_credential_to_user_ns("a", "b")):
    try:
        call()
    except Exception as e:
        print(type(e).__name__)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    assert out.split() == ["RuntimeError", "RuntimeError"]
