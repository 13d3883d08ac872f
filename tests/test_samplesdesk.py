import json


async def test_example_route_answers_its_fixed_text(jp_fetch):
    for _ in range(2):
        response = await jp_fetch("qel-canvas", "get_example")
        assert response.code == 200
        assert response.body == b"{\"data\": \"This is '/qel-canvas/get_example' endpoint!\"}"
        assert json.loads(response.body) == {"data": "This is '/qel-canvas/get_example' endpoint!"}


async def test_example_route_refuses_anonymous_requests(anon_fetch):
    response = await anon_fetch("qel-canvas", "get_example")
    assert response.code == 403
    assert b"This is" not in response.body
