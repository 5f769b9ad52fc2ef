"""examples/endpoint.py answers the simulated system under test so that the
space it reads back is the dump, for every dump of the test data."""
import subprocess
import sys
from pathlib import Path

import pytest

from kelcard.simulation import SutReport, read_dump_rows

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "endpoint.py"
DUMPS = sorted((Path(__file__).resolve().parents[2] / "tests" / "data" / "pci-config").glob("*.dump"))


def test_the_example_is_short():
    assert len(EXAMPLE.read_text().splitlines()) < 60


@pytest.mark.parametrize("dump", DUMPS, ids=[d.stem for d in DUMPS])
def test_the_system_under_test_reads_the_dump_back(kel_sim, dump):
    done = subprocess.run([sys.executable, str(EXAMPLE), str(dump)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Requests answered: " in done.stdout
    report = kel_sim.report()
    assert report is not None, "the system under test wrote no report"
    assert report.wrong_completions == 0
    assert report.space == read_dump_rows(dump.read_text())


def test_a_file_without_rows_and_a_wrong_call_are_refused(kel_sim, tmp_path):
    empty = tmp_path / "empty.dump"
    empty.write_text("01:00.0 Class 0200: nothing\n")
    for arguments, said in [([str(empty)], "0 bytes of rows; a dump has 256 or 4096"), ([], "usage: endpoint.py DUMP")]:
        done = subprocess.run([sys.executable, str(EXAMPLE)] + arguments, capture_output=True, text=True, timeout=60)
        assert done.returncode == 1
        assert said in done.stderr
