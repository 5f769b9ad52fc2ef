"""The card through the flat interface, on the simulated card."""
import os
import subprocess
import sys
import textwrap

import pytest

from kelcard import Card, CardError, CardErrorCode, error_text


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
    """)
    env = dict(os.environ, QUORUSB_CAPTURE=str(capture))
    subprocess.run([sys.executable, "-c", program], env=env, check=True, timeout=60)
    sent = subprocess.run([sys.executable, str(source / "tests/kel-card/out_transfers.py"), str(capture)],
                          check=True, capture_output=True, text=True).stdout.splitlines()
    assert [line for line in sent if line.startswith("ctrl 40 b1 ")] == [
        "ctrl 40 b1 0000 0000 " + b"Hi  ".hex(),
        "ctrl 40 b1 0000 0000 " + b"Linkup".hex(),
    ]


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


@pytest.mark.parametrize("call", [
    lambda card: card.read_register(0x2000000),
    lambda card: card.read_registers(0x1FFFFFF, 2),
    lambda card: card.write_registers(0x1FFFFFF, [1, 2]),
    lambda card: card.read_registers(0, 0),
    lambda card: card.write_registers(0, []),
])
def test_arguments_the_card_library_refuses(kel_card, call):
    raises_code(CardErrorCode.PARAMETER, call, kel_card)


@pytest.mark.parametrize("call", [
    lambda card: card.write_register(0, 1 << 32),
    lambda card: card.write_register(-1, 0),
    lambda card: card.read_registers(0, -1),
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
    second.write_register(4, 9)
    assert second.read_register(4) == 9
    second.close()
