"""The magic command set: parsing each command line with IPython's
magic-arguments parser, the hand-over to the command module and what becomes
of its result; then the class in a real kernel and the commands' work there."""

import json
import os
import re
import types

import pytest
from IPython.core.error import UsageError
from IPython.core.magic import Magics
from privacy_kit import UNSAFE_ROOTS, broken_root

from qel_plyx.magic import commands
from qel_plyx.magic.magics import QelPlyxMagics
from qel_plyx_core.common.mixins import LoggingMixin

DEFAULT_BASE = "http://127.0.0.1:8888"
LINE = ["qelplyx_set_config", "qelplyx_reference_dag", "qelplyx_execute_components",
        "qelplyx_logging_level", "qelplyx_cache_dir", "qelplyx_use_diskcache",
        "qelplyx_clear_cache", "qelplyx_clear_all_cache", "qelplyx_logging_filename",
        "qelplyx_get_target_exp_in_last_exp", "qelplyx_remote_ping",
        "qelplyx_remote_load_config", "qelplyx_remote_save_config",
        "qelplyx_remote_update_config", "qelplyx_remote_remove_config",
        "qelplyx_remote_add_component", "qelplyx_remote_remove_component"]
CELL = ["qelplyx_update_dag", "qelplyx_execute_component", "qelplyx_set_parameters",
        "qelplyx_optimize_parameters"]


@pytest.fixture
def magics():
    # The commands need nothing of the instance but itself: no kernel here.
    return QelPlyxMagics.__new__(QelPlyxMagics)


