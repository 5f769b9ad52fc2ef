"""The card through the flat interface, on the simulated card."""
import gc
import os
import resource
import subprocess
import sys
import textwrap
from contextlib import contextmanager

import pytest

from kelcard import Bios, Card, CardError, CardErrorCode, error_text


def test_registers_single_and_in_runs(kel_card):
    kel_card.write_register(0x100, 0x12345678)
    assert kel_card.read_register(0x100) == 0x12345678
    kel_card.write_registers(0x200, [1, 2, 0xFFFFFFFF])
    assert kel_card.read_registers(0x200, 3) == [1, 2, 0xFFFFFFFF]
    kel_card.write_registers(0x300, [7, 8, 9], fixed=True)
    assert kel_card.read_registers(0x300, 2) == [9, 0]
    assert kel_card.read_registers(0x300, 3, fixed=True) == [9, 9, 9]
    kel_card.write_register(0x1FFFFFF, 5)
    assert kel_card.read_register(0x1FFFFFF) == 5


def test_firmware_version_done_pin_and_id_codes(kel_sim):
    kel_sim.configure(firmware_version="01020304", id_codes="0AB1C0DD,12345678")
    with Card() as card:
        assert card.firmware_version() == 0x01020304
        assert card.id_codes() == [0x0AB1C0DD, 0x12345678]
        assert card.done_pin() is False
    kel_sim.configure(id_codes="", fpga_configured=True)
    with Card() as card:
        assert card.id_codes() == []
        assert card.done_pin() is True


def test_the_display_text_reaches_the_card(kel_sim, tmp_path, source):
    capture = tmp_path / "display.pcap"
    program = textwrap.dedent("""
        import kelcard
        with kelcard.Card() as card:
            card.display("Hi")
            card.display("Linkup")
            card.display(b"Go")
    """)
    env = dict(os.environ, QUORUSB_CAPTURE=str(capture))
    subprocess.run([sys.executable, "-c", program], env=env, check=True, timeout=60)
    sent = subprocess.run([sys.executable, str(source / "tests/tools/kel-card/out_transfers.py"), str(capture)],
                          check=True, capture_output=True, text=True).stdout.splitlines()
    assert [line for line in sent if line.startswith("ctrl 40 b1 ")] == [
        "ctrl 40 b1 0000 0000 " + b"Hi  ".hex(),
        "ctrl 40 b1 0000 0000 " + b"Linkup".hex(),
        "ctrl 40 b1 0000 0000 " + b"Go  ".hex(),
    ]


@pytest.mark.parametrize("text", [5, None, ["Stop"]])
def test_the_display_takes_text_or_bytes_only(kel_card, text):
    with pytest.raises(TypeError):
        kel_card.display(text)


def raises_code(code, call, *arguments, **keywords):
    with pytest.raises(CardError) as caught:
        call(*arguments, **keywords)
    assert caught.value.code == code
    assert caught.value.text == error_text(code)
    assert str(caught.value).endswith("card error %d: %s" % (code, caught.value.text))
    return caught.value


def test_error_texts_are_the_librarys(kel_sim, capfd):
    assert error_text(CardErrorCode.PARAMETER) == "Parameter out of range"
    assert error_text(CardErrorCode.NOT_OPEN) == "Connection to card is not open/cannot be established"
    assert error_text(13) == "Unknown error code"
    # ErrorCode2String writes its lines as it always does.
    assert "ErrorCode2String2 Unknown error code 64 13" in capfd.readouterr().out


@pytest.mark.parametrize("code", [1 << 32 | CardErrorCode.NOT_OPEN, -(1 << 31) - 1, True, 1.0])
def test_error_text_takes_32_bit_codes_only(kel_sim, code):
    with pytest.raises(ValueError):
        error_text(code)


def test_error_text_lines_come_after_what_python_printed_before(kel_sim):
    program = "import kelcard\nprint('mine first')\nkelcard.error_text(6)\nprint('mine last')\n"
    buffered = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    out = subprocess.run([sys.executable, "-c", program], env=buffered, check=True, capture_output=True, text=True,
                         timeout=60).stdout.splitlines()
    assert out[0] == "mine first" and out[-1] == "mine last"
    assert out[1].startswith("ErrorCode2String1 ")


@contextmanager
def address_space_limited_to(extra_bytes):
    """Allocations beyond ``extra_bytes`` more than the process has mapped now fail."""
    pages = int(open("/proc/self/statm").read().split()[0])
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + extra_bytes, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


# The card library's rule: at least one register, the last address
# (address + count - 1) within the register space, fixed runs too.
@pytest.mark.parametrize("call", [
    lambda card: card.read_register(0x2000000),
    lambda card: card.read_registers(0x1FFFFFF, 2),
    lambda card: card.read_registers(0x1FFFFFF, 2, fixed=True),
    lambda card: card.write_registers(0x1FFFFFF, [1, 2]),
    lambda card: card.write_registers(0x1FFFFFF, [1, 2], fixed=True),
    lambda card: card.read_registers(0, 0),
    lambda card: card.write_registers(0, []),
    lambda card: card.read_registers(0, 0xFFFFFFFF),
    lambda card: card.read_registers(0xFFFFFFFF, 0xFFFFFFFF, fixed=True),
    lambda card: card.write_registers(0x100, range(0xFFFFFFFF)),
])
def test_runs_outside_the_register_space_raise_before_anything_is_allocated(kel_card, call):
    with address_space_limited_to(256 << 20), pytest.raises(ValueError):
        call(kel_card)


@pytest.mark.parametrize("call", [
    lambda card: card.write_register(0, 1 << 32),
    lambda card: card.write_register(-1, 0),
    lambda card: card.read_registers(0, -1),
    lambda card: card.read_register(True),
    lambda card: card.write_register(False, 0),
    lambda card: card.write_register(0, True),
])
def test_values_that_are_not_32_bit_raise(kel_card, call):
    with pytest.raises(ValueError):
        call(kel_card)


def test_no_card_cannot_be_opened(kel_sim):
    kel_sim.configure(present=False)
    error = raises_code(CardErrorCode.NOT_OPEN, Card)
    assert error.operation == "opening card 0"
    with pytest.raises(ValueError):
        Card(256)


@pytest.mark.parametrize("call", [
    lambda card: card.read_register(0),
    lambda card: card.write_register(0, 0),
    lambda card: card.display("Stop"),
    lambda card: card.firmware_version(),
    lambda card: card.done_pin(),
    lambda card: card.id_codes(),
])
def test_a_closed_card_raises(kel_sim, call):
    card = Card()
    card.close()
    card.close()
    raises_code(CardErrorCode.NOT_OPEN, call, card)


def test_a_new_card_closes_the_one_before(kel_sim):
    first = Card()
    second = Card()
    assert not first.is_open and second.is_open
    raises_code(CardErrorCode.NOT_OPEN, first.read_register, 0)
    del first
    gc.collect()
    second.write_register(4, 9)
    assert second.read_register(4) == 9
    second.close()


def test_a_dropped_card_lets_the_bios_have_the_card(kel_sim):
    Card().write_register(4, 1)
    with Bios(1000) as bios:
        assert bios.link_speed == 3
