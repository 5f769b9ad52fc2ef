"""The ``kel_replay`` fixture as a user meets it: a record of kel-endpoint
replayed against the user's own responder, matching, and not."""

pytest_plugins = ["pytester"]

# An identification read (vendor 8086, device 10c9) and a Command write, as
# kel-endpoint records them.
RECORD = """# kel-endpoint exchanges, format 1
# microseconds since the first request, request words -> completion words (hex)
0 04000001 0000000f 01000000 00000000 -> 4a000001 01000004 00000000 8680c910
1000 44000001 00000103 01000004 07000000 -> 0a000000 01000004 00000100
"""

USER_TESTS = '''
from kelcard import CompletionStatus

def responder(ids):
    def serve(bios):
        while (request := bios.read_request(100)) is not None:
            if request.is_read:
                bios.complete(request, data=ids)
            else:
                bios.complete(request)
    return serve

def test_the_same_function_matches(kel_replay):
    result = kel_replay("platform.rec", responder(0x10C98086))
    assert (result.replayed, result.differing, result.matches) == (2, 0, True), result.text

def test_another_function_differs(kel_replay):
    result = kel_replay("platform.rec", responder(0x10D38086))
    assert (result.replayed, result.differing, result.matches) == (2, 1, False)
    assert result.text.splitlines()[1:] == [
        "line 3: request 04000001 0000000f 01000000 00000000",
        "  expected 4a000001 01000004 00000000 8680c910",
        "  got      4a000001 01000004 00000000 8680d310",
    ]

def test_a_bad_record_stops_the_replay(kel_replay, tmp_path):
    bad = tmp_path / "bad.rec"
    bad.write_text("# kel-endpoint exchanges, format 1\\n0 04000001 zz 01000000 ->\\n")
    result = kel_replay(bad, responder(0))
    assert result.stopped and not result.matches
    assert "line 2: request word 'zz' is not 1 to 8 hex digits" in result.text
'''


def test_a_record_replays_against_the_users_responder(pytester):
    pytester.path.joinpath("platform.rec").write_text(RECORD)
    pytester.makepyfile(USER_TESTS)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=3)
