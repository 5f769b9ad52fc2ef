"""Finding and loading the installed card libraries, once per process.

``libQuorUsb.so.1`` is loaded first and ``libKelBios.so.3`` after it, so
that the BIOS binds to the very card library this package talks to. Both are
looked up in ``KELCARD_LIB_DIR`` when it is set, else on the loader's usual
path (``LD_LIBRARY_PATH``, the system's library folders).
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_bool, c_char, c_char_p, c_int32, c_uint8, c_uint32
from typing import Dict, List, Optional, Tuple

from .errors import LibraryNotFoundError, LibraryVersionError

LIB_DIR_VARIABLE = "KELCARD_LIB_DIR"
QUORUSB_LIBRARY = "libQuorUsb.so.1"
KELBIOS_LIBRARY = "libKelBios.so.3"

# The folder, under the current one at load, where the libraries open their
# logs, and the BIOS's log in it.
LOG_FOLDER = "Logs"
BIOS_LOG = "kelbios.log"

# The card library's interface grew the display and ID code functions in 1.1.0.
MINIMUM_VERSION = (1, 1, 0)

# The environment that chose the card library's backend and clock when it was
# loaded: both are read once per process.
PROCESS_SETTINGS = ("QUORUSB_BACKEND", "QUORUSB_CLOCK")

_Prototype = Tuple[str, Optional[type], List[type]]

_QUORUSB_FUNCTIONS: List[_Prototype] = [
    ("QuorUsbVersion", c_uint32, []),
    ("QuorUsbVersionString", c_char_p, []),
    ("CreateQuorUSBDevice", c_int32, []),
    ("Open", c_bool, [c_uint8]),
    ("Close", None, []),
    ("ReadFpga", c_int32, [POINTER(c_uint32), c_uint32, c_uint32, c_uint32]),
    ("WriteFpga", c_int32, [POINTER(c_uint32), c_uint32, c_uint32, c_uint32]),
    ("readFpgaDonePin", c_int32, [POINTER(c_uint8), c_uint32]),
    ("ReadFirmwareVersion", c_int32, [POINTER(c_uint8), c_uint32]),
    ("WriteDisplay", c_int32, [POINTER(c_char), c_uint32]),
    ("ReadIdCodeLength", c_int32, [POINTER(c_uint8)]),
    ("ReadIdCodes", c_int32, [POINTER(c_uint8), c_uint32]),
    ("ErrorCode2String", c_bool, [POINTER(c_char), c_uint32, c_int32]),
]

_KELBIOS_FUNCTIONS: List[_Prototype] = [
    ("PCIEKELInitHardwareDriver", c_uint32, [c_uint32, POINTER(c_uint32), POINTER(c_uint32)]),
    ("PCIEKELCloseHardwareDriver", c_uint32, []),
    ("PCIEKELReadConfigRequest", c_uint32,
     [c_uint32, c_uint32, POINTER(c_uint32), POINTER(c_uint32), POINTER(c_uint32), POINTER(c_uint32)]),
    ("PCIEKELWriteConfigCompletion", c_uint32, [POINTER(c_uint32), c_uint32, c_uint32]),
    ("PCIEKELGetTrainedLink", c_uint32, [POINTER(c_uint32), POINTER(c_uint32)]),
]

_lock = threading.Lock()
_loaded: Dict[str, ctypes.CDLL] = {}
_settings_at_load: Dict[str, Optional[str]] = {}
_kelbios_folder: Optional[str] = None


def version_text(word: int) -> str:
    """``major.minor.patch`` of a version word as ``QuorUsbVersion()`` returns it."""
    return "%d.%d.%d" % ((word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF)


def encode_version(major: int, minor: int, patch: int) -> int:
    return (major << 16) | (minor << 8) | patch


def _where(name: str) -> str:
    folder = os.environ.get(LIB_DIR_VARIABLE)
    return os.path.join(folder, name) if folder else name


def _open(name: str) -> ctypes.CDLL:
    path = _where(name)
    try:
        # Global, so that the simulated card the card library loads later
        # and the BIOS find the names of the one card library.
        return ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
    except OSError as error:
        where = ("in %s=%s" % (LIB_DIR_VARIABLE, os.environ[LIB_DIR_VARIABLE])
                 if os.environ.get(LIB_DIR_VARIABLE) else "on the library path")
        raise LibraryNotFoundError(
            "%s was not found %s (%s). Install the KEL card libraries (the Debian package "
            "quorusb, or `cmake --install` of the host software) or set %s to the folder "
            "that holds %s and %s." % (name, where, error, LIB_DIR_VARIABLE, QUORUSB_LIBRARY, KELBIOS_LIBRARY)
        ) from None


def _declare(library: ctypes.CDLL, name: str, functions: List[_Prototype]) -> None:
    minimum = "%d.%d.%d" % MINIMUM_VERSION
    for function, result, arguments in functions:
        try:
            entry = getattr(library, function)
        except AttributeError:
            raise LibraryVersionError(
                "%s (%s) lacks %s: it is older than the %s this package needs; install a newer "
                "release of the KEL card libraries." % (name, library._name, function, minimum)
            ) from None
        entry.restype = result
        entry.argtypes = arguments


def _check_version(library: ctypes.CDLL) -> None:
    found = library.QuorUsbVersion()
    if found < encode_version(*MINIMUM_VERSION):
        raise LibraryVersionError(
            "%s (%s) is version %s, older than the %d.%d.%d this package needs; install a newer "
            "release of the KEL card libraries." % (QUORUSB_LIBRARY, library._name, version_text(found),
                                                    *MINIMUM_VERSION)
        )


def quorusb() -> ctypes.CDLL:
    """The card library, loaded and checked on first use."""
    with _lock:
        library = _loaded.get(QUORUSB_LIBRARY)
        if library is None:
            library = _open(QUORUSB_LIBRARY)
            _declare(library, QUORUSB_LIBRARY, _QUORUSB_FUNCTIONS[:1])
            _check_version(library)
            _declare(library, QUORUSB_LIBRARY, _QUORUSB_FUNCTIONS)
            _loaded[QUORUSB_LIBRARY] = library
            _settings_at_load.update({v: os.environ.get(v) for v in PROCESS_SETTINGS})
        return library


def kelbios() -> ctypes.CDLL:
    """The BIOS library (after the card library), loaded on first use."""
    quorusb()
    with _lock:
        library = _loaded.get(KELBIOS_LIBRARY)
        if library is None:
            library = _open(KELBIOS_LIBRARY)
            _declare(library, KELBIOS_LIBRARY, _KELBIOS_FUNCTIONS)
            _loaded[KELBIOS_LIBRARY] = library
            global _kelbios_folder
            _kelbios_folder = os.getcwd()
        return library


def loaded() -> bool:
    """Whether the card library has been loaded in this process."""
    return QUORUSB_LIBRARY in _loaded


def settings_at_load() -> Dict[str, Optional[str]]:
    """``QUORUSB_BACKEND`` and ``QUORUSB_CLOCK`` as they were when the card
    library was loaded (empty before)."""
    return dict(_settings_at_load)


def bios_log_path() -> str:
    """Where the BIOS library opened its log when it was loaded (loading it
    now if it is not): ``Logs/kelbios.log`` under the folder current then."""
    kelbios()
    return os.path.join(_kelbios_folder or os.curdir, LOG_FOLDER, BIOS_LOG)


def library_version() -> str:
    """The loaded card library's own version text."""
    text = quorusb().QuorUsbVersionString()
    return text.decode() if text else ""
