"""Where the host software's sources are, for the tests that compare with
them (headers, test dumps, tools); and the suite in reverse order, to catch
tests that pass only through what an earlier one did or left."""
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]


def pytest_addoption(parser):
    parser.addoption("--reverse-order", action="store_true",
                     help="run the tests in the reverse of the order they were collected in")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--reverse-order"):
        items.reverse()


@pytest.fixture(scope="session")
def source() -> Path:
    return SOURCE
