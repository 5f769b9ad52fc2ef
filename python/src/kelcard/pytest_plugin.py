"""pytest fixtures for the simulated card, so that tests of a responder run
without hardware (in CI, say). Installed with the package; pytest finds it
through its entry point.

- ``kel_sim``: the simulated card (``QUORUSB_BACKEND=sim``, virtual clock:
  sleeps and time-outs take no real time), power-cycled for the test, the
  current folder the test's own (pytest's ``tmp_path``) with ``Logs/`` and a
  ``gen3_ex_kel.rbf`` it accepts, the system under test's report going to a
  file of the test's own. Change settings with
  ``kel_sim.configure(name=value, ...)``; read the report with
  ``kel_sim.report()``. After the test it closes the :class:`kelcard.Bios` or
  :class:`kelcard.Card` the test left open.
- ``kel_bios``: a :class:`kelcard.Bios` brought up on that card, closed after
  the test.
- ``kel_card``: a :class:`kelcard.Card` open on that card, closed after the test.

The card library chooses its backend and clock once per process, so the
fixtures must come before any other use of kelcard in the test run. The
libraries open their logs when they are loaded: the fixtures load them in a
folder of the session (``kel_sim_folder``), whose ``Logs/`` then holds the
logs of the whole run (``kel_sim.log_path``).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator

import pytest

from . import _library
from .bios import Bios, release_open_bios
from .card import Card, release_open_card
from .simulation import (IMAGE_BYTES, SETTING_PREFIX, SimulatedCard, library_loaded_for_simulation, power_cycle,
                         setting_variable, write_image)

BIOS_TIMEOUT_MS = 10000


@pytest.fixture(scope="session")
def kel_sim_folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The folder the fixtures load the card libraries in: they open their
    logs in its ``Logs/`` for the rest of the run."""
    folder = tmp_path_factory.mktemp("kel-sim")
    (folder / _library.LOG_FOLDER).mkdir()
    return folder


@pytest.fixture
def kel_sim(kel_sim_folder: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[SimulatedCard]:
    """The simulated card, power-cycled with its default settings, in a
    folder of the test's own."""
    why = library_loaded_for_simulation()
    if why:
        pytest.fail(why, pytrace=False)
    for name in list(os.environ):
        if name.startswith(SETTING_PREFIX):
            monkeypatch.delenv(name)
    monkeypatch.delenv("QUORUSB_CAPTURE", raising=False)
    monkeypatch.setenv("QUORUSB_BACKEND", "sim")
    monkeypatch.setenv("QUORUSB_CLOCK", "virtual")
    monkeypatch.setenv(setting_variable("fpga_stream_bytes"), str(IMAGE_BYTES))
    report = tmp_path / "sut-report.txt"
    monkeypatch.setenv(setting_variable("sut_report"), str(report))
    monkeypatch.chdir(kel_sim_folder)
    # Loaded here (once), the libraries open their logs in this folder's Logs/.
    log_path = Path(_library.bios_log_path())
    # What one test leaves in its folder (kelbios.ini, say) no other sees;
    # Logs/ for the programs a test starts.
    (tmp_path / _library.LOG_FOLDER).mkdir(exist_ok=True)
    write_image(tmp_path)
    monkeypatch.chdir(tmp_path)
    power_cycle()
    yield SimulatedCard(tmp_path, report, monkeypatch.setenv, log_path)
    # The card takes one connection at a time: what the test left open
    # would fail every later test's bring-up.
    release_open_bios()
    release_open_card()


@pytest.fixture
def kel_bios(kel_sim: SimulatedCard) -> Iterator[Bios]:
    """The BIOS, brought up on the simulated card."""
    with Bios(BIOS_TIMEOUT_MS) as bios:
        yield bios


@pytest.fixture
def kel_card(kel_sim: SimulatedCard) -> Iterator[Card]:
    """The simulated card, open through the flat interface."""
    with Card() as card:
        yield card