@pytest.fixture
def handed_over(monkeypatch):
    """Replaces every command-module function by one that records its call and
    answers `handed_over.answer`."""
    calls = []
    box = types.SimpleNamespace(calls=calls, answer=None)
    for name in LINE + CELL:
        def record(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return box.answer
        monkeypatch.setattr(commands, name, record)
    return box


def run(magics, name, line, cell=None):
    method = getattr(magics, name)
    return method(line) if cell is None else method(line, cell)


def test_class_and_command_table():
    assert QelPlyxMagics.__mro__[1:3] == (LoggingMixin, Magics)
    assert QelPlyxMagics.__doc__ == "A class to manage canvas magic commands"
    assert QelPlyxMagics.registered
    assert list(QelPlyxMagics.magics["line"]) == LINE
    assert list(QelPlyxMagics.magics["cell"]) == CELL


PARSED = [
    ("qelplyx_execute_components", "-i a,b", None,
     dict(ids=["a", "b"], send_to_front=False, optimize_memory=False, parallel=False)),
    # quotes hold a token together and are dropped, as on a command line
    ("qelplyx_execute_components", '-i "a, b" -f -o -p', None,
     dict(ids=["a", " b"], send_to_front=True, optimize_memory=True, parallel=True)),
    ("qelplyx_execute_components", "-i 'a' -f", None, dict(ids=["a"])),
    ("qelplyx_execute_components", "-i a'b' -f", None, dict(ids=["a'b'"])),
    ("qelplyx_execute_components", "--ids a,,b", None, dict(ids=["a", "", "b"])),
    ("qelplyx_execute_components", "-i a,", None, dict(ids=["a", ""])),
    ("qelplyx_execute_component", "--id c1 --send-to-front", "x = 1\nx",
     dict(id="c1", send_to_front=True, optimize_memory=False, parallel=False, cell="x = 1\nx")),
    ("qelplyx_cache_dir", "", None, dict(set=None)),
    ("qelplyx_cache_dir", "-s", None, dict(set="")),
    ("qelplyx_cache_dir", "--set /tmp/c", None, dict(set="/tmp/c")),
    ("qelplyx_optimize_parameters", "-i c -n 10 -o TPESearch -m 0 1", '{"p": {}}',
     dict(id="c", n_trials=10, opt_method="TPESearch", directions=[0, 1],
          early_stopping_rounds=None, base_url=DEFAULT_BASE, header="", cookie="",
          cell='{"p": {}}')),
    ("qelplyx_optimize_parameters", "-m 1 -e 3 -o x -n 2 -i c", "",
     dict(directions=[1], early_stopping_rounds=3, n_trials=2)),
    ("qelplyx_remote_update_config", "-n a -d b -m c", None,
     dict(name="a", backend="b", broker="c", new_name=None)),
    ("qelplyx_remote_add_component", "-n a -i c", None, dict(name="a", component_id="c")),
    ("qelplyx_set_config", "var value", None, dict(var="var", value="value")),
    ("qelplyx_reference_dag", "dag", None, dict(dag="dag")),
    ("qelplyx_logging_level", "DEBUG", None, dict(level="DEBUG")),
    ("qelplyx_logging_filename", "'my log.txt'", None, dict(filename="my log.txt")),
    ("qelplyx_logging_filename", r"C:\logs\x.log", None, dict(filename=r"C:\logs\x.log")),
    ("qelplyx_update_dag", "", "", dict(base_url=DEFAULT_BASE, header="", cookie="", cell="")),
    ("qelplyx_update_dag", "-b http://h/x/ -h 'Authorization=token t; X=1' -c \"_xsrf=1\"", "{}",
     dict(base_url="http://h/x/", header="Authorization=token t; X=1", cookie="_xsrf=1",
          cell="{}")),
    ("qelplyx_set_parameters", "", "[]",
     dict(no_reply=False, base_url=DEFAULT_BASE, header="", cookie="", cell="[]")),
    ("qelplyx_set_parameters", "--no-reply", "[]", dict(no_reply=True)),
    ("qelplyx_use_diskcache", "-i c", None, dict(id="c", use=False)),
    ("qelplyx_use_diskcache", "-i c --use", None, dict(id="c", use=True)),
    ("qelplyx_clear_all_cache", "", None, dict()),
    ("qelplyx_remote_load_config", "  ", None, dict()),
]


@pytest.mark.parametrize("name, line, cell, expected", PARSED)
def test_argument_record(magics, handed_over, name, line, cell, expected):
    run(magics, name, line, cell)
    [(called, args, kwargs)] = handed_over.calls
    assert called == name and args == ()
    assert list(kwargs) == ["plyx_magic", "args"]  # by keyword, in this order
    assert kwargs["plyx_magic"] is magics
    record = vars(kwargs["args"])
    assert {k: record[k] for k in expected} == expected
    assert ("cell" in record) == (cell is not None)


@pytest.mark.parametrize(
    "name, line",
    [
        ("qelplyx_execute_components", ""),  # -i is required
        ("qelplyx_execute_components", "-i a --bogus"),
        ("qelplyx_execute_component", "-f"),
        ("qelplyx_logging_level", ""),
        ("qelplyx_logging_filename", ""),
        ("qelplyx_reference_dag", ""),
        ("qelplyx_set_config", "var"),
        ("qelplyx_set_config", "a b c"),
        ("qelplyx_clear_all_cache", "x"),
        ("qelplyx_remote_load_config", "x"),
        ("qelplyx_clear_cache", "-i c -h"),  # no help option, and no --header here
        ("qelplyx_cache_dir", "--help"),
        ("qelplyx_update_dag", "-h"),  # --header without its value
        ("qelplyx_optimize_parameters", "-i c -n ten -o x -m 0"),
        ("qelplyx_optimize_parameters", "-i c -n 1 -o x -m"),
        ("qelplyx_remote_ping", "-d b"),
        ("qelplyx_remote_update_config", "-n a -d b"),
    ],
)
def test_refused_lines_never_reach_the_command_module(magics, handed_over, name, line):
    with pytest.raises(UsageError):
        run(magics, name, line, "" if name in CELL else None)
    assert handed_over.calls == []


# A quote left open, and a lone surrogate (which a "{name}" expansion or a
# call from code puts in a line or cell), in every command.
UNREADABLE = [(name, line, "" if name in CELL else None, "No closing quotation")
              for name in LINE + CELL for line in ("'a", '-i "a')]
UNREADABLE += [(name, "-i \ud800", "" if name in CELL else None,
                "'\\ud800' at position 3 is a lone surrogate") for name in LINE + CELL]
UNREADABLE += [(name, "", "x = '\udfff'", "'\\udfff' at position 5 is a lone surrogate")
               for name in CELL]


@pytest.mark.parametrize("name, line, cell, reason", UNREADABLE)
def test_lines_and_cells_that_cannot_be_read_are_usage_errors(magics, handed_over, name, line,
                                                               cell, reason):
    with pytest.raises(UsageError) as err:
        run(magics, name, line, cell)
    text = str(err.value)
    part = "line" if cell is None or line else "cell"
    assert text.startswith(f"The {part} of {'%%' if name in CELL else '%'}{name} ")
    assert reason in text and "\n" not in text
    assert handed_over.calls == []


class LongName:
    pass


LongName.__name__ = "L" * 300


@pytest.mark.parametrize(
    "name, line, cell, answer, expected",
    [
        ("qelplyx_update_dag", "", "", 5, None),  # dropped
        ("qelplyx_set_config", "a b", None, "text", None),
        ("qelplyx_execute_component", "-i c", "", {"v": 1}, {"v": 1}),  # passed
        ("qelplyx_execute_components", "-i c", None, None, None),
        ("qelplyx_cache_dir", "", None, "/cache", "/cache"),  # text
        ("qelplyx_remote_ping", "-d b -m c", None, None, None),
    ],
)
def test_result_kinds(magics, handed_over, name, line, cell, answer, expected):
    handed_over.answer = answer
    got = run(magics, name, line, cell)
    assert got == expected
    if isinstance(answer, dict) and expected is not None:
        assert got is answer


@pytest.mark.parametrize(
    "answer, message",
    [(3, "Expected unicode, got int"), (b"x", "Expected unicode, got bytes"),
     (LongName(), "Expected unicode, got " + "L" * 200)],
)
def test_text_command_refuses_other_results_after_the_work(magics, handed_over, answer, message):
    handed_over.answer = answer
    with pytest.raises(TypeError) as err:
        magics.qelplyx_get_target_exp_in_last_exp("-i c")
    assert str(err.value) == message
    assert len(handed_over.calls) == 1  # the command module's work stands


@pytest.mark.parametrize(
    "call",
    [lambda m: m.qelplyx_cache_dir(b"-s"), lambda m: m.qelplyx_cache_dir(None),
     lambda m: m.qelplyx_update_dag("", None), lambda m: m.qelplyx_update_dag(b"", "")],
)
def test_non_text_line_or_cell(magics, handed_over, call):
    with pytest.raises(TypeError):
        call(magics)
    assert handed_over.calls == []


def test_command_module_errors_pass_through(magics, monkeypatch):
    def fail(**kwargs):
        raise KeyError("from the command module")

    monkeypatch.setattr(commands, "qelplyx_clear_cache", fail)
    with pytest.raises(KeyError, match="from the command module"):
        magics.qelplyx_clear_cache("-i c")


def test_parse_argstring_works_on_the_methods(magics):
    from IPython.core.magic_arguments import parse_argstring

    assert parse_argstring(QelPlyxMagics.qelplyx_cache_dir, "-s 'a b'").set == "a b"
    assert parse_argstring(magics.qelplyx_execute_components, "-i x,y").ids == ["x", "y"]


def test_help_is_description_and_option_help():
    doc = QelPlyxMagics.qelplyx_update_dag.__doc__
    assert "Update DAG at once" in doc
    for text in ("Base URL for server REST API", "Header value to communicate with Jupyter server",
                 "Cookie value to communicate with Jupyter server"):
        assert text in doc
    assert "--help" not in doc
    assert "-h HEADER, --header HEADER" in doc
    assert "otherwise None" in QelPlyxMagics.qelplyx_execute_component.__doc__


@pytest.mark.parametrize(
    "name, forms",
    [
        ("qelplyx_update_dag", ['{"components": [{"id": ', "-h 'Authorization=token TOKEN'",
                                "-c '_xsrf=VALUE'", "-b http://127.0.0.1:8888/"]),
        ("qelplyx_set_parameters", ['[{"name": "alpha", "type": "float", "value": 0.5}',
                                    "-h 'NAME=VALUE; NAME=VALUE'"]),
        ("qelplyx_execute_components", ["-i ID,ID,..."]),
        ("qelplyx_logging_level", ["DEBUG, INFO, WARNING, ERROR"]),
        ("qelplyx_use_diskcache", ["-i ID -u turns it on"]),
        ("qelplyx_remote_ping", ["Not supported here"]),
    ],
)
def test_help_gives_the_forms_after_the_description_line(name, forms):
    doc = getattr(QelPlyxMagics, name).__doc__
    description = DESCRIPTIONS[name]
    # the description's first line stands alone, as its own line
    assert f"\n{description}\n\n" in doc
    for form in forms:
        assert form in doc


DESCRIPTIONS = {
    "qelplyx_update_dag": "Update DAG at once",
    "qelplyx_set_parameters":
        "Set parameters for Plyx DAG and send updated parameters info to the clients.",
    "qelplyx_execute_components": "Execute component synchronously.",
    "qelplyx_logging_level": "set root logging handler's logging level",
    "qelplyx_use_diskcache":
        "Set use_diskcache option for a component. it can affect to the related components",
    "qelplyx_remote_ping": "Ping the remote server to see if the connection is OK.",
}


# --- In a real kernel --------------------------------------------------------


@pytest.fixture(scope="module")
def kernel(standalone_kernel):
    """The extension loaded; CLOSED is a port where no server listens, so
    the commands' callback records go nowhere."""
    k = standalone_kernel
    k.ok("%load_ext qel_plyx\n"
         "import json, os, socket\n"
         "m = get_ipython().magics_manager.registry['QelPlyxMagics']\n"
         "s = socket.socket(); s.bind(('127.0.0.1', 0)); CLOSED = s.getsockname()[1]; s.close()\n")
    return k


def test_instance_in_the_kernel(kernel):
    out = kernel.ok(
        "from qel_plyx.common import get_ipykernel_id\n"
        "print(json.dumps([m.plyx_ipykernel_id == get_ipykernel_id(ipython_shell=get_ipython()),"
        " m.shell is get_ipython(), m.plyx_pipeline.identifier == m.plyx_ipykernel_id,"
        " m.plyx_pipeline.callback is m.plyx_pipeline_callback,"
        " m.plyx_pipeline_callback.endpoint]))")
    assert json.loads(out) == [True, True, True, True, DEFAULT_BASE]
    # a second instance builds without traitlets complaining about "shell"
    out = kernel.ok(
        "import warnings\n"
        "from qel_plyx.magic.magics import QelPlyxMagics\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    other = QelPlyxMagics(shell=get_ipython())\n"
        "print(json.dumps([[str(w.message) for w in caught], other.plyx_pipeline is not"
        " m.plyx_pipeline, other.parent is get_ipython()]))")
    assert json.loads(out) == [[], True, True]


def dag(*components):
    return json.dumps({"components": [
        {"id": cid, "name": cid.upper(), "code": code, "parent_ids": parents}
        for cid, code, parents in components]})


def state(kernel):
    return json.loads(kernel.ok(
        "print(json.dumps({cid: [c.execution_status, c.diskcache_status,"
        " c.diskcache_dir is not None and os.path.isfile(os.path.join(c.diskcache_dir, 'result.pkl'))]"
        " for cid, c in m.plyx_pipeline.components.items()}))"))


def assert_kernel_still_works(kernel):
    """After a refused command: a plain cell (its result goes through the
    shell's output history), a good DAG and a run of it all work."""
    assert kernel.run("print('plain')\n6 * 7") == {"stdout": "plain\n", "result": "42",
                                                  "error": None}
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(
        ("keep", "k = 1", []), ("then", "k + 1", ["keep"])))
    assert kernel.run("%qelplyx_execute_components -i then")["result"] == "2"


