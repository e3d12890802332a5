"""ServiceFile: reading and editing header fields, saving, and the errors
of opening and saving."""

import errno
import os
import subprocess
import sys

import pytest

import praxload
from conftest import HEADER, data_area, tool_environment


def test_fields_edited_and_saved_read_back(write_file):
    data = data_area([300])
    path = write_file(HEADER + data, "fw-\u00fc.prg")  # a name beyond ASCII, saved in place
    latin = bytes(range(0x80, 0x100)).decode("latin-1")
    with praxload.ServiceFile(path) as f:
        assert (f.comment, f.command, f.address_range, f.sw_revision) == ("py", "[DL(4)]", "0-1FFFF", "V1")
        f.sw_revision = "V1.3"
        f.comment = "field build: 12"  # ':' is escaped in the file
        f.address_range = "0-1FFFF"
        f.specials = "PREFIX=x;"
        f.device_type = latin
        f.save()
        assert f.filename == str(path)
        assert f.prefix == "x"
        with pytest.raises(AttributeError):
            f.prefix = "y"
    assert path.read_bytes().endswith(b":" + data)
    with praxload.ServiceFile(path) as f:
        assert f.sw_revision == "V1.3"
        assert f.comment == "field build: 12"
        assert f.address_range == "00000000-0001FFFF"
        assert f.device_type == latin
        assert f.prefix == "x"
        assert f.get_field(praxload.Field.COMMENT) == b"field build: 12"
        assert f.data_length == len(data)


@pytest.mark.parametrize(
    "comment",
    [pytest.param(b"a\0b", id="nul-inside"), pytest.param(b"c" * 1500, id="longer-than-a-first-read")],
)
def test_field_values_come_back_whole(write_file, comment):
    with praxload.ServiceFile(write_file(comment + b":[DL(4)]:0-1:1:V1:T:S:")) as f:
        assert f.get_field(praxload.Field.COMMENT) == comment
        assert f.comment == comment.decode("latin-1")


def test_save_under_another_name_leaves_the_original(write_file, tmp_path):
    path = write_file(HEADER + data_area([10]))
    before = path.read_bytes()
    target = tmp_path / "copy.prg"
    with praxload.ServiceFile(path) as f:
        f.order_number = "4711"
        f.save(target)
        assert f.filename == str(target)
    assert path.read_bytes() == before
    with praxload.ServiceFile(target) as f:
        assert f.order_number == "4711"


def test_raw_image_becomes_a_service_file(write_file, tmp_path):
    image = data_area([2000])
    path = write_file(image, "fw.bin")
    with praxload.ServiceFile(path, raw_image=True) as f:
        assert f.data_length == len(image)
        f.command = "[DL(4)]"
        f.address_range = "0-FFFF"
        f.save(tmp_path / "wrapped.prg")
    assert (tmp_path / "wrapped.prg").read_bytes() == b":[DL(4)]:00000000-0000FFFF:::::" + image


@pytest.mark.parametrize(
    "content, result",
    [
        pytest.param(None, praxload.Result.CANNOT_OPEN, id="missing"),
        pytest.param(b"note::0-1:1:V1:T:S:data", praxload.Result.NOT_A_SERVICE_FILE, id="empty-command"),
        pytest.param(b"note:cmd:0-1", praxload.Result.NOT_A_SERVICE_FILE, id="header-incomplete"),
    ],
)
def test_open_refuses_what_is_no_service_file(write_file, tmp_path, content, result):
    path = tmp_path / "fw.prg" if content is None else write_file(content)
    with pytest.raises(praxload.OpenError) as caught:
        praxload.ServiceFile(path)
    assert caught.value.result is result
    assert caught.value.filename == str(path)


def missing_folder(f, tmp_path):
    return tmp_path / "no-such-folder" / "fw.prg"


def folder_as_target(f, tmp_path):
    (tmp_path / "a-folder").mkdir()
    return tmp_path / "a-folder"


def field_ends_with_backslash(f, tmp_path):
    f.comment = "ends with \\"
    return None


def header_too_long(f, tmp_path):
    f.comment = "x" * 2100
    return None


