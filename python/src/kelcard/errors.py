"""The exceptions of the package, and the code sets they carry.

The numbers are those of the C headers (``QuorErrorCode`` in ``QuorUsb.h``,
``_PCIEKEL_STATUS_t`` in ``KelBios.h``); the package's tests check these
tables against the headers.
"""

from __future__ import annotations

from enum import IntEnum


class CardErrorCode(IntEnum):
    """Card error codes of the card library (0 is success)."""

    OK = 0
    PARAMETER = 1
    SIGNATURE = 2
    NOT_IMPLEMENTED = 4
    NOT_OPEN = 5
    TRANSFER = 6
    ENDPOINT = 7
    NO_MEMORY = 8
    UPDATE_NEEDED = 9
    TIMEOUT = 10
    ERASE = 11
    THREAD = 12


class BiosStatus(IntEnum):
    """BIOS statuses: 0 success, every failure has the top bit set."""

    SUCCESS = 0
    CONFIG_FILE_ERROR = 0x80000001
    HW_INIT_FAILED = 0x80000004
    NOT_SUPPORTED = 0x80000007
    REG_WRITE_FAILED = 0x80000008
    REG_READ_FAILED = 0x80000009
    TIMEOUT = 0x8000000C


def bios_status_name(status: int) -> str:
    """The C name of a BIOS status, e.g. ``PCIEKEL_STATUS_TIMEOUT``."""
    try:
        return "PCIEKEL_STATUS_" + BiosStatus(status).name
    except ValueError:
        return "unknown status 0x%08X" % status


class KelCardError(Exception):
    """Base of every error this package raises about the card or its libraries."""


class LibraryNotFoundError(KelCardError):
    """A card library could not be loaded: it is not installed, or not where
    ``KELCARD_LIB_DIR`` says."""


class LibraryVersionError(KelCardError):
    """The installed card library is older than this package needs."""


class CardError(KelCardError):
    """A card operation failed.

    Attributes:
        code: the card error code (see :class:`CardErrorCode`).
        text: the card library's text for it (``ErrorCode2String``).
        operation: what was being done.
    """

    def __init__(self, code: int, text: str, operation: str) -> None:
        super().__init__("%s: card error %d: %s" % (operation, code, text))
        self.code = code
        self.text = text
        self.operation = operation


class BiosError(KelCardError):
    """A BIOS call returned a status other than success.

    Attributes:
        status: the status as an unsigned 32-bit number (see :class:`BiosStatus`).
        name: its C name, e.g. ``PCIEKEL_STATUS_HW_INIT_FAILED``.
        operation: the BIOS function that returned it.
    """

    def __init__(self, status: int, operation: str) -> None:
        self.status = status
        self.name = bios_status_name(status)
        self.operation = operation
        super().__init__("%s returned 0x%08X (%s)" % (operation, status, self.name))
