"""The server's qel_plyx settings: the bounds their numbers share, and the
check of every setting given when the server extension loads.

A route reads its settings when a request comes; a wrong one found only
then would fail that request with the server's bare 500, and a wrong worker
budget would keep the extension from loading while the server runs on
without it. So every setting given for a qel_plyx settings class is checked
before any route exists, and each wrong one is said in one line: the
setting, the value given and what it takes. The classes are found, not
listed: every module of the package whose source declares a configurable
trait is imported, and every settings class of the package that is then
known is checked, so a setting added later is checked with no more code.
A section named like a settings class that does not exist is refused too
(the server would take it silently), and so is an environment variable
that stands in for a setting (its trait's `env` tag) with a value the
setting would not take."""

import ast
import math
import os
import re
from urllib.parse import urlsplit

from traitlets import Bool, Enum, Float, Integer, TraitError, Unicode
from traitlets.config import Config, Configurable
from traitlets.config.loader import DeferredConfig, LazyConfigValue

PACKAGE = "qel_plyx"

# Bounds that the server's own use of a number needs: a byte count is added
# to and compared as a 64-bit integer, and a time limit becomes a timer,
# which takes no more than threading.TIMEOUT_MAX (about 292 years).
MAX_BYTES = 10**18
MAX_SECONDS = 10**9


# The environment variable that moves the cache root of the kernels and of
# the server's cache routes.
CACHE_ROOT_VARIABLE = "QEL_PLYX_TEMP_DIR"


def settle_cache_root() -> None:
    """Makes a relative cache root absolute, against the folder the server
    was started in, before anything reads it. Kernels run in their
    notebook's folder and inherit the server's environment: with the
    relative path they would keep their caches where the server never
    looks."""
    value = os.environ.get(CACHE_ROOT_VARIABLE)
    if value and not os.path.isabs(value):
        os.environ[CACHE_ROOT_VARIABLE] = os.path.abspath(value)


def is_https_url(value: str) -> bool:
    """Whether `value` is an https:// URL with a host (and, if it names
    one, a valid port), written without blanks or control characters."""
    if any(ch.isspace() or ord(ch) < 32 or ord(ch) == 127 for ch in value):
        return False
    try:
        parts = urlsplit(value)
        parts.port  # raises for a port that is no number or out of range
    except ValueError:
        return False
    return parts.scheme.lower() == "https" and bool(parts.hostname)


class HttpsUrl(Unicode):
    """A text setting that must be an https:// URL: what is sent there, and
    what comes back (a package that is then installed), must never cross
    the network in clear or from a service whose certificate was not
    checked."""

    takes = "an https:// URL"
    info_text = takes

    def validate(self, obj, value):
        value = super().validate(obj, value)
        if not is_https_url(value):
            self.error(obj, value)
        return value


class SettingsError(ValueError):
    """Settings given for qel_plyx that it cannot use; one line each."""

    def __init__(self, lines):
        super().__init__("\n".join(lines))
        self.lines = list(lines)


# Any text that could be the keyword config=True, however it is spaced:
# only a source that holds one is parsed, so the server's start reads the
# package's files but parses only the few that declare settings.
_MAY_DECLARE = re.compile(rb"\bconfig\s*=\s*True\b")


def _declares_settings(path: str) -> bool:
    """Whether the Python source at `path` declares a trait with config=True
    (as a keyword of the trait or of its tag)."""
    try:
        with open(path, "rb") as source:
            text = source.read()
        if not _MAY_DECLARE.search(text):
            return False
        tree = ast.parse(text, path)
    except (OSError, SyntaxError, ValueError):
        return False
    return any(isinstance(node, ast.keyword) and node.arg == "config"
               and isinstance(node.value, ast.Constant) and node.value.value is True
               for node in ast.walk(tree))


