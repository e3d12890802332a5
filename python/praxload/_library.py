"""Finds and loads the PraxLoad shared library and declares its C interface."""

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional, Tuple

from ._version import __version__

# The C interface's ABI; a library of another major version is refused.
ABI_MAJOR = int(__version__.split(".")[0])

c_bool = ctypes.c_bool
c_char_p = ctypes.c_char_p
c_double = ctypes.c_double
c_int = ctypes.c_int
c_int32 = ctypes.c_int32
c_size_t = ctypes.c_size_t
c_uint8 = ctypes.c_uint8
c_uint32 = ctypes.c_uint32
c_uint64 = ctypes.c_uint64
c_void_p = ctypes.c_void_p
c_uint8_p = ctypes.POINTER(c_uint8)

SEND = ctypes.CFUNCTYPE(c_bool, c_void_p, c_uint8_p, c_uint32)
RECEIVE = ctypes.CFUNCTYPE(c_int32, c_void_p, c_uint8_p, c_uint32, c_uint8)
SHOW_PROGRESS = ctypes.CFUNCTYPE(None, c_void_p, c_char_p, c_double)
REPORT_ERROR = ctypes.CFUNCTYPE(None, c_void_p, c_int32)
SET_DRIVER_MODE = ctypes.CFUNCTYPE(None, c_void_p, c_int)


class Host(ctypes.Structure):
    _fields_ = [
        ("context", c_void_p),
        ("send", SEND),
        ("receive", RECEIVE),
        ("show_progress", SHOW_PROGRESS),
        ("report_error", REPORT_ERROR),
        ("set_driver_mode", SET_DRIVER_MODE),
    ]


class User(ctypes.Structure):
    """praxload_user of the serial-line library."""

    _fields_ = [
        ("context", c_void_p),
        ("show_progress", SHOW_PROGRESS),
        ("report_error", REPORT_ERROR),
    ]


class LibraryNotFoundError(OSError):
    """The PraxLoad library could not be found or loaded, or is of another
    major version. The message names the file and every place looked in,
    one a line, with what went wrong there. Put the library's folder on
    LD_LIBRARY_PATH (PATH on Windows), or set PRAXLOAD_LIBRARY to its path."""


# name, result type, argument types
_PROTOTYPES = [
    ("praxload_downloader_new", c_void_p, [ctypes.POINTER(Host)]),
    ("praxload_downloader_free", None, [c_void_p]),
    ("praxload_open", c_int, [c_void_p, c_char_p, c_bool]),
    ("praxload_close", None, [c_void_p]),
    ("praxload_save", c_int, [c_void_p, c_char_p]),
    ("praxload_save_error_number", c_int, [c_void_p]),
    ("praxload_get_field", c_size_t, [c_void_p, c_int, ctypes.c_char_p, c_size_t]),
    ("praxload_set_field", c_int, [c_void_p, c_int, c_char_p]),
    ("praxload_set_download_baudrate", c_int, [c_void_p, c_char_p]),
    ("praxload_boot_mode_parameters", c_char_p, [c_void_p]),
    ("praxload_old_bootloader", c_bool, [c_void_p]),
    ("praxload_set_old_bootloader", None, [c_void_p, c_bool]),
    ("praxload_probe", c_int, [c_void_p]),
    ("praxload_download", c_int, [c_void_p]),
    ("praxload_cancel", None, [c_void_p]),
    ("praxload_current_phase", c_int, [c_void_p]),
    ("praxload_bytes_acknowledged", c_uint64, [c_void_p]),
    ("praxload_bytes_total", c_uint64, [c_void_p]),
    ("praxload_download_baudrate", c_char_p, [c_void_p]),
    ("praxload_file_open", c_int, [c_char_p, c_bool, ctypes.POINTER(c_void_p)]),
    ("praxload_file_close", None, [c_void_p]),
    ("praxload_file_get_field", c_size_t, [c_void_p, c_int, ctypes.c_char_p, c_size_t]),
    ("praxload_file_set_field", c_int, [c_void_p, c_int, c_char_p]),
    ("praxload_file_save", c_int, [c_void_p, c_char_p]),
    ("praxload_file_save_error_number", c_int, [c_void_p]),
    ("praxload_file_data_length", c_uint64, [c_void_p]),
    ("praxload_result_text", c_char_p, [c_int]),
    ("praxload_version", c_char_p, []),
]

_SERIAL_PROTOTYPES = [
    ("praxload_serial_open_with_message", c_int, [c_char_p, ctypes.POINTER(c_void_p), ctypes.c_char_p, c_size_t]),
    ("praxload_serial_message", c_size_t, [c_void_p, ctypes.c_char_p, c_size_t]),
    ("praxload_serial_close", None, [c_void_p]),
    ("praxload_serial_downloader_new", c_void_p, [c_void_p, ctypes.POINTER(User)]),
]


def _file_names(base: str) -> List[str]:
    if sys.platform == "win32":
        return ["lib%s.dll" % base, "%s.dll" % base]
    if sys.platform == "darwin":
        return ["lib%s.%d.dylib" % (base, ABI_MAJOR), "lib%s.dylib" % base]
    return ["lib%s.so.%d" % (base, ABI_MAJOR), "lib%s.so" % base]


