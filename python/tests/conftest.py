"""Where the host software's sources are, for the tests that compare with
them (headers, test dumps, tools)."""
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def source() -> Path:
    return SOURCE