def _settings_modules() -> list:
    """The names of the package's modules that declare settings."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    names = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for file in sorted(files):
            if file.endswith(".py") and _declares_settings(os.path.join(folder, file)):
                parts = os.path.relpath(os.path.join(folder, file[:-3]), root).split(os.sep)
                if parts[-1] == "__init__":
                    parts.pop()
                names.append(".".join([PACKAGE, *parts]))
    return names


def settings_classes() -> list:
    """Every settings class of the package: its configurable classes that
    have settings, by name."""
    import importlib

    for name in _settings_modules():
        importlib.import_module(name)
    found, seen, todo = {}, set(), [Configurable]
    while todo:
        cls = todo.pop()
        for sub in cls.__subclasses__():
            if sub in seen:
                continue
            seen.add(sub)
            todo.append(sub)
            module = sub.__module__ or ""
            if (module == PACKAGE or module.startswith(PACKAGE + ".")) and sub.class_traits(config=True):
                found[sub.__name__] = sub
    return [found[name] for name in sorted(found)]


def _number(value) -> str:
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def allowed(trait) -> str:
    """What a setting takes, in words."""
    if getattr(trait, "takes", None):
        text = trait.takes
    elif isinstance(trait, Bool):
        text = "true or false"
    elif isinstance(trait, Enum):
        text = "one of " + ", ".join(repr(v) for v in trait.values)
    elif isinstance(trait, Integer):
        text = "an integer"
    elif isinstance(trait, Float):
        # NaN and the infinities are refused (see check); bounds on both
        # sides say so already
        text = "a number" if None not in (trait.min, trait.max) else "a finite number"
    elif isinstance(trait, Unicode):
        text = "a text"
    else:
        text = trait.info()
    low, high = getattr(trait, "min", None), getattr(trait, "max", None)
    if low is not None and high is not None:
        text += f" from {_number(low)} to {_number(high)}"
    elif low is not None:
        text += f" of at least {_number(low)}"
    elif high is not None:
        text += f" of at most {_number(high)}"
    if trait.allow_none:
        text += ", or None"
    return text


def _given(value) -> str:
    """A value as it was given: the text of the command line as typed, a
    value of a configuration file as Python writes it."""
    return str(value) if isinstance(value, DeferredConfig) else repr(value)


def _unknown_classes(config, classes) -> list:
    """A line for each section of `config` named like a qel_plyx settings
    class that does not exist: the server would take it silently and use
    the defaults."""
    known = [cls.__name__ for cls in classes]
    lines = []
    for section in sorted(config):
        if (section.lower().startswith("qelplyx") and section not in known
                and isinstance(config[section], Config) and len(config[section])):
            lines.append(f"qel_plyx cannot start: there is no settings class {section} "
                         f"(the settings classes: {', '.join(known)}).")
    return lines


def _read(probe, key, trait, value):
    """Sets the setting `key` of `probe` as the server would take `value`;
    raises what refuses it."""
    if isinstance(value, DeferredConfig):
        value = value.get_value(trait)
    elif isinstance(value, LazyConfigValue):
        value = value.get_value(getattr(probe, key))
    setattr(probe, key, value)
    # A number setting is a time or a size: NaN passes its bounds (it
    # compares false with them) and, as infinity does, fails where it is
    # used, as a timer's time for instance.
    taken = getattr(probe, key)
    if isinstance(taken, float) and not math.isfinite(taken):
        raise ValueError("not a finite number")


REFUSED = (TraitError, ValueError, TypeError)


def check(config) -> None:
    """Raises SettingsError naming every setting of `config` (the server's
    configuration: its files and command line) that a qel_plyx settings
    class does not know or cannot take, every settings class that it names
    and qel_plyx does not have, and every environment variable that stands
    in for a setting that is not given and holds a value it cannot take."""
    classes = settings_classes()
    lines = _unknown_classes(config, classes)
    for cls in classes:
        name = cls.__name__
        section = config[name] if name in config else Config()
        traits = cls.class_traits(config=True)
        probe = cls.__new__(cls)  # traits alone: no constructor runs
        for key in sorted(section):
            if key[:1].isupper():  # a section of its own, for a class below this one
                continue
            value = section[key]
            trait = traits.get(key)
            if trait is None:
                known = ", ".join(sorted(traits)) or "none"
                lines.append(f"qel_plyx cannot start: {name} has no setting {key!r} "
                             f"(its settings: {known}).")
                continue
            try:
                _read(probe, key, trait, value)
            except REFUSED:
                lines.append(f"qel_plyx cannot start: the setting {name}.{key}={_given(value)} is refused; "
                             f"it takes {allowed(trait)}.")
        for key, trait in sorted(traits.items()):
            variable = trait.metadata.get("env")
            given = os.environ.get(variable or "")
            if key in section or not given:
                continue
            try:
                _read(probe, key, trait, given)
            except REFUSED:
                lines.append(f"qel_plyx cannot start: the environment variable {variable}={given} is refused "
                             f"(it stands in for {name}.{key}); it takes {allowed(trait)}.")
    if lines:
        raise SettingsError(lines)