def _prefixes() -> List[Path]:
    """The prefixes the package may have been installed into with the
    library: the one above the package's own folder and the interpreter's."""
    here = Path(__file__).resolve().parent
    found: List[Path] = []
    # <prefix>/lib/python3.X/site-packages/praxload (Lib/site-packages on Windows).
    # Debian's pip puts `--prefix P` installs under P/local.
    for ancestor in list(here.parents)[:5]:
        if ancestor.name.lower() in ("lib", "lib64"):
            prefix = ancestor.parent
            for candidate in (prefix, prefix.parent) if prefix.name == "local" else (prefix,):
                if candidate not in found:
                    found.append(candidate)
    for prefix in (sys.prefix, sys.base_prefix):
        path = Path(prefix)
        if path not in found:
            found.append(path)
    return found


def _folders(beside: str) -> List[Path]:
    """Where a library is looked for before the system's loader: the folder
    beside (the core library's, for the serial-line library), this
    package's folder and the prefixes'."""
    here = Path(__file__).resolve().parent
    folders = [Path(beside).parent] if os.path.isabs(beside) else []
    folders.append(here)
    multiarch = getattr(sys.implementation, "_multiarch", None)
    for prefix in _prefixes():
        subdirs = ["bin", "Library/bin"] if sys.platform == "win32" else ["lib", "lib64"]
        if multiarch and sys.platform != "win32":
            subdirs.append("lib/" + multiarch)
        folders.extend(prefix / sub for sub in subdirs)
    if sys.platform == "win32":
        # A bare DLL name is not looked for along PATH any more.
        folders.extend(Path(entry) for entry in os.environ.get("PATH", "").split(os.pathsep) if entry)
    distinct: List[Path] = []
    for folder in folders:
        if folder not in distinct:
            distinct.append(folder)
    return distinct


# What the system's loader is called in the message.
_SYSTEM_LOADER = "the system's loader" if sys.platform == "win32" else \
    "the system's loader (LD_LIBRARY_PATH, the loader cache)"
_LOADER_VARIABLE = "PATH" if sys.platform == "win32" else "LD_LIBRARY_PATH"


def candidates(variable: str = "PRAXLOAD_LIBRARY", base: str = "PraxLoad",
               beside: str = "") -> List[Tuple[str, List[str]]]:
    """Where a library is looked for, in order, as (place, files): the path
    in variable alone when it is set, else each folder of _folders with the
    files of the library there, then the system's loader with the bare
    names (LD_LIBRARY_PATH, the loader cache; PATH on Windows)."""
    explicit = os.environ.get(variable)
    if explicit:
        return [("%s=%s" % (variable, explicit), [explicit])]
    names = _file_names(base)
    places = [(str(folder), [str(folder / name) for name in names if (folder / name).is_file()])
              for folder in _folders(beside)]
    return places + [(_SYSTEM_LOADER, names)]


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_path = ""


def _declare(library: ctypes.CDLL, prototypes: list) -> None:
    for name, result, arguments in prototypes:
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


def _load_first(places: List[Tuple[str, List[str]]], prototypes: list, what: str,
                base: str, variable: str) -> Tuple[ctypes.CDLL, str]:
    reasons = []
    for place, files in places:
        if not files:
            reasons.append((place, "not there"))
        for candidate in files:
            try:
                library = ctypes.CDLL(candidate)
                _declare(library, prototypes)
            except (OSError, AttributeError) as error:
                reasons.append((place, str(error)))
                continue
            if prototypes is _PROTOTYPES:
                version = library.praxload_version().decode("ascii", "replace")
                if version.split(".")[0] != str(ABI_MAJOR):
                    reasons.append((place, "%s is version %s, this package needs %d.x" % (candidate, version,
                                                                                          ABI_MAJOR)))
                    continue
            return library, candidate
    # The same form as the C# binding's LibraryNotFoundException.
    raise LibraryNotFoundError(
        "%s (%s) was not found; looked in:\n%s\nPut its folder on %s, or set %s to its path."
        % (what, _file_names(base)[0], "\n".join("  %s: %s" % reason for reason in reasons), _LOADER_VARIABLE,
           variable)
    )


def load() -> ctypes.CDLL:
    """The loaded library; loads it on first use."""
    global _library, _path
    if _library is not None:
        return _library
    with _lock:
        if _library is None:
            _library, _path = _load_first(candidates(), _PROTOTYPES, "the PraxLoad library", "PraxLoad",
                                          "PRAXLOAD_LIBRARY")
        return _library


_serial: Optional[ctypes.CDLL] = None


def load_serial() -> ctypes.CDLL:
    """The serial-line library (libPraxLoadSerial), loaded after the core
    library on first use: PRAXLOAD_SERIAL_LIBRARY, else beside the core
    library, else where the core library is looked for."""
    global _serial
    load()
    if _serial is not None:
        return _serial
    with _lock:
        if _serial is None:
            places = candidates("PRAXLOAD_SERIAL_LIBRARY", "PraxLoadSerial", _path)
            _serial, _ = _load_first(places, _SERIAL_PROTOTYPES, "the PraxLoad serial-line library",
                                     "PraxLoadSerial", "PRAXLOAD_SERIAL_LIBRARY")
        return _serial


def path() -> str:
    """The path or name the library was loaded from."""
    load()
    return _path
