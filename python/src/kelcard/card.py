"""The card through the card library's flat C interface.

The flat interface works on one library-wide device, so a process has one
open :class:`Card` at a time: opening a new one closes the one before. The
card itself takes one connection at a time, so no :class:`~kelcard.Bios` may
be open beside it.
"""

from __future__ import annotations

import ctypes
import sys
import weakref
from types import TracebackType
from typing import Dict, List, Optional, Sequence, Type, Union

from . import _library
from ._arguments import in_range, signed_word, word
from .errors import CardError, CardErrorCode, KelCardError

ADDRESS_MASK = 0x1FFFFFF
ERROR_TEXT_BYTES = 64

_texts: Dict[int, str] = {}
_libc = ctypes.CDLL(None)

# The close of the open Card's connection: run by its close(), by the
# plugin's teardown, or when the Card is dropped open; detached when a newer
# Card's CreateQuorUSBDevice closes the device it was on.
_open_close: Optional[weakref.finalize] = None


def error_text(code: int) -> str:
    """The card library's text for a card error code (``ErrorCode2String``),
    a signed 32-bit number.

    ``ErrorCode2String`` also writes its two lines to standard output, as it
    always does, after what Python printed before; each code is looked up
    once per process.
    """
    signed_word(code, "a card error code")
    if code not in _texts:
        buffer = ctypes.create_string_buffer(ERROR_TEXT_BYTES)
        sys.stdout.flush()  # what Python printed before comes first
        _library.quorusb().ErrorCode2String(buffer, ERROR_TEXT_BYTES, code)
        _libc.fflush(None)  # its lines appear where they were written, not at exit
        _texts[code] = buffer.value.decode("latin-1")
    return _texts[code]


def release_open_card() -> None:
    """Closes the open Card's connection, if there is one."""
    if _open_close is not None:
        _open_close()


def _raise_for(code: int, operation: str) -> None:
    if code != CardErrorCode.OK:
        raise CardError(code, error_text(code), operation)


def _run(address: int, count: int) -> None:
    """The card library's rule for a run of registers, checked before
    anything is allocated: at least one register, and the last one, address
    + count - 1, within the register space, also when the address is fixed."""
    word(address, "address")
    word(count, "count")
    if count == 0 or address + count - 1 > ADDRESS_MASK:
        raise ValueError("%d register(s) from 0x%X: a run has at least one register and ends at 0x%X at most"
                         % (count, address, ADDRESS_MASK))


class Card:
    """One card, opened through the flat interface (``CreateQuorUSBDevice``,
    ``Open``). Every card error raises :class:`~kelcard.CardError` with the
    code and its text.

    A process holds one connection to the card at a time: one open Card,
    and no open :class:`~kelcard.Bios` beside it. A new Card closes the one
    before; a Card opened while a Bios holds the card raises
    :class:`~kelcard.CardError` 5 ("Connection to card is not open/cannot be
    established"). A Card dropped without :meth:`close` is closed when it is
    collected.

    Args:
        index: which card, 0 for the first.
    """

    def __init__(self, index: int = 0) -> None:
        global _open_close
        in_range(index, 0, 0xFF, "card index")
        self._library = _library.quorusb()
        self._close: Optional[weakref.finalize] = None
        if _open_close is not None:
            _open_close.detach()
        if self._library.CreateQuorUSBDevice() == 0:
            raise KelCardError("the card library could not create its device")
        if not self._library.Open(index):
            code = CardErrorCode.NOT_OPEN
            raise CardError(code, error_text(code), "opening card %d" % index)
        self._close = weakref.finalize(self, self._library.Close)
        _open_close = self._close

    def close(self) -> None:
        """Closes the connection; nothing happens when it is closed."""
        if self._close is not None:
            self._close()

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._close is not None and self._close.alive

    def _call(self, operation: str, function: str, *arguments: object) -> None:
        if not self.is_open:
            code = CardErrorCode.NOT_OPEN
            raise CardError(code, error_text(code), operation)
        _raise_for(getattr(self._library, function)(*arguments), operation)

    # --- FPGA registers ----------------------------------------------------------

    def read_registers(self, address: int, count: int, *, fixed: bool = False) -> List[int]:
        """``count`` FPGA registers from word ``address`` (the same address
        for each with ``fixed``). Raises ValueError for a run outside the
        register space (0 to 0x1FFFFFF) or of no register."""
        _run(address, count)
        values = (ctypes.c_uint32 * count)()
        self._call("reading %d register(s) at 0x%X" % (count, address), "ReadFpga", values, count, address,
                   1 if fixed else 0)
        return list(values)

    def read_register(self, address: int) -> int:
        """One FPGA register."""
        return self.read_registers(address, 1)[0]

    def write_registers(self, address: int, values: Sequence[int], *, fixed: bool = False) -> None:
        """Writes ``values`` to the FPGA registers from word ``address`` on
        (all to the same address with ``fixed``). Raises ValueError as
        :meth:`read_registers` does, and for values that are not 32-bit."""
        _run(address, len(values))
        words = [word(v, "a register value") for v in values]
        array = (ctypes.c_uint32 * len(words))(*words)
        self._call("writing %d register(s) at 0x%X" % (len(words), address), "WriteFpga", array, len(words),
                   address, 1 if fixed else 0)

    def write_register(self, address: int, value: int) -> None:
        """One FPGA register."""
        self.write_registers(address, [value])

    # --- the microcontroller's services ---------------------------------------------

    def display(self, text: Union[str, bytes]) -> None:
        """Shows ``text`` (str in Latin-1, or bytes) on the four-character
        display (4 to 64 bytes sent: shorter texts padded with blanks, longer
        ones cut). Raises TypeError for anything else."""
        if isinstance(text, str):
            data = text.encode("latin-1")
        elif isinstance(text, (bytes, bytearray)):
            data = bytes(text)
        else:
            raise TypeError("the display shows a str or bytes, not %s" % type(text).__name__)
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