def test_commands_run_components_in_parent_order_and_cache_them(kernel):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(
        ("a", "order = ['a']", []),
        ("b", "order.append('b')\nlen(order)", ["a"]),
        ("c", "order.append('c')", ["a"])))
    outcome = kernel.run("%qelplyx_execute_components -i b")
    assert outcome["error"] is None and outcome["result"] == "2"
    assert state(kernel) == {"a": ["successful", "cached", True], "b": ["successful", "cached", True],
                             "c": ["invalid", "uncached", False]}
    folder = kernel.ok("print(m.plyx_pipeline.components['b'].diskcache_dir)").strip()
    pipeline_dir = kernel.ok("d = %qelplyx_cache_dir\nprint(d)").strip()
    assert folder.endswith("/component-b")
    assert pipeline_dir.endswith("/pipelines/pipeline-" + kernel.ok(
        "print(m.plyx_ipykernel_id)").strip())

    # executing an edited cell re-runs it; its descendants lose their results
    outcome = kernel.run("%%qelplyx_execute_component -i a\norder = ['A']")
    assert outcome["error"] is None
    assert state(kernel)["b"] == ["invalid", "uncached", False]
    assert kernel.ok("print(order)").strip() == "['A']"

    kernel.ok("%qelplyx_execute_components -i b,c")
    assert kernel.ok("print(order)").strip() == "['A', 'b', 'c']"
    kernel.ok("%qelplyx_clear_cache -i a")
    assert state(kernel) == {cid: ["invalid", "uncached", False] for cid in "abc"}


