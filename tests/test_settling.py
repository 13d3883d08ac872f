"""The binding layer's settling of futures: whatever a C++ step throws, the
future it settles ends, with a Python exception that says what went wrong."""

import asyncio
import importlib
import pathlib
import sys

import pytest
import tornado.web
from patience import ANSWER_SECONDS

TEST_MODULES = pathlib.Path(__file__).resolve().parents[1] / "build" / "dev" / "testmodules"


@pytest.fixture(scope="module")
def probe():
    sys.path.insert(0, str(TEST_MODULES))
    try:
        return importlib.import_module("_settleprobe")
    finally:
        sys.path.remove(str(TEST_MODULES))


# How a step ends, and what its future then holds: (exception type, text,
# whether it came from C++ code rather than Python).
ENDINGS = {
    "python": (ValueError, "invalid literal for int() with base 10: 'x'", False),
    "python-raised": (LookupError, "raised by the interpreter", False),
    "builtin": (KeyError, "'cache_archive'", True),
    "std": (RuntimeError, "a C++ error", True),
    "unknown": (RuntimeError, "C++ code threw an error of unknown kind", True),
    "thrown-object": (tornado.web.HTTPError, "HTTP 403: Forbidden", False),
    "thrown-class": (PermissionError, "", False),
    "thrown-value": (RuntimeError, "C++ code threw a Python value that is no exception, of type int", True),
}


def outcome(future):
    if future.cancelled():
        return "cancelled"
    error = future.exception()
    return ("value", future.result()) if error is None else (type(error), str(error))


@pytest.mark.parametrize("how", list(ENDINGS))
async def test_a_failing_step_settles_its_future_with_its_error(probe, how):
    kind, text, native = ENDINGS[how]
    future = asyncio.get_running_loop().create_future()
    probe.settle(future, how)
    assert outcome(future) == (kind, text)
    error, came_from_cpp = probe.caught_native(how)
    assert (type(error), str(error), came_from_cpp) == (kind, text, native)


@pytest.mark.parametrize(
    "how, expected",
    [
        ("value", ("value", "the value")),
        ("cancelled", "cancelled"),
        # A future takes no StopIteration: it comes inside a RuntimeError.
        ("stop", (RuntimeError, "a step ended with StopIteration")),
    ],
)
async def test_a_step_that_ends_otherwise_settles_its_future_as_it_ended(probe, how, expected):
    future = asyncio.get_running_loop().create_future()
    probe.settle(future, how)
    assert outcome(future) == expected


@pytest.mark.parametrize("done", ["value", "error", "cancelled"])
async def test_a_future_already_done_stays_as_it_is(probe, done):
    future = asyncio.get_running_loop().create_future()
    {"value": lambda: future.set_result(1), "error": lambda: future.set_exception(OSError("first")),
     "cancelled": future.cancel}[done]()
    before = outcome(future)
    for how in ["value", "std", "unknown", "cancelled"]:
        probe.settle(future, how)
    assert outcome(future) == before


async def test_a_future_settled_after_an_awaitable_takes_its_outcome_or_the_next_steps(probe):
    loop = asyncio.get_running_loop()

    async def gives(value):
        return value

    async def fails():
        raise OSError("the awaited step failed")

    cases = [
        (gives(5), "pass", ("value", 5)),
        (gives(5), "std", (RuntimeError, "a C++ error")),
        (fails(), "value", (OSError, "the awaited step failed")),
        (None, "pass", ("value", None)),
        (42, "value", (TypeError, "An asyncio.Future, a coroutine or an awaitable is required")),
    ]
    cancelled = loop.create_future()
    cancelled.cancel()
    cases.append((cancelled, "value", "cancelled"))
    for awaitable, how, expected in cases:
        future = loop.create_future()
        probe.settle_after(future, awaitable, how)
        await asyncio.wait_for(asyncio.wait([future]), ANSWER_SECONDS)
        assert outcome(future) == expected, (awaitable, how)


@pytest.mark.parametrize(
    "worker_reply, status, reply",
    [
        # A status that is no number fails in C++: the route's own reply.
        ({"status": "two hundred", "reply": b"{}"}, 500, {"result": None}),
        # A reply that is no record fails in Python: the framework's.
        (None, 500, {"message": "Unhandled error"}),
    ],
)
async def test_a_worker_reply_the_import_route_cannot_read_is_answered_and_the_next_import_served(
    jp_fetch, monkeypatch, worker_reply, status, reply
):
    import json

    from kfp_kit import compiled_text
    from qel_plyx.server.handlers.pipeline_import import _importworkers

    def post():
        return jp_fetch("qel-plyx", "pipeline", "import", "kfp", method="POST", raise_error=False,
                        body=json.dumps({"kfp_yaml": compiled_text("chain")}))

    monkeypatch.setattr(_importworkers.Import, "_run", lambda self: worker_reply)
    response = await post()
    answer = json.loads(response.body)
    assert response.code == status and reply.items() <= answer.items(), answer
    assert answer["message"]
    monkeypatch.undo()
    assert (await post()).code == 200
