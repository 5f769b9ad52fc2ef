"""The BIOS on the simulated card: requests, completions as the system under
test receives them, and every failure that raises."""
import pytest

from kelcard import Bios, BiosError, BiosStatus, Card, CompletionStatus, KelCardError
from kelcard.simulation import IMAGE_FILE

SCRIPT = """\
04000001 0000010f 01000000
44000001 00000203 01000004 06000000
04000001 00000304 01000100
"""


def run_script(kel_sim, tmp_path, text, **settings):
    script = tmp_path / "requests.txt"
    script.write_text(text)
    kel_sim.configure(sut="script:%s" % script, **settings)


def test_the_system_under_test_receives_the_completions_built(kel_sim, tmp_path):
    run_script(kel_sim, tmp_path, SCRIPT)
    with Bios(1000) as bios:
        assert bios.link_speed == 3 and bios.configured_speed == 3
        first = bios.read_request(100)
        assert (first.type, first.tag, first.register, first.byte_enables) == ("CfgRd0", 1, 0, 0xF)
        bios.complete(first, data=0x10C98086)
        second = bios.read_request(100)
        assert (second.type, second.register, second.byte_enables, second.data) == ("CfgWr0", 4, 3, 6)
        bios.complete(second)
        third = bios.read_request(100)
        assert third.register == 0x100
        bios.complete(third, CompletionStatus.UNSUPPORTED_REQUEST)
        assert bios.read_request(100) is None
        assert bios.trained_link() == (3, 1)
    assert kel_sim.report().text.splitlines() == [
        "04000001 0000010f 01000000 00000000 -> 4a000001 01000004 00000100 8680c910",
        "44000001 00000203 01000004 06000000 -> 0a000000 01000004 00000200",
        "04000001 00000304 01000100 00000000 -> 0a000000 01002004 00000300",
    ]


def test_no_request_within_the_time_out_is_none(kel_sim):
    kel_sim.configure(sut="none")
    with Bios(1000) as bios:
        assert bios.read_request(0) is None
        assert bios.read_request(500) is None


def test_the_fixture_brings_the_bios_up(kel_bios, kel_sim):
    request = kel_bios.read_request(100)
    assert (request.type, request.register) == ("CfgRd0", 0)
    kel_bios.complete(request, CompletionStatus.UNSUPPORTED_REQUEST)


def raises_status(status, call, *arguments, **keywords):
    with pytest.raises(BiosError) as caught:
        call(*arguments, **keywords)
    assert caught.value.status == status
    assert caught.value.name == "PCIEKEL_STATUS_" + BiosStatus(status).name
    assert "0x%08X" % status in str(caught.value)
    return caught.value


def test_no_card_fails_the_bring_up(kel_sim):
    kel_sim.configure(present=False)
    error = raises_status(BiosStatus.HW_INIT_FAILED, Bios(400).__enter__)
    assert error.operation == "PCIEKELInitHardwareDriver"


def test_no_image_fails_the_bring_up(kel_sim, tmp_path, monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.chdir(empty)
    raises_status(BiosStatus.HW_INIT_FAILED, Bios(400).open)


def test_no_link_fails_the_bring_up(kel_sim):
    kel_sim.configure(sut_powered=False)
    raises_status(BiosStatus.HW_INIT_FAILED, Bios(400).open)


@pytest.mark.parametrize("fault", [
    lambda sim: (sim.folder / IMAGE_FILE).unlink(),
    lambda sim: sim.configure(sut_powered=False),
], ids=["no image", "no link"])
def test_a_failed_bring_up_leaves_the_card_free(kel_sim, fault):
    # Both fail after the connection is open; the card takes one at a time.
    fault(kel_sim)
    with pytest.raises(BiosError):
        with Bios(400):
            pass
    with Card() as card:
        card.write_register(4, 9)
        assert card.read_register(4) == 9


def test_one_bios_at_a_time(kel_sim):
    with Bios(1000) as outer:
        with pytest.raises(KelCardError, match="one connection to the card at a time"):
            with Bios(1000):
                pass
        outer.complete(outer.read_request(100), CompletionStatus.UNSUPPORTED_REQUEST)
        assert outer.read_request(100) is None
    outer.close()                               # closing again does nothing
    assert kel_sim.report().wrong_completions == 1


def test_a_dropped_bios_lets_a_card_have_the_card(kel_sim):
    Bios(1000).open()
    with Card() as card:
        card.read_register(4)


def test_a_completion_never_sent_times_out(kel_sim):
    kel_sim.configure(completion_never_sent=True)
    with Bios(1000) as bios:
        request = bios.read_request(100)
        raises_status(BiosStatus.TIMEOUT, bios.complete, request, data=0, timeout_ms=5)


def next_with_same_tag(bios):
    """The script's second request: the first stays unanswered until the
    system under test gives up on it (each poll takes card time)."""
    for _ in range(10000):
        request = bios.read_request(100)
        if request.register == 4:
            return request
    raise AssertionError("the second request never came")


def test_a_tag_reused_before_its_completion_fails_the_close(kel_sim, tmp_path):
    run_script(kel_sim, tmp_path, "04000001 00000a0f 01000000\n04000001 00000a0f 01000004\n")
    bios = Bios(1000)
    bios.open()
    bios.complete(next_with_same_tag(bios), data=0)
    error = raises_status(BiosStatus.TIMEOUT, bios.close)
    assert error.operation == "PCIEKELCloseHardwareDriver"
    bios.close()                                # closed all the same: nothing more to do


def test_the_close_error_does_not_hide_the_blocks_own(kel_sim, tmp_path):
    run_script(kel_sim, tmp_path, "04000001 00000a0f 01000000\n04000001 00000a0f 01000004\n")
    with pytest.raises(KeyError):
        with Bios(1000) as bios:
            bios.complete(next_with_same_tag(bios), data=0)
            raise KeyError("mine")


def test_register_failures_after_the_close(kel_sim):
    with Bios(1000) as bios:
        request = bios.read_request(100)
    raises_status(BiosStatus.REG_READ_FAILED, bios.read_request, 10)
    raises_status(BiosStatus.REG_WRITE_FAILED, bios.complete, request, data=0)
    raises_status(BiosStatus.REG_READ_FAILED, bios.trained_link)


@pytest.mark.parametrize("call", [
    lambda: Bios(-1),
    lambda: Bios(1 << 32),
    lambda: Bios(1.5),
    lambda: Bios(True),
])
def test_bad_time_outs_raise(kel_sim, call):
    with pytest.raises(ValueError):
        call()


def test_bad_arguments_raise_before_the_card_is_asked(kel_sim):
    with Bios(1000) as bios:
        request = bios.read_request(100)
        with pytest.raises(ValueError):
            bios.read_request(-5)
        for words in ([1 << 32, 0, 0], [], request.words[:2]):
            with pytest.raises(ValueError):
                bios.send_words(words)
        with pytest.raises(ValueError):
            bios.read_request(True)
        with pytest.raises(ValueError):
            bios.complete(request, data=0x10C98086, timeout_ms=False)
        with pytest.raises(ValueError):
            bios.complete(request)              # a read needs data
        bios.complete(request, data=0x10C98086)
