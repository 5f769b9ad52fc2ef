"""Requests decoded and completions built, against words taken from the
simulated system under test's description and the PCI Express header layout."""
import pytest

from kelcard import CompletionStatus, Request, completion_words

READ = Request.from_words([0x04000001, 0x0000010F, 0x01000000, 0x00000000])
WRITE = Request.from_words([0x44000001, 0x00000203, 0x01000004, 0x06000000])


@pytest.mark.parametrize("words, fields", [
    ([0x04000001, 0x0000010F, 0x01000000, 0],
     dict(type="CfgRd0", requester=0, tag=1, byte_enables=0xF, target=0x0100, register=0, data=None)),
    ([0x44000001, 0x00000203, 0x01000004, 0x06000000],
     dict(type="CfgWr0", requester=0, tag=2, byte_enables=0x3, target=0x0100, register=4, data=0x00000006)),
    ([0x45000001, 0x1234FF0C, 0x0219_0FFC, 0x11223344],
     dict(type="CfgWr1", requester=0x1234, tag=0xFF, byte_enables=0xC, target=0x0219, register=0xFFC,
          data=0x44332211)),
    ([0x05000001, 0x00000101, 0x01000F40, 0],
     dict(type="CfgRd1", register=0xF40, bus=1, device=0, function=0)),
    ([0x40000001, 0, 0, 0], dict(type="0x40", data=None)),
])
def test_request_fields(words, fields):
    request = Request.from_words(words)
    assert request.words == tuple(words)
    for name, value in fields.items():
        assert getattr(request, name) == value, name


def test_request_needs_four_words():
    with pytest.raises(ValueError):
        Request.from_words([0x04000001, 0, 0])


def test_read_completion_carries_the_register_value_lowest_byte_first():
    # A register value 0x10C98086 at offset 0 travels as 0x8680C910.
    assert completion_words(READ, data=0x10C98086) == [0x4A000001, 0x01000004, 0x00000100, 0x8680C910]


def test_write_and_refused_completions_have_no_data():
    assert completion_words(WRITE) == [0x0A000000, 0x01000004, 0x00000200]
    assert completion_words(READ, CompletionStatus.UNSUPPORTED_REQUEST) == [0x0A000000, 0x01002004, 0x00000100]
    assert completion_words(READ, CompletionStatus.UNSUPPORTED_REQUEST, completer=0x0208)[1] == 0x02082004


@pytest.mark.parametrize("request_, arguments", [
    (READ, dict()),                                         # a read needs its data
    (READ, dict(status=8)),
    (READ, dict(status=CompletionStatus.COMPLETER_ABORT, data=1)),
    (READ, dict(data=1 << 32)),
    (READ, dict(data=-1)),
    (WRITE, dict(data=0)),                                  # a write's completion has none
    (WRITE, dict(completer=0x10000)),
])
def test_completions_that_do_not_fit_raise(request_, arguments):
    with pytest.raises(ValueError):
        completion_words(request_, **arguments)
