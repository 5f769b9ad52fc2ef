"""The BIOS: bring the card and its link up, fetch each configuration request
the system under test sends, and send the completion for it."""

from __future__ import annotations

import ctypes
from types import TracebackType
from typing import Optional, Sequence, Tuple, Type

from . import _library
from .errors import BiosError, BiosStatus
from .tlp import REQUEST_WORDS, CompletionStatus, Request, completion_words

WORD_MASK = 0xFFFFFFFF

SPEED_2_5GT = 1
SPEED_5_0GT = 2
SPEED_8_0GT = 3


def _milliseconds(value: int, what: str) -> int:
    if not isinstance(value, int) or not 0 <= value <= WORD_MASK:
        raise ValueError("%s must be 0 to %d ms, not %r" % (what, WORD_MASK, value))
    return value


def _check(status: int, operation: str) -> None:
    if status != BiosStatus.SUCCESS:
        raise BiosError(status, operation)


class Bios:
    """The card's BIOS, one per process (the library keeps one card device).

    As a context manager it brings the card up on entry
    (``PCIEKELInitHardwareDriver``: USB connection, FPGA image
    ``gen3_ex_kel.rbf`` from the current folder, ``kelbios.ini``, link
    training) and shuts it down on exit (``PCIEKELCloseHardwareDriver``).
    Every status other than success raises :class:`~kelcard.BiosError`.

    Args:
        timeout_ms: time for the USB connection and, afresh, for the link
            training; also the default time-out of :meth:`complete`.
    """

    def __init__(self, timeout_ms: int = 10000) -> None:
        self.timeout_ms = _milliseconds(timeout_ms, "timeout_ms")
        #: The link speed code the configuration asked for (1, 2, 3), after :meth:`open`.
        self.configured_speed: Optional[int] = None
        #: The speed code of the link, from :meth:`open` and each :meth:`read_request`.
        self.link_speed: Optional[int] = None
        self._library = _library.kelbios()

    def open(self) -> None:
        """Brings the card and its link up. Raises BiosError."""
        configured = ctypes.c_uint32(1)
        speed = ctypes.c_uint32(1)
        status = self._library.PCIEKELInitHardwareDriver(self.timeout_ms, ctypes.byref(configured),
                                                         ctypes.byref(speed))
        self.configured_speed = configured.value
        _check(status, "PCIEKELInitHardwareDriver")
        self.link_speed = speed.value

    def close(self) -> None:
        """Shows "Stop" and closes the USB connection. Raises BiosError
        (PCIEKEL_STATUS_TIMEOUT) when the card recorded a completion
        time-out error; the connection is closed all the same."""
        _check(self._library.PCIEKELCloseHardwareDriver(), "PCIEKELCloseHardwareDriver")

    def __enter__(self) -> "Bios":
        self.open()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        try:
            self.close()
        except BiosError:
            # The error that ended the block matters more than the one of the close.
            if kind is None:
                raise

    def read_request(self, timeout_ms: int) -> Optional[Request]:
        """The next configuration request, waiting up to ``timeout_ms``; None
        when none came in that time. Raises BiosError for every other failure."""
        timeout = _milliseconds(timeout_ms, "timeout_ms")
        length = ctypes.c_uint32(0)
        words = (ctypes.c_uint32 * REQUEST_WORDS)()
        known = ctypes.c_uint32(self.link_speed or 0)
        current = ctypes.c_uint32(self.link_speed or 0)
        status = self._library.PCIEKELReadConfigRequest(0, timeout, ctypes.byref(length), words,
                                                        ctypes.byref(known), ctypes.byref(current))
        if status == BiosStatus.TIMEOUT:
            self.link_speed = current.value
            return None
        _check(status, "PCIEKELReadConfigRequest")
        self.link_speed = current.value
        return Request.from_words(list(words))

    def complete(self, request: Request, status: int = CompletionStatus.SUCCESS, data: Optional[int] = None,
                 *, completer: Optional[int] = None, timeout_ms: Optional[int] = None) -> None:
        """Sends the completion of ``request``: a CplD carrying ``data`` (a
        register value, the byte at the register's offset in bits 7..0), or a
        Cpl with ``status`` (see :func:`kelcard.tlp.completion_words`), and
        waits up to ``timeout_ms`` (default: the BIOS's time-out) until the
        card has sent it. Raises ValueError for a completion that does not
        fit the request, BiosError when the BIOS fails."""
        self.send_words(completion_words(request, status, data, completer), timeout_ms=timeout_ms)

    def send_words(self, words: Sequence[int], *, timeout_ms: Optional[int] = None) -> None:
        """Sends completion words as they are (each a 32-bit value)."""
        timeout = self.timeout_ms if timeout_ms is None else _milliseconds(timeout_ms, "timeout_ms")
        if any(not 0 <= w <= WORD_MASK for w in words):
            raise ValueError("completion words are 32-bit values")
        array = (ctypes.c_uint32 * len(words))(*words)
        _check(self._library.PCIEKELWriteConfigCompletion(array, 4 * len(words), timeout),
               "PCIEKELWriteConfigCompletion")

    def trained_link(self) -> Tuple[int, int]:
        """(speed code, lanes) of the link as the card reports it now."""
        speed = ctypes.c_uint32(0)
        width = ctypes.c_uint32(0)
        _check(self._library.PCIEKELGetTrainedLink(ctypes.byref(speed), ctypes.byref(width)),
               "PCIEKELGetTrainedLink")
        return speed.value, width.value
