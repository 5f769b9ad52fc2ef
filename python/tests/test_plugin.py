"""The pytest plugin as a user meets it: found through its entry point, and
giving a fresh simulated card to each of a user's tests."""
from importlib.metadata import entry_points

pytest_plugins = ["pytester"]

USER_TESTS = '''
from kelcard import CompletionStatus

def answer_all(bios):
    count = 0
    while (request := bios.read_request(100)) is not None:
        bios.complete(request, CompletionStatus.UNSUPPORTED_REQUEST)
        count += 1
    return count

def test_first(kel_bios, kel_sim):
    assert answer_all(kel_bios) == 1
    # Refused at offset 0, the function is not there: all ones.
    report = kel_sim.report()
    assert report.space == bytes([0xFF]) * 256 and report.wrong_completions == 1

def test_second_sees_a_new_system_under_test(kel_bios):
    assert answer_all(kel_bios) == 1

def test_settings(kel_sim, kel_card):
    kel_sim.configure(id_codes="00000001")
    assert kel_card.id_codes() == [1]
'''


def test_the_entry_point_names_the_plugin():
    found = [e for e in entry_points().select(group="pytest11") if e.name == "kelcard"]
    assert [e.value for e in found] == ["kelcard.pytest_plugin"]


def test_a_users_tests_run_on_the_simulated_card(pytester):
    pytester.makepyfile(USER_TESTS)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=3)


ISOLATED_AND_RELEASED = '''
import kelcard

held = []

def test_changes_its_folder(kel_sim):
    (kel_sim.folder / "kelbios.ini").write_text("linkspeed = 1\\n")
    (kel_sim.folder / "gen3_ex_kel.rbf").unlink()

def test_gets_a_folder_of_its_own(kel_bios):
    assert kel_bios.configured_speed == 3

def test_leaves_a_bios_open(kel_sim):
    held.append(kelcard.Bios(1000))
    held[-1].open()

def test_gets_the_card_after_a_bios(kel_card):
    kel_card.read_register(0)

def test_leaves_a_card_open(kel_sim):
    held.append(kelcard.Card())

def test_gets_the_card_after_a_card(kel_bios):
    pass

def test_the_log_is_where_the_library_opened_it(kel_sim):
    with kelcard.Bios(1000):
        pass
    assert "PCIEKELCloseHardwareDriver" in kel_sim.log_path.read_text()
'''


def test_each_test_has_its_own_folder_and_a_card_no_earlier_test_holds(pytester):
    pytester.makepyfile(ISOLATED_AND_RELEASED)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=7)


LOADED_BEFORE = '''
import kelcard

def test_loads_the_library_on_real_cards():
    kelcard.library_version()

def test_then_wants_the_simulated_card(kel_sim):
    pass
'''


def test_the_fixtures_refuse_a_library_loaded_for_real_cards(pytester, monkeypatch):
    monkeypatch.delenv("QUORUSB_BACKEND", raising=False)
    monkeypatch.delenv("QUORUSB_CLOCK", raising=False)
    pytester.makepyfile(LOADED_BEFORE)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*the card library was loaded in this process with QUORUSB_BACKEND=None and "
                                 "QUORUSB_CLOCK=None, before the kelcard fixtures*"])
