"""PraxLoad from Python: service files and firmware downloads over a serial
line, through the library's C interface (ctypes; nothing to compile).

    import serial, praxload

    with praxload.ServiceFile("fw.prg") as f:
        f.sw_revision = "V1.3"
        f.save()

    with serial.Serial("/dev/ttyUSB0") as line, praxload.Downloader(line, "fw.prg") as d:
        d.download(progress=lambda text, value: print(text, value))

    with praxload.Downloader.on_port("/dev/ttyUSB0", "fw.prg") as d:  # no pyserial
        d.download(progress=lambda text, value, info: print(text, info.bytes_acknowledged))

Field values are bytes; as str they are UTF-8 with surrogateescape.

The library is found through the environment variable PRAXLOAD_LIBRARY (its
path), else next to this package, in the installed prefix, or by the
system's loader; the serial-line library through PRAXLOAD_SERIAL_LIBRARY,
else beside the core library.
"""

from ._core import BAUDRATE_MAX_LENGTH, Downloader, Field, Phase, ProgressInfo, ServiceFile
from ._library import LibraryNotFoundError
from ._library import path as library_path
from ._results import DownloadError, OpenError, PortError, PraxLoadError, Result, SaveError
from ._version import __version__

__all__ = [
    "BAUDRATE_MAX_LENGTH",
    "Downloader",
    "DownloadError",
    "Field",
    "LibraryNotFoundError",
    "OpenError",
    "Phase",
    "PortError",
    "PraxLoadError",
    "ProgressInfo",
    "Result",
    "SaveError",
    "ServiceFile",
    "library_path",
    "library_version",
]


def library_version() -> str:
    """The loaded library's version, such as "3.0.0"."""
    from ._library import load

    return load().praxload_version().decode("ascii")