@pytest.mark.parametrize("kind", UNSAFE_ROOTS)
def test_commands_refuse_an_unsafe_cache_folder_in_one_line(kernel, kind):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(
        ("a", "ran_a = True", []), ("b", "ran_b = True", ["a"])))
    kernel.ok("%qelplyx_execute_components -i a")
    kernel.ok("ran_b = False")
    before = state(kernel)
    with broken_root(kind) as (refused, reason):
        for command in ["%qelplyx_execute_components -i b", "%qelplyx_clear_cache -i a",
                        "%qelplyx_use_diskcache -i a", "%qelplyx_clear_all_cache",
                        "%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("b", "", []))]:
            outcome = kernel.run(command)
            assert outcome["error"] == (f"UsageError: The cache folder '{refused}' cannot be used: "
                                        f"{reason}. Remove it (it is made again, private to you), or "
                                        "point QEL_PLYX_TEMP_DIR at a folder of your own."), command
            # nothing ran and nothing changed
            assert kernel.ok("print(ran_b)").strip() == "False"
            assert state(kernel) == before


def component(**fields):
    """A DAG cell of component a, with `fields` in place of its own."""
    return json.dumps({"components": [{"id": "a", "name": "A", "code": "", "parent_ids": [],
                                       **fields}]})


@pytest.mark.parametrize(
    "bad_dag, error",
    [
        (dag(("a", "", ["missing"])), "DAG refused: Component 'a' has unknown parent 'missing'."),
        (dag(("a", "", ["b"]), ("b", "", ["a"])), "DAG refused: The DAG has a cycle through"),
        (dag(("a", "", []), ("a", "", [])), "DAG refused: Component 'a' appears twice."),
        ("not json", "The cell of %%qelplyx_update_dag is not JSON (Expecting value"),
        ('{"components": [{"name": "no id"}]}', 'Every component needs a text "id"'),
        # text that is no Unicode text, wherever the cell holds it
        *[(component(**fields), "The cell of %%qelplyx_update_dag holds text that is no Unicode "
           f"text at ['components'][0]{where}: '\\ud800' at position {at} is a lone surrogate.")
          for fields, where, at in [
              (dict(id="\ud800"), "['id']", 0), (dict(name="A\ud800"), "['name']", 1),
              (dict(code="x = '\ud800'"), "['code']", 5),
              (dict(parent_ids=["\ud800"]), "['parent_ids'][0]", 0),
              (dict(metadata={"headerColor": "\ud800"}), "['metadata']['headerColor']", 0),
              (dict(metadata={"\ud800": 1}), "['metadata'] (a name)", 0)]],
        # ids whose cache folder "component-<id>" cannot exist
        (component(id="x" * 246), "Component id 'xxxxxxxxxxxxxxxxxxxx'... is 246 bytes long "
         "(UTF-8); its cache folder's name allows ids of at most 245 bytes."),
        (component(id="\u00e9" * 123), "Component id '\u00e9\u00e9"),  # 246 bytes in UTF-8
        (component(id="a/b"), "Component id 'a/b' cannot name a cache folder: it holds '/'."),
        (component(id="a\u0000"), "Component id 'a\\x00' cannot name a cache folder: it holds "
         "'\\x00'."),
        # each field of its own kind, named with its component
        *[(component(**{field: value}), f"Component 'a': \"{field}\" must be {form}, not {kind}.")
          for field, value, form, kind in [
              ("parent_ids", "ab", "a list of component ids", "text"),
              ("parent_ids", {"b": 1}, "a list of component ids", "an object"),
              ("parent_ids", None, "a list of component ids", "null"),
              ("code", 5, "text", "a number"), ("code", None, "text", "null"),
              ("name", [1], "text or null", "a list"),
              ("metadata", [], "an object or null", "a list"),
              ("metadata", 5, "an object or null", "a number")]],
        (component(parent_ids=["b", 1]),
         "Component 'a': \"parent_ids\" must be a list of component ids (texts)."),
        (component(metadata={"componentType": [1], "comments": [{"message": {}}]}),
         "Component 'a': metadata.componentType: str type expected; "
         "metadata.comments.0.message: str type expected."),
        # nested deeper than the pipeline's report and the exports carry
        *[('{"components": ' + "[" * depth + "]" * depth + "}",
           "The cell of %%qelplyx_update_dag nests lists and objects more than 300 deep; "
           "at most 300 levels go on to the server and into exports.")
          for depth in (300, 1000, 10000)],
    ],
)
def test_bad_dag_is_refused_in_one_line_and_changes_nothing(kernel, bad_dag, error):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("keep", "k = 1", [])))
    outcome = kernel.run("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + bad_dag)
    assert outcome["error"].startswith("UsageError: " + error)
    assert "\n" not in outcome["error"]
    assert list(state(kernel)) == ["keep"]
    assert_kernel_still_works(kernel)


def test_the_longest_component_ids_run_and_are_cached(kernel):
    for cid in ("x" * 245, "\u00e9" * 122 + "x"):  # 245 bytes in UTF-8
        kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag((cid, "v = 1\nv", [])))
        assert kernel.run(f"%qelplyx_execute_components -i {cid}")["result"] == "1"
        assert state(kernel) == {cid: ["successful", "cached", True]}


