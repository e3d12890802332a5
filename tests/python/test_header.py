"""The package's numbers are the C headers': every result code, field,
phase and line mode, the host side of the line's numbers, and the
version, compared by name and value, so that a change on one side alone
fails here."""

import re
from pathlib import Path
from typing import Dict

import pytest

import praxload
from praxload import _core, _library, _line

INCLUDE = Path(__file__).resolve().parents[2] / "include" / "praxload"


def enumerators(block: str) -> Dict[str, int]:
    """NAME -> value of a C enumerator list, implicit values counted on."""
    block = re.sub(r"/\*.*?\*/", "", block, flags=re.S)
    values: Dict[str, int] = {}
    following = 0
    for name, value in re.findall(r"\b(PRAXLOAD_\w+)\s*(?:=\s*(\w+))?\s*(?:,|$)", block.strip()):
        following = int(value, 0) if value else following
        values[name] = following
        following += 1
    return values


def header_enum(text: str, pattern: str) -> Dict[str, int]:
    found = re.search(r"enum\s*" + pattern + r"\s*\{(.*?)\}", text, flags=re.S)
    assert found, "no enum %s in praxload_c.h" % pattern
    return enumerators(found.group(1))


@pytest.fixture(scope="module")
def header() -> str:
    return (INCLUDE / "praxload_c.h").read_text()


def python_names(enum_type, prefix: str) -> Dict[str, int]:
    return {prefix + member.name: int(member) for member in enum_type}


@pytest.mark.parametrize(
    "enum_name, python_type, prefix, not_a_value",
    [
        ("praxload_result", praxload.Result, "PRAXLOAD_", "PRAXLOAD_RESULT_MAX_ENUM"),
        ("praxload_field", praxload.Field, "PRAXLOAD_FIELD_", "PRAXLOAD_FIELD_MAX_ENUM"),
        ("praxload_phase", praxload.Phase, "PRAXLOAD_PHASE_", None),
    ],
)
def test_enumerations_match_the_header(header, enum_name, python_type, prefix, not_a_value):
    expected = header_enum(header, enum_name)
    expected.pop(not_a_value, None)
    assert python_names(python_type, prefix) == expected


def test_line_modes_and_limits_match_the_header(header):
    found = re.search(r"enum\s*\{([^}]*PRAXLOAD_MODE_BOOT[^}]*)\}", header, flags=re.S)
    assert found
    assert {"PRAXLOAD_MODE_BOOT": _core.MODE_BOOT, "PRAXLOAD_MODE_DOWNLOAD": _core.MODE_DOWNLOAD} == enumerators(
        found.group(1)
    )
    limit = re.search(r"#define PRAXLOAD_BAUDRATE_MAX_LENGTH (\d+)", header)
    assert limit and praxload.BAUDRATE_MAX_LENGTH == int(limit.group(1))


def test_version_is_the_headers_and_the_librarys():
    text = (INCLUDE / "Version.h").read_text()
    parts = [re.search(r"#define PRAXLOAD_VERSION_%s (\d+)" % part, text).group(1) for part in ("MAJOR", "MINOR", "PATCH")]
    assert praxload.__version__ == ".".join(parts)
    assert _library.ABI_MAJOR == int(parts[0])
    assert praxload.library_version() == praxload.__version__


def test_line_numbers_are_the_serial_headers():
    # Every PRAXLOAD_LINE_* of the serial-line library, by its name without
    # the prefix: the pyserial line has each, and no other.
    text = (INCLUDE / "serial.h").read_text()
    defines = {name: int(value, 0) for name, value in re.findall(r"^#define PRAXLOAD_LINE_(\w+)\s+(\w+)\s*$", text, re.M)}
    assert defines, "no PRAXLOAD_LINE_ defines in serial.h"
    ours = {name: value for name, value in vars(_line).items() if name in defines or name.endswith(("_MS", "_US"))}
    assert {name: ours.get(name) for name in defines} == defines
    assert set(ours) <= set(defines), "numbers of the line that serial.h lacks"
