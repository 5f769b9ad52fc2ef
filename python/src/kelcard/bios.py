"""The BIOS: bring the card and its link up, fetch each configuration request
the system under test sends, and send the completion for it."""

from __future__ import annotations

import ctypes
import weakref
from types import TracebackType
from typing import Optional, Sequence, Tuple, Type

from . import _library
from ._arguments import milliseconds, word
from .errors import BiosError, BiosStatus, KelCardError
from .tlp import COMPLETION_HEADER_WORDS, REQUEST_WORDS, CompletionStatus, Request, completion_words

SPEED_2_5GT = 1
SPEED_5_0GT = 2
SPEED_8_0GT = 3

# The shutdown of the open Bios: run by its close(), by the plugin's teardown,
# or when the Bios is dropped open. The BIOS library keeps one device for the
# process, so there is one at a time.
_open_shutdown: Optional[weakref.finalize] = None


def _check(status: int, operation: str) -> None:
    if status != BiosStatus.SUCCESS:
        raise BiosError(status, operation)


def _shut_down_quietly(library: ctypes.CDLL) -> None:
    # What it would report (a completion time-out) has no one to go to.
    library.PCIEKELCloseHardwareDriver()


def release_open_bios() -> None:
    """Shuts the open Bios down, if there is one, its status ignored."""
    if _open_shutdown is not None:
        _open_shutdown()


class Bios:
    """The card's BIOS through ``libKelBios.so``.

    As a context manager it brings the card up on entry
    (``PCIEKELInitHardwareDriver``: USB connection, FPGA image
    ``gen3_ex_kel.rbf`` from the current folder, ``kelbios.ini``, link
    training) and shuts it down on exit (``PCIEKELCloseHardwareDriver``).
    Every status other than success raises :class:`~kelcard.BiosError`.

    A process holds one connection to the card at a time: one open Bios,
    and no open :class:`~kelcard.Card` beside it. Opening a second Bios
    raises :class:`~kelcard.KelCardError`; a Bios opened while a Card holds
    the card fails with ``PCIEKEL_STATUS_HW_INIT_FAILED`` once ``timeout_ms``
    has passed ("Check USB connection" on standard error). A Bios dropped
    without :meth:`close` is shut down when it is collected.

    Args:
        timeout_ms: time for the USB connection and, afresh, for the link
            training; also the default time-out of :meth:`complete`.
    """

    def __init__(self, timeout_ms: int = 10000) -> None:
        self.timeout_ms = milliseconds(timeout_ms, "timeout_ms")
        #: The link speed code the configuration asked for (1, 2, 3), after :meth:`open`.
        self.configured_speed: Optional[int] = None
        #: The speed code of the link, from :meth:`open` and each :meth:`read_request`.
        self.link_speed: Optional[int] = None
        self._library = _library.kelbios()
        self._shutdown: Optional[weakref.finalize] = None

    @property
    def is_open(self) -> bool:
        return self._shutdown is not None and self._shutdown.alive

    def open(self) -> None:
        """Brings the card and its link up (again, when this Bios is open).
        Raises BiosError; a failed bring-up has shut the card down again, so
        that the connection it may have opened is free. Raises KelCardError
        while another Bios is open."""
        global _open_shutdown
        if _open_shutdown is not None and _open_shutdown.alive and not self.is_open:
            raise KelCardError("another Bios is open in this process; close it first (a process holds one "
                               "connection to the card at a time)")
        configured = ctypes.c_uint32(1)
        speed = ctypes.c_uint32(1)
        status = self._library.PCIEKELInitHardwareDriver(self.timeout_ms, ctypes.byref(configured),
                                                         ctypes.byref(speed))
        self.configured_speed = configured.value
        if status != BiosStatus.SUCCESS:
            # The bring-up keeps the connection it opened before the failing step.
            if self._shutdown is not None:
                self._shutdown.detach()
            _shut_down_quietly(self._library)
            _check(status, "PCIEKELInitHardwareDriver")
        self.link_speed = speed.value
        if not self.is_open:
            self._shutdown = weakref.finalize(self, _shut_down_quietly, self._library)
            _open_shutdown = self._shutdown

    def close(self) -> None:
        """Shows "Stop" and closes the USB connection; nothing happens when
        this Bios is not open. Raises BiosError (PCIEKEL_STATUS_TIMEOUT) when
        the card recorded a completion time-out error; the connection is
        closed all the same."""
        if self._shutdown is None or self._shutdown.detach() is None:
            return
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
        timeout = milliseconds(timeout_ms, "timeout_ms")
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
        """Sends completion words as they are (each a 32-bit value), at least
        the three of a completion's header."""
        timeout = self.timeout_ms if timeout_ms is None else milliseconds(timeout_ms, "timeout_ms")
        if len(words) < COMPLETION_HEADER_WORDS:
            raise ValueError("a completion has at least %d words, not %d" % (COMPLETION_HEADER_WORDS, len(words)))
        array = (ctypes.c_uint32 * len(words))(*[word(w, "a completion word") for w in words])
        _check(self._library.PCIEKELWriteConfigCompletion(array, 4 * len(words), timeout),
               "PCIEKELWriteConfigCompletion")

    def trained_link(self) -> Tuple[int, int]:
        """(speed code, lanes) of the link as the card reports it now."""
        speed = ctypes.c_uint32(0)
        width = ctypes.c_uint32(0)
        _check(self._library.PCIEKELGetTrainedLink(ctypes.byref(speed), ctypes.byref(width)),
               "PCIEKELGetTrainedLink")
        return speed.value, width.value