@pytest.mark.parametrize(
    "code, error",
    [
        ("%qelplyx_execute_components -i keep,nope",
         "UsageError: No component 'nope' in the DAG (components: keep)."),
        ("%%qelplyx_execute_component -i nope\nk = 2", "UsageError: No component 'nope'"),
        ("%qelplyx_clear_cache -i nope", "UsageError: No component 'nope'"),
        ("%qelplyx_use_diskcache -i nope -u", "UsageError: No component 'nope'"),
        ("%qelplyx_get_target_exp_in_last_exp -i nope", "UsageError: No component 'nope'"),
        ("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED -h 'Authorization token'\n"
         '{"components": []}', "UsageError: -h and -c take name=value items joined by ';'"),
        ("%%qelplyx_set_parameters -n\n{not json",
         "UsageError: The cell of %%qelplyx_set_parameters is not JSON"),
        ('%%qelplyx_set_parameters -n\n{"name": "a"}',
         "UsageError: Parameters must be a JSON list of objects"),
        ('%%qelplyx_set_parameters -n\n[{"value": 1}]',
         "UsageError: Parameters must have the form"),
        ("%qelplyx_logging_level loud", "UsageError: Unknown logging level 'loud'"),
        ("%qelplyx_logging_filename /no/such/folder/x.log",
         "UsageError: Cannot write the log file"),
        ("%qelplyx_reference_dag 1bad", "UsageError: '1bad' is not a valid variable name."),
        *[(line, f"UsageError: The line of {line.split()[0]} cannot be split into options: No "
                 "closing quotation (a quote opened in the line must be closed).")
          for line in ("%qelplyx_execute_components -i 'keep", "%qelplyx_cache_dir -s 'x",
                       '%qelplyx_logging_filename "x.log', "%qelplyx_set_config 'a b",
                       "%%qelplyx_update_dag -h 'A=b\n{}")],
        ("x = '\\ud800'\n%qelplyx_clear_cache -i {x}",
         "UsageError: The line of %qelplyx_clear_cache holds text that is no Unicode text: "
         "'\\ud800' at position 3 is a lone surrogate."),
        ("%qelplyx_logging_level \u00b2", "UsageError: Unknown logging level '\u00b2': use DEBUG"),
        ("%qelplyx_logging_level 1" + "0" * 5000, "UsageError: Unknown logging level '10000"),
        ("%qelplyx_logging_filename /tmp/a\0b", "UsageError: Cannot write the log file "
         "'/tmp/a\\x00b': a path cannot hold a NUL character."),
    ],
)
def test_user_mistakes_are_one_line(kernel, code, error):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("keep", "k = 1", [])))
    outcome = kernel.run(code)
    assert outcome["error"].startswith(error)
    assert "\n" not in outcome["error"]
    assert list(state(kernel)) == ["keep"]
    assert_kernel_still_works(kernel)


