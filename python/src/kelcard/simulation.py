"""The simulated card (``QUORUSB_BACKEND=sim``) for tests without hardware.

The card library loads the simulated card, ``libQuorCardSim.so``, from beside
itself. Its settings are ``QUORUSB_SIM_*`` environment variables (listed in
the host software's ``cardsim/README.md``), read at its power-up: the first
use in a process, and each :func:`power_cycle`.
"""

from __future__ import annotations

import ctypes
import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Union

from . import _library

SIM_LIBRARY = "libQuorCardSim.so"
SETTING_PREFIX = "QUORUSB_SIM_"
IMAGE_FILE = "gen3_ex_kel.rbf"
# The configuration stream the fixtures' simulated FPGA takes (the setting
# QUORUSB_SIM_FPGA_STREAM_BYTES): a small one keeps each bring-up quick.
IMAGE_BYTES = 4096

_ROW = re.compile(r"^([0-9a-f]{2,3}): ((?:[0-9a-f]{2} ){15}[0-9a-f]{2})\s*$")
_WRONG = re.compile(r"^wrong completions: (\d+)\s*$")


def setting_variable(name: str) -> str:
    """``sut_report`` -> ``QUORUSB_SIM_SUT_REPORT``."""
    return SETTING_PREFIX + name.upper()


def setting_text(value: Union[str, int, bool]) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def power_cycle() -> None:
    """Takes the simulated card back to power-up with the settings now in
    the environment (all card state cleared, a new system under test). Before
    the card library has loaded the simulated card there is nothing to do:
    it reads the settings at its first use."""
    try:
        sim = ctypes.CDLL(SIM_LIBRARY, mode=os.RTLD_NOLOAD | ctypes.RTLD_GLOBAL)
    except OSError:
        return
    entry = sim.quorusb_cardsim_power_cycle
    entry.restype = ctypes.c_int
    entry.argtypes = []
    if entry() != 0:
        raise RuntimeError("the simulated card could not be power-cycled")


def write_image(folder: Path, size: int = IMAGE_BYTES) -> Path:
    """A configuration stream of ``size`` bytes as ``gen3_ex_kel.rbf`` in
    ``folder``: the simulated FPGA configures from any bytes once
    QUORUSB_SIM_FPGA_STREAM_BYTES of them have come."""
    path = folder / IMAGE_FILE
    path.write_bytes(bytes(i * 131 & 0xFF for i in range(size)))
    return path


@dataclass(frozen=True)
class SutReport:
    """What the simulated system under test wrote when its work was done.

    Attributes:
        text: the whole report.
        space: in ``enumerate`` mode the configuration space it read (256 or
            4096 bytes), else None.
        wrong_completions: the completions it found wrong, when reported.
    """

    text: str
    space: Optional[bytes]
    wrong_completions: Optional[int]

    @classmethod
    def parse(cls, text: str) -> "SutReport":
        space = bytearray()
        wrong = None
        for line in text.splitlines():
            row = _ROW.match(line)
            if row and int(row.group(1), 16) == len(space):
                space += bytes.fromhex(row.group(2))
            found = _WRONG.match(line)
            if found:
                wrong = int(found.group(1))
        return cls(text, bytes(space) if space else None, wrong)


def read_dump_rows(text: str) -> bytes:
    """The bytes of the rows (``00: 86 80 ...``) of the first device in an
    ``lspci -xxx``/``-xxxx`` dump."""
    return SutReport.parse(text.split("\n\n", 1)[0] if "\n\n" in text else text).space or b""


class SimulatedCard:
    """The simulated card of one test, as the ``kel_sim`` fixture hands it out.

    Attributes:
        folder: the test's own current folder, with ``Logs/`` and
            ``gen3_ex_kel.rbf``.
        report_path: where the system under test writes its report
            (``QUORUSB_SIM_SUT_REPORT``).
        log_path: the BIOS log of the process: the library opened it when it
            was loaded, in the folder current then, and writes all of the
            process's runs to it (flushed at each shutdown).
    """

    def __init__(self, folder: Path, report_path: Path, setenv: Callable[[str, str], None],
                 log_path: Path) -> None:
        self.folder = folder
        self.report_path = report_path
        self.log_path = log_path
        self._setenv = setenv

    def configure(self, **settings: Union[str, int, bool]) -> None:
        """Sets simulated card settings by name and power-cycles the card so
        that they apply: ``configure(sut="none", id_codes="01020304")`` sets
        QUORUSB_SIM_SUT and QUORUSB_SIM_ID_CODES. True and False stand for
        1 and 0."""
        for name, value in settings.items():
            self._setenv(setting_variable(name), setting_text(value))
        power_cycle()

    def report(self) -> Optional[SutReport]:
        """The system under test's report, or None while it has written none."""
        if not self.report_path.exists():
            return None
        return SutReport.parse(self.report_path.read_text())


def library_loaded_for_simulation() -> Optional[str]:
    """None when the card library is not loaded yet or was loaded for the
    simulated card on the virtual clock; else why not."""
    if not _library.loaded():
        return None
    was = _library.settings_at_load()
    if was.get("QUORUSB_BACKEND") != "sim" or was.get("QUORUSB_CLOCK") != "virtual":
        return ("the card library was loaded in this process with QUORUSB_BACKEND=%s and QUORUSB_CLOCK=%s, "
                "before the kelcard fixtures could choose the simulated card on the virtual clock; use the "
                "fixtures before any other use of kelcard, or set both variables for the whole run"
                % (was.get("QUORUSB_BACKEND"), was.get("QUORUSB_CLOCK")))
    return None