@pytest.mark.parametrize(
    "prepare, result, error_number",
    [
        pytest.param(missing_folder, praxload.Result.SAVE_TARGET_FOLDER_UNUSABLE, errno.ENOENT, id="missing-folder"),
        pytest.param(folder_as_target, praxload.Result.SAVE_TARGET_FOLDER_UNUSABLE, errno.EISDIR, id="folder"),
        pytest.param(field_ends_with_backslash, praxload.Result.SAVE_FIELD_NOT_SAVABLE, 0, id="backslash"),
        pytest.param(header_too_long, praxload.Result.SAVE_HEADER_TOO_LONG, 0, id="header-too-long"),
    ],
)
def test_save_error_carries_the_reason(write_file, tmp_path, prepare, result, error_number):
    path = write_file(HEADER + data_area([10]))
    before = path.read_bytes()
    with praxload.ServiceFile(path) as f:
        target = prepare(f, tmp_path)
        with pytest.raises(praxload.SaveError) as caught:
            f.save(target)
    error = caught.value
    assert (error.result, error.errno) == (result, error_number)
    assert error.text == result.text and error.text in str(error)
    assert error.filename == str(target or path)
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "value, error",
    [
        pytest.param("a\0b", ValueError, id="nul"),
        pytest.param("\ud800", ValueError, id="surrogate-of-no-byte"),
        pytest.param(None, TypeError, id="none"),
        pytest.param(4711, TypeError, id="int"),
        pytest.param(1.5, TypeError, id="float"),
        pytest.param([b"x"], TypeError, id="list"),
    ],
)
def test_bad_values_are_refused_and_set_nothing(write_file, value, error):
    path = write_file(HEADER + data_area([10]))
    before = path.read_bytes()
    with praxload.ServiceFile(path) as f:
        with pytest.raises(error):
            f.comment = value
        with pytest.raises(error):
            f.set_field(praxload.Field.DEVICE_TYPE, value)
        assert (f.comment, f.device_type) == ("py", "T")
        f.save()
    assert path.read_bytes() == before


def test_closed_file_is_refused(write_file):
    f = praxload.ServiceFile(write_file(HEADER))
    f.close()
    with pytest.raises(ValueError):
        f.comment  # noqa: B018


@pytest.mark.parametrize(
    "value, stored",
    [
        pytest.param("\u00fc \u20ac", "\u00fc \u20ac".encode(), id="utf-8"),
        pytest.param(b"\xfc", b"\xfc", id="byte-that-is-no-utf-8"),
        pytest.param("\udcfc", b"\xfc", id="that-byte-as-read"),
        pytest.param(bytearray(b"X"), b"X", id="bytearray"),
        pytest.param(memoryview(b"X:"), b"X:", id="memoryview"),
    ],
)
def test_field_is_bytes_and_reads_as_the_tool_wrote_it(write_file, tmp_path, value, stored):
    # The tool stores its argument's bytes; the package stores the same
    # bytes for the value, and reads the tool's file back as that value.
    by_tool = write_file(HEADER + data_area([10]), "tool.prg")
    tool = [os.environ["PRAXLOAD_TOOL"], "edit", os.fsencode(by_tool), "--comment", stored]
    subprocess.run(tool, check=True, capture_output=True, env=tool_environment())
    by_package = write_file(HEADER + data_area([10]), "package.prg")
    with praxload.ServiceFile(by_package) as f:
        f.comment = value
        f.save()
    assert by_package.read_bytes() == by_tool.read_bytes()
    with praxload.ServiceFile(by_tool) as f:
        assert f.get_field(praxload.Field.COMMENT) == stored
        assert f.comment == stored.decode("utf-8", "surrogateescape")
        assert f.comment.encode("utf-8", "surrogateescape") == stored
def test_missing_library_is_named(tmp_path):
    env = dict(os.environ, PRAXLOAD_LIBRARY=str(tmp_path / "libPraxLoad.so"))
    code = "import praxload\ntry:\n    praxload.library_version()\nexcept praxload.LibraryNotFoundError as e:\n    print(e)\n"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert "PRAXLOAD_LIBRARY" in out and str(tmp_path / "libPraxLoad.so") in out