@pytest.mark.parametrize("base_url", ["127.0.0.1:8888", "localhost", "file:///tmp",
                                      "ftp://127.0.0.1/", '""', "http://", "http://:8888/",
                                      "http://127.0.0.1:99999/", "http://[::1"])
@pytest.mark.parametrize("command", ["%%qelplyx_update_dag", "%%qelplyx_set_parameters",
                                     "%%qelplyx_set_parameters -n"])
def test_base_url_that_names_no_server_is_refused_before_anything_changes(kernel, command,
                                                                          base_url):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("keep", "k = 1", [])))
    kernel.ok('%%qelplyx_set_parameters -n\n[{"name": "held", "type": "int", "value": 1}]')
    cell = dag(("other", "", [])) if "dag" in command else '[{"name": "held", "value": 2}]'
    outcome = kernel.run(f"{command} -b {base_url}\n{cell}")
    shown = "" if base_url == '""' else base_url
    assert outcome["error"] == ("UsageError: -b must be an http(s) URL of the Jupyter server, e.g. "
                                f"-b http://127.0.0.1:8888/ (got {shown!r}).")
    assert list(state(kernel)) == ["keep"]
    assert kernel.ok("print(held)") == "1\n"


def test_bad_header_of_parameters_changes_nothing(kernel):
    kernel.ok('%%qelplyx_set_parameters -n\n[{"name": "held", "type": "int", "value": 1}]')
    outcome = kernel.run("%%qelplyx_set_parameters -b http://127.0.0.1:$CLOSED -h 'no pair'\n"
                         '[{"name": "held", "value": 2}]')
    assert outcome["error"].startswith("UsageError: -h and -c take name=value items")
    assert kernel.ok("print(held)") == "1\n"


def test_base_urls_of_a_server_are_taken(kernel):
    for base_url in ("http://127.0.0.1:$CLOSED", "HTTPS://127.0.0.1:$CLOSED/base/path/",
                     "http://[::1]:$CLOSED/", "http://localhost:$CLOSED/?x=1"):
        kernel.ok(f"%%qelplyx_update_dag -b {base_url}\n" + dag(("keep", "k = 1", [])))
        kernel.ok(f'%%qelplyx_set_parameters -b {base_url}\n[{{"name": "held", "value": 1}}]')


def test_last_expression_of_code_that_does_not_parse_is_a_usage_error(kernel):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(
        ("timed", "%time 1", []), ("nul", "x = 1\0", [])))
    for cid in ("timed", "nul"):
        outcome = kernel.run(f"%qelplyx_get_target_exp_in_last_exp -i {cid}")
        assert outcome["error"].startswith(
            f"UsageError: The code of component {cid!r} is no Python that parses, so it has no "
            "last expression: ")
        assert "\n" not in outcome["error"]
    assert_kernel_still_works(kernel)


