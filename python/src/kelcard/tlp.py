"""Configuration requests and their completions as the BIOS hands them over.

Each packet is a list of 32-bit words in host order with TLP byte 0 in bits
31..24 of word 0, so a word reads like a row of the PCI Express header
diagrams.

Configuration request (3-word header; a write carries one data word)::

    word  bits    field
    0     31..24  Fmt/Type (0x04 CfgRd0, 0x05 CfgRd1, 0x44 CfgWr0, 0x45 CfgWr1)
    0     22..20  TC            0  13..12  Attr      0  9..0  Length in dwords
    1     31..16  Requester ID  1  15..8   Tag
    1      7..4   Last DW BE    1   3..0   First DW BE (bit b: register offset + b)
    2     31..16  target ID (bus 31..24, device 23..19, function 18..16)
    2     11..8   extended register number      2  7..2  register number
    3     31..0   write data, the byte at register offset + 0 in bits 31..24

Completion::

    0     31..24  Fmt/Type (0x0A Cpl without data, 0x4A CplD with data)
    0     22..20  TC, 13..12 Attr (the request's), 9..0 Length (1 CplD, 0 Cpl)
    1     31..16  Completer ID  1  15..13  status  1  11..0  byte count (4)
    2     31..16  Requester ID  2  15..8   Tag     2   6..0  lower address (0)
    3     31..0   data of a CplD, packed like the write data

Data in this module is a *register value*: the byte at register offset + 0 in
bits 7..0, as ``setpci`` and ``lspci -x`` show a dword (vendor ID 0x8086 and
device ID 0x10C9 at offset 0 are the value 0x10C98086).
"""

from __future__ import annotations

from dataclasses import dataclass
from enum import IntEnum
from typing import List, Optional, Sequence, Tuple

from ._arguments import WORD_MASK

CFG_RD0 = 0x04
CFG_RD1 = 0x05
CFG_WR0 = 0x44
CFG_WR1 = 0x45
CPL = 0x0A
CPLD = 0x4A

TYPE_NAMES = {CFG_RD0: "CfgRd0", CFG_RD1: "CfgRd1", CFG_WR0: "CfgWr0", CFG_WR1: "CfgWr1"}

REQUEST_WORDS = 4
# A completion's header; a CplD carries one data word after it.
COMPLETION_HEADER_WORDS = 3
CONFIG_BYTE_COUNT = 4


class CompletionStatus(IntEnum):
    """Completion status field (word 1, bits 15..13)."""

    SUCCESS = 0
    UNSUPPORTED_REQUEST = 1
    CONFIGURATION_RETRY = 2
    COMPLETER_ABORT = 4


def swap_bytes(word: int) -> int:
    """A data word as a register value and back: the byte order reversed."""
    return int.from_bytes((word & WORD_MASK).to_bytes(4, "big"), "little")


@dataclass(frozen=True)
class Request:
    """A configuration request with its decoded fields.

    Attributes:
        words: the four words the BIOS returned.
        fmt_type: TLP byte 0 (0x04, 0x05, 0x44, 0x45 for configuration requests).
        type: ``CfgRd0``, ``CfgRd1``, ``CfgWr0``, ``CfgWr1``, or ``0xNN`` for others.
        tc, attr, length: traffic class, attributes and Length field of word 0.
        requester: the requester ID (bus << 8 | device << 3 | function).
        tag: the request's tag.
        byte_enables: First DW BE; bit b enables the byte at register + b.
        last_byte_enables: Last DW BE (0 for configuration requests).
        target: the target ID the request is addressed to.
        register: byte offset of the dword, 0 to 0xFFC.
        data: for a write, the value written as a register value; None for a read.
    """

    words: Tuple[int, int, int, int]
    fmt_type: int
    type: str
    tc: int
    attr: int
    length: int
    requester: int
    tag: int
    byte_enables: int
    last_byte_enables: int
    target: int
    register: int
    data: Optional[int]

    @classmethod
    def from_words(cls, words: Sequence[int]) -> "Request":
        """Decodes four request words."""
        if len(words) != REQUEST_WORDS:
            raise ValueError("a request has %d words, not %d" % (REQUEST_WORDS, len(words)))
        w = tuple(int(x) & WORD_MASK for x in words)
        fmt_type = w[0] >> 24
        write = fmt_type in (CFG_WR0, CFG_WR1)
        return cls(
            words=(w[0], w[1], w[2], w[3]),
            fmt_type=fmt_type,
            type=TYPE_NAMES.get(fmt_type, "0x%02X" % fmt_type),
            tc=(w[0] >> 20) & 0x7,
            attr=(w[0] >> 12) & 0x3,
            length=w[0] & 0x3FF,
            requester=w[1] >> 16,
            tag=(w[1] >> 8) & 0xFF,
            byte_enables=w[1] & 0xF,
            last_byte_enables=(w[1] >> 4) & 0xF,
            target=w[2] >> 16,
            register=((w[2] >> 8) & 0xF) << 8 | (w[2] & 0xFC),
            data=swap_bytes(w[3]) if write else None,
        )

    @property
    def is_read(self) -> bool:
        return self.fmt_type in (CFG_RD0, CFG_RD1)

    @property
    def is_write(self) -> bool:
        return self.fmt_type in (CFG_WR0, CFG_WR1)

    @property
    def bus(self) -> int:
        return self.target >> 8

    @property
    def device(self) -> int:
        return (self.target >> 3) & 0x1F

    @property
    def function(self) -> int:
        return self.target & 0x7


def completion_words(request: Request, status: int = CompletionStatus.SUCCESS, data: Optional[int] = None,
                     completer: Optional[int] = None) -> List[int]:
    """The completion of ``request``: a CplD when ``data`` (a register value)
    is given, else a Cpl with ``status``. The completer ID is the request's
    target unless ``completer`` names another; requester ID, tag, TC and Attr
    are the request's; byte count 4, lower address 0.

    Raises ValueError for a status outside 0 to 7, data with a status other
    than success, data that is not a 32-bit value, a successful read without
    data, or a write with data.
    """
    if not 0 <= int(status) <= 7:
        raise ValueError("completion status %r is not 0 to 7" % (status,))
    if data is not None:
        if status != CompletionStatus.SUCCESS:
            raise ValueError("only a successful completion carries data")
        if not 0 <= data <= WORD_MASK:
            raise ValueError("data 0x%X is not a 32-bit value" % data)
        if request.is_write:
            raise ValueError("a write's completion carries no data")
    elif status == CompletionStatus.SUCCESS and request.is_read:
        raise ValueError("a successful read's completion carries the register's data")
    completer_id = request.target if completer is None else completer
    if not 0 <= completer_id <= 0xFFFF:
        raise ValueError("completer ID 0x%X is not 16 bits" % completer_id)
    with_data = data is not None
    word0 = (CPLD if with_data else CPL) << 24 | request.tc << 20 | request.attr << 12 | (1 if with_data else 0)
    word1 = completer_id << 16 | int(status) << 13 | CONFIG_BYTE_COUNT
    word2 = request.requester << 16 | request.tag << 8
    words = [word0, word1, word2]
    if data is not None:
        words.append(swap_bytes(data))
    return words
