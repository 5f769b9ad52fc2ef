"""Loading the libraries: found, not found, too old; and the code tables
against the C headers."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

from kelcard import BiosStatus, CardErrorCode, library_version
from kelcard._library import MINIMUM_VERSION

LOAD = textwrap.dedent("""
    import kelcard
    try:
        kelcard.Card()
    except kelcard.KelCardError as error:
        print(type(error).__name__, error)
""")


def load_in_child(library_dir):
    env = dict(os.environ, KELCARD_LIB_DIR=str(library_dir))
    done = subprocess.run([sys.executable, "-c", LOAD], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def fake_library(folder, body):
    source = folder / "fake.c"
    source.write_text(body)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "libQuorUsb.so.1"), str(source)], check=True)


def test_the_library_in_use_is_new_enough(kel_sim):
    assert tuple(int(x) for x in library_version().split(".")) >= MINIMUM_VERSION


def test_a_missing_library_says_what_to_install(tmp_path):
    out = load_in_child(tmp_path)
    assert out.startswith("LibraryNotFoundError libQuorUsb.so.1 was not found in KELCARD_LIB_DIR=%s" % tmp_path)
    assert "Install the KEL card libraries" in out


def test_an_older_library_is_refused(tmp_path):
    fake_library(tmp_path, "unsigned QuorUsbVersion(void) { return 0x010003; }\n")
    out = load_in_child(tmp_path)
    assert out.startswith("LibraryVersionError libQuorUsb.so.1")
    assert "is version 1.0.3, older than the 1.1.0 this package needs" in out


def test_a_library_without_a_needed_function_is_refused(tmp_path):
    fake_library(tmp_path, "unsigned QuorUsbVersion(void) { return 0x010100; }\n")
    out = load_in_child(tmp_path)
    assert out.startswith("LibraryVersionError libQuorUsb.so.1")
    assert "lacks QuorUsbVersionString" in out


def test_a_library_without_a_version_is_refused(tmp_path):
    fake_library(tmp_path, "int Open(void) { return 0; }\n")
    assert "lacks QuorUsbVersion:" in load_in_child(tmp_path)


def header_values(path, pattern):
    return {name: int(value, 16 if value.startswith("0x") else 10)
            for name, value in re.findall(pattern, path.read_text())}


def test_card_error_codes_are_those_of_the_header(source):
    found = header_values(source / "quorusb/include/QuorUsb.h", r"\b(QUOR_(?:OK|ERR_\w+)) = (\d+),")
    assert found == {("QUOR_OK" if c.name == "OK" else "QUOR_ERR_" + c.name): c.value for c in CardErrorCode}


def test_bios_statuses_are_those_of_the_header(source):
    found = header_values(source / "kelbios/include/KelBios.h",
                          r"\b(PCIEKEL_STATUS_\w+) = (?:\(int\))?(0x[0-9A-Fa-f]+|\d+)u?")
    assert found == {"PCIEKEL_STATUS_" + s.name: s.value for s in BiosStatus}


def test_the_package_version_is_the_host_softwares(source):
    import kelcard
    project = re.search(r"project\(QuorUsb VERSION ([\d.]+)", (source / "CMakeLists.txt").read_text()).group(1)
    assert kelcard.__version__ == project