def test_logs_go_only_to_regular_files(kernel, tmp_path):
    log = tmp_path / "kept.log"
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)  # no one reads it: opening it to write would wait for ever
    kernel.ok(f"%qelplyx_logging_filename {log}")
    for path in (pipe, tmp_path, "/dev/null"):
        outcome = kernel.run(f"%qelplyx_logging_filename {path}", timeout=60)
        assert outcome["error"].startswith("UsageError: Cannot write the log file"), path
        assert "\n" not in outcome["error"]
    assert kernel.run(f"%qelplyx_logging_filename {pipe}")["error"] == (
        f"UsageError: Cannot write the log file {str(pipe)!r}: it is no regular file, and logs "
        "go only to regular files.")
    # the earlier file still takes the records
    kernel.ok("import logging\nlogging.getLogger('probe').warning('still here')")
    assert "still here" in log.read_text()
    assert_kernel_still_works(kernel)


TAKEN_NAMES = [
    *[(name, "is a Python keyword") for name in ("class", "None", "True")],
    ("\uff58", "is read by Python as 'x'"),  # fullwidth x
    ("\u210cx", "is read by Python as 'Hx'"),
    *[(name, "is kept by IPython for itself")
      for name in ("get_ipython", "In", "Out", "_", "__", "___", "_i", "_ii", "_iii", "_ih",
                   "_oh", "_dh", "_i3", "_12", "exit", "quit")],
    *[(name, "is one of Python's double-underscore names")
      for name in ("__builtins__", "__name__", "__import__")],
]


@pytest.mark.parametrize("name, reason", TAKEN_NAMES)
def test_names_the_kernel_needs_are_refused(kernel, name, reason):
    kernel.ok("%%qelplyx_set_parameters -n\n"
              '[{"name": "held", "type": "int", "value": 1}]')
    outcome = kernel.run(f"%qelplyx_reference_dag {name}")
    assert outcome["error"] == f"UsageError: The name {name!r} {reason}; " + (
        "write it that way or choose another name." if "read by" in reason
        else "choose another name.")
    cell = json.dumps([{"name": "held", "type": "int", "value": 2}, {"name": name, "value": 3}])
    outcome = kernel.run(f"%%qelplyx_set_parameters -n\n{cell}")
    assert outcome["error"].startswith(f"UsageError: Parameter name {name!r} {reason}; ")
    # nothing of the refused cell was bound, and the shell's own names work
    assert kernel.ok("print(held, [p.value for p in m.plyx_pipeline.parameters])") == "1 [1]\n"
    assert_kernel_still_works(kernel)


def test_parameter_names_that_are_no_identifiers_stay_parameters(kernel):
    kernel.ok("%%qelplyx_set_parameters -n\n"
              '[{"name": "not a name", "value": 1}, {"name": "_private", "value": 2}]')
    assert kernel.ok("print(globals()['not a name'], _private)") == "1 2\n"


@pytest.mark.parametrize(
    "bad, error",
    [
        ('{"name": "p", "type": null}', "Parameter 'p': \"type\" must be text that names the type "
         'of its value, e.g. "int", "float" or "str", not null.'),
        ('{"name": "p", "type": ["int"]}', "Parameter 'p': \"type\" must be text"),
        ('{"name": "p", "metadata": []}',
         "Parameter 'p': \"metadata\" must be an object or null, not a list."),
        ('{"name": 5}', 'Parameters must have the form [{"name": ..., "type": ..., "value": ...}, '
         '...]: every parameter needs a text "name": {\'name\': 5}'),
        ('{"name": "p", "value": ["\\ud800"]}', "The cell of %%qelplyx_set_parameters holds text "
         "that is no Unicode text at [1]['value'][0]: '\\ud800' at position 0 is a lone "
         "surrogate."),
        ('{"name": "p", "type": "int\\udfff"}', "The cell of %%qelplyx_set_parameters holds text "
         "that is no Unicode text at [1]['type']: '\\udfff' at position 3"),
        ('{"name": "p", "metadata": {"\\ud800": 1}}',
         "The cell of %%qelplyx_set_parameters holds text that is no Unicode text at "
         "[1]['metadata'] (a name)"),
        # the list, the object and 299 levels of value: one more than is carried
        *[('{"name": "p", "value": ' + "[" * depth + "]" * depth + "}",
           "The cell of %%qelplyx_set_parameters nests lists and objects more than 300 deep; "
           "at most 300 levels go on to the server and into exports.")
          for depth in (299, 600, 10000)],
        ("[" * 1000 + "]" * 1000, "The cell of %%qelplyx_set_parameters nests lists and objects"),
    ],
)
def test_parameter_mistakes_are_one_line_and_change_nothing(kernel, bad, error):
    kernel.ok("%%qelplyx_set_parameters -n\n"
              '[{"name": "held", "type": "int", "value": 1}]')
    outcome = kernel.run("%%qelplyx_set_parameters -n\n"
                         f'[{{"name": "held", "type": "int", "value": 2}}, {bad}]')
    assert outcome["error"].startswith("UsageError: " + error)
    assert "\n" not in outcome["error"]
    assert kernel.ok("print(held, [p.value for p in m.plyx_pipeline.parameters])") == "1 [1]\n"
    assert_kernel_still_works(kernel)


