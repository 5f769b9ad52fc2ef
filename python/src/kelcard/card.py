"""The card through the card library's flat C interface.

The flat interface works on one library-wide device, so a process has one
open :class:`Card` at a time: opening a new one closes the one before.
"""

from __future__ import annotations

import ctypes
import sys
from types import TracebackType
from typing import Dict, List, Optional, Sequence, Type

from . import _library
from .errors import CardError, CardErrorCode, KelCardError

WORD_MASK = 0xFFFFFFFF
ADDRESS_MASK = 0x1FFFFFF
ERROR_TEXT_BYTES = 64

_texts: Dict[int, str] = {}
_libc = ctypes.CDLL(None)


def error_text(code: int) -> str:
    """The card library's text for a card error code (``ErrorCode2String``).

    ``ErrorCode2String`` also writes its two lines to standard output, as it
    always does; each code is looked up once per process.
    """
    if code not in _texts:
        buffer = ctypes.create_string_buffer(ERROR_TEXT_BYTES)
        _library.quorusb().ErrorCode2String(buffer, ERROR_TEXT_BYTES, code)
        _libc.fflush(None)  # its lines appear where they were written, not at exit
        _texts[code] = buffer.value.decode("latin-1")
    return _texts[code]


def _raise_for(code: int, operation: str) -> None:
    if code != CardErrorCode.OK:
        raise CardError(code, error_text(code), operation)


def _word(value: int, what: str) -> int:
    if not isinstance(value, int) or not 0 <= value <= WORD_MASK:
        raise ValueError("%s must be a 32-bit value, not %r" % (what, value))
    return value


class Card:
    """One card, opened through the flat interface (``CreateQuorUSBDevice``,
    ``Open``). Every card error raises :class:`~kelcard.CardError` with the
    code and its text.

    Args:
        index: which card, 0 for the first.
    """

    _current: Optional["Card"] = None

    def __init__(self, index: int = 0) -> None:
        if not isinstance(index, int) or not 0 <= index <= 0xFF:
            raise ValueError("card index must be 0 to 255, not %r" % (index,))
        self._library = _library.quorusb()
        self._open = False
        if Card._current is not None:
            Card._current._open = False
        Card._current = None
        if self._library.CreateQuorUSBDevice() == 0:
            raise KelCardError("the card library could not create its device")
        if not self._library.Open(index):
            code = CardErrorCode.NOT_OPEN
            raise CardError(code, error_text(code), "opening card %d" % index)
        self._open = True
        Card._current = self

    def close(self) -> None:
        """Closes the connection; nothing happens when it is closed."""
        if self._open:
            self._library.Close()
            self._open = False
            Card._current = None

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._open

    def _call(self, operation: str, function: str, *arguments: object) -> None:
        if not self._open:
            code = CardErrorCode.NOT_OPEN
            raise CardError(code, error_text(code), operation)
        _raise_for(getattr(self._library, function)(*arguments), operation)

    # --- FPGA registers ----------------------------------------------------------

    def read_registers(self, address: int, count: int, *, fixed: bool = False) -> List[int]:
        """``count`` FPGA registers from word ``address`` (the same address
        for each with ``fixed``)."""
        _word(address, "address")
        _word(count, "count")
        values = (ctypes.c_uint32 * max(count, 1))()
        self._call("reading %d register(s) at 0x%X" % (count, address), "ReadFpga", values, count, address,
                   1 if fixed else 0)
        return list(values)[:count]

    def read_register(self, address: int) -> int:
        """One FPGA register."""
        return self.read_registers(address, 1)[0]

    def write_registers(self, address: int, values: Sequence[int], *, fixed: bool = False) -> None:
        """Writes ``values`` to the FPGA registers from word ``address`` on
        (all to the same address with ``fixed``)."""
        _word(address, "address")
        words = [_word(v, "a register value") for v in values]
        array = (ctypes.c_uint32 * max(len(words), 1))(*words)
        self._call("writing %d register(s) at 0x%X" % (len(words), address), "WriteFpga", array, len(words),
                   address, 1 if fixed else 0)

    def write_register(self, address: int, value: int) -> None:
        """One FPGA register."""
        self.write_registers(address, [value])

    # --- the microcontroller's services ---------------------------------------------

    def display(self, text: str) -> None:
        """Shows ``text`` on the four-character display (4 to 64 bytes sent:
        shorter texts padded with blanks, longer ones cut)."""
        data = text.encode("latin-1")
        self._call("writing the display", "WriteDisplay", data, len(data))

    def firmware_version(self) -> int:
        """The running firmware's version word."""
        raw = (ctypes.c_uint8 * 4)()
        self._call("reading the firmware version", "ReadFirmwareVersion", raw, 4)
        # A host-order word in the four bytes.
        return int.from_bytes(bytes(raw), sys.byteorder)

    def done_pin(self) -> bool:
        """Whether the FPGA reports itself configured."""
        pin = (ctypes.c_uint8 * 1)()
        self._call("reading the FPGA done pin", "readFpgaDonePin", pin, 1)
        return pin[0] != 0

    def id_codes(self) -> List[int]:
        """The card's device ID codes."""
        count = ctypes.c_uint8(0)
        self._call("reading the number of ID codes", "ReadIdCodeLength", ctypes.byref(count))
        raw = (ctypes.c_uint8 * max(4 * count.value, 1))()
        self._call("reading the ID codes", "ReadIdCodes", raw, 4 * count.value)
        data = bytes(raw)[:4 * count.value]
        return [int.from_bytes(data[i:i + 4], "big") for i in range(0, len(data), 4)]
