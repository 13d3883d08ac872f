"""How long the tests wait for what must happen: an answer, a message, a
condition, a server or kernel to start.

A wait only lasts this long when the test is already failing, so the
figures are set for a machine loaded at several times its cores (where one
request can take tens of seconds), not for an idle one. What a test checks
never depends on them; a test that bounds a latency states its own bound."""

# An HTTP request's whole exchange, a channel message, a condition polled for.
ANSWER_SECONDS = 180
# A server or a kernel, from its start until it answers.
START_SECONDS = 240