def test_errors_of_component_code_show_the_users_frames(standalone_kernel):
    """The traceback starts at the component's own frame, with its lines, and
    shows none of the shell's, the commands' or the pipeline's frames."""
    client = standalone_kernel.client
    standalone_kernel.ok(
        "%load_ext qel_plyx\n"
        "import socket\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); CLOSED = s.getsockname()[1]; s.close()\n")
    standalone_kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + json.dumps(
        {"components": [
            {"id": "c", "name": "Clean", "parent_ids": [],
             "code": "def scale(v):\n    return v / 0\nrows = 3\ntotal = scale(rows)"},
            {"id": "s", "name": "Broken", "parent_ids": [], "code": "x = = 1"}]}))
    for run in ("%qelplyx_execute_components -i c", "%%qelplyx_execute_component -i c\n"
                "def scale(v):\n    return v / 0\nrows = 3\ntotal = scale(rows)"):
        shown = []
        reply = client.execute_interactive(
            run, output_hook=lambda msg: shown.append(msg) if msg["msg_type"] == "error" else None,
            timeout=30)
        assert reply["content"]["ename"] == "ZeroDivisionError"  # the type is the user's
        [error] = shown
        text = re.sub(r"\x1b\[[0-9;]*m", "", "\n".join(error["content"]["traceback"]))
        assert "File <component Clean>:4" in text and "----> 4 total = scale(rows)" in text
        assert "in scale(v)" in text and "----> 2     return v / 0" in text
        for internal in ("pipeline.py", "commands.py", "interactiveshell.py", "Cell In"):
            assert internal not in text
    # code that does not compile: where and what, in one usage error
    outcome = standalone_kernel.run("%qelplyx_execute_components -i s")
    assert outcome["error"].startswith('UsageError:   File "<component Broken>", line 1')
    assert outcome["error"].endswith("SyntaxError: invalid syntax")


def test_commands_without_a_platform_say_so(kernel):
    for line in ("%qelplyx_remote_ping -d b -m c", "%qelplyx_remote_load_config",
                 "%%qelplyx_optimize_parameters -i c -n 1 -o TPESearch -m 0\n{}"):
        outcome = kernel.run(line)
        assert outcome["error"].startswith("NotImplementedError")
        assert "not supported" in outcome["error"]


def test_namespace_commands(kernel):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("t", "x = 2\nx * 21", [])))
    kernel.ok("%qelplyx_reference_dag my_dag")
    kernel.ok("%%qelplyx_set_parameters -n\n"
              '[{"name": "alpha", "type": "float", "value": 0.5}]')
    kernel.ok("%qelplyx_set_config color blue")
    out = kernel.ok("print(json.dumps([my_dag is m.plyx_pipeline, alpha,"
                    " m.plyx_pipeline.config]))")
    assert json.loads(out) == [True, 0.5, {"color": "blue"}]
    assert kernel.run("%qelplyx_get_target_exp_in_last_exp -i t")["result"] == "'x * 21'"


def test_cache_and_logging_commands(kernel, tmp_path):
    kernel.ok("%%qelplyx_update_dag -b http://127.0.0.1:$CLOSED\n" + dag(("u", "u = 1", [])))
    kernel.ok("%qelplyx_execute_components -i u")
    assert state(kernel) == {"u": ["successful", "cached", True]}
    kernel.ok("%qelplyx_use_diskcache -i u")  # off: the folder goes, the result stays
    assert state(kernel) == {"u": ["successful", "uncached", False]}
    kernel.ok("%qelplyx_execute_components -i u")
    assert state(kernel) == {"u": ["successful", "uncached", False]}
    kernel.ok("%qelplyx_use_diskcache -i u -u\n%qelplyx_execute_components -i u")
    assert state(kernel) == {"u": ["successful", "cached", True]}
    kernel.ok("%qelplyx_clear_all_cache")
    assert state(kernel) == {"u": ["invalid", "uncached", False]}

    first, second = tmp_path / "first.log", tmp_path / "second.log"
    out = kernel.ok(
        "import logging\n"
        "%qelplyx_logging_level debug\n"
        f"%qelplyx_logging_filename {first}\n"
        f"%qelplyx_logging_filename {second}\n"
        "logging.getLogger('probe').debug('hello')\n"
        "print(logging.getLogger().level)\n"
        "%qelplyx_logging_level WARNING")
    assert out.strip() == "10"
    assert "hello" in second.read_text()
    assert "hello" not in first.read_text()  # the earlier file handler was replaced
