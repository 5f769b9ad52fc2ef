"""The KEL PCI Express test card from Python.

- :class:`Bios` brings the card up, fetches each configuration request the
  system under test sends (:meth:`Bios.read_request`) and sends its
  completion (:meth:`Bios.complete`), through ``libKelBios.so``.
- :class:`Card` reaches the card itself through the flat C interface of
  ``libQuorUsb.so``: FPGA registers, display, firmware version, done pin, ID
  codes.

A process holds one connection to the card at a time: one open
:class:`Bios` or one open :class:`Card`, never both (see each class for the
error the other gives).

The libraries are loaded on first use from ``KELCARD_LIB_DIR`` when set, else
from the library path; a missing library raises
:class:`LibraryNotFoundError`, one older than this package needs
:class:`LibraryVersionError`.
"""

from .bios import SPEED_2_5GT, SPEED_5_0GT, SPEED_8_0GT, Bios
from .card import Card, error_text
from .errors import (BiosError, BiosStatus, CardError, CardErrorCode, KelCardError, LibraryNotFoundError,
                     LibraryVersionError)
from .tlp import CompletionStatus, Request, completion_words

__version__ = "1.2.0"

__all__ = [
    "Bios", "BiosError", "BiosStatus", "Card", "CardError", "CardErrorCode", "CompletionStatus", "KelCardError",
    "LibraryNotFoundError", "LibraryVersionError", "Request", "SPEED_2_5GT", "SPEED_5_0GT", "SPEED_8_0GT",
    "completion_words", "error_text", "library_version",
]


def library_version() -> str:
    """The version of the card library in use, e.g. ``1.1.0``."""
    from ._library import library_version as version
    return version()
