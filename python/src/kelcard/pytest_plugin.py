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
- ``kel_replay``: replays a record of ``kel-endpoint --record FILE`` (a real
  platform's enumeration, say) against the test's own responder and tells
  whether every completion came back as recorded.

The card library chooses its backend and clock once per process, so the
fixtures must come before any other use of kelcard in the test run. The
libraries open their logs when they are loaded: the fixtures load them in a
folder of the session (``kel_sim_folder``), whose ``Logs/`` then holds the
logs of the whole run (``kel_sim.log_path``).
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Union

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


# --- replaying a record -------------------------------------------------------

_REPLAY_SUMMARY = re.compile(r"^replayed (\d+), differing (\d+)$")


@dataclass(frozen=True)
class ReplayResult:
    """The outcome of a replay, from the system under test's report.

    Attributes:
        replayed: requests sent again.
        differing: completions that differed from the recorded ones (or did
            not come).
        text: the whole report: the summary line, then the first differences
            (request, expected, got), or where the replay stopped at a bad
            line of the record.
    """

    replayed: int
    differing: int
    text: str

    @property
    def stopped(self) -> bool:
        """The replay stopped early at a line of the record it could not read."""
        return "\nreplay stopped:" in "\n" + self.text

    @property
    def matches(self) -> bool:
        """Every recorded request was replayed and answered as recorded."""
        return self.differing == 0 and not self.stopped


@pytest.fixture
def kel_replay(kel_sim: SimulatedCard,
               request: pytest.FixtureRequest) -> Callable[[Union[str, Path], Callable[[Bios], object]], ReplayResult]:
    """``kel_replay(record, serve)``: the system under test sends the requests
    of ``record`` again (``QUORUSB_SIM_SUT=replay:record``), with their
    recorded gaps on the virtual clock; ``serve(bios)`` is the test's own
    responder, called with the BIOS brought up, answering requests until none
    comes. A relative ``record`` is taken from the folder pytest was started
    in. Returns the :class:`ReplayResult`::

        def test_my_model_answers_as_the_platform_saw(kel_replay):
            result = kel_replay("platform.rec", my_responder)
            assert result.matches, result.text
    """

    def replay(record: Union[str, Path], serve: Callable[[Bios], object]) -> ReplayResult:
        path = Path(request.config.invocation_params.dir) / record
        kel_sim.configure(sut="replay:%s" % path.resolve())
        if kel_sim.report_path.exists():
            kel_sim.report_path.unlink()
        with Bios(BIOS_TIMEOUT_MS) as bios:
            serve(bios)
        text = kel_sim.report_path.read_text() if kel_sim.report_path.exists() else ""
        found = _REPLAY_SUMMARY.match(text.split("\n", 1)[0])
        if not found:
            raise AssertionError("the replay of %s did not finish (report: %r): the responder stopped before the "
                                 "system under test had sent every recorded request" % (record, text))
        return ReplayResult(int(found.group(1)), int(found.group(2)), text)

    return replay
