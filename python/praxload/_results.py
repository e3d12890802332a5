"""Result codes and the exceptions that carry them."""

import enum
import os
from typing import Optional, Union


class Result(enum.IntEnum):
    """praxload_result: what an operation ended with."""

    OK = 0
    BOOTLOADER_NOT_HEARD = 1
    HANDSHAKE_FAILED = 2
    ERASE_FAILED = 3
    SEGMENT_TOO_LONG = 4
    PACKET_REFUSED = 5
    BAD_ANSWER = 6
    NO_ANSWER = 7
    DATA_INCOMPLETE = 8
    CANCELLED = 9
    NO_FILE = 10
    DATA_NEEDS_8_BITS = 11

    INVALID_ARGUMENT = 20
    CANNOT_OPEN = 21
    NOT_A_SERVICE_FILE = 22
    OUT_OF_MEMORY = 23
    BUSY = 24

    PORT_CANNOT_OPEN = 30
    PORT_BUSY = 31
    PORT_FAILED = 32

    SAVE_TEMP_FOLDER_UNUSABLE = 41
    SAVE_BUSY = 42
    SAVE_TEMP_COPY_FAILED = 43
    SAVE_SOURCE_CHANGED = 44
    SAVE_UNSAFE_TARGET_LINK = 45
    SAVE_TARGET_FOLDER_UNUSABLE = 46
    SAVE_WRITE_FAILED = 47
    SAVE_DISK_FULL = 48
    SAVE_REPLACE_FAILED = 49
    SAVE_FIELD_NOT_SAVABLE = 50
    SAVE_HEADER_TOO_LONG = 51
    SAVE_TARGET_IS_TEMP_FILE = 52
    SAVE_NOT_A_SERVICE_FILE = 54

    @property
    def text(self) -> str:
        """The library's stable short English text for this result."""
        return result_text(self)


def result_text(code: int) -> str:
    from ._library import load

    return load().praxload_result_text(int(code)).decode("ascii", "replace")


def as_result(code: int) -> Union[Result, int]:
    """The Result for code, or the bare number for a code this package does
    not know (a newer library)."""
    try:
        return Result(code)
    except ValueError:
        return code


class PraxLoadError(Exception):
    """Base of the errors the library reports; .result is the code, .text
    the library's text for it."""

    def __init__(self, result: int, message: Optional[str] = None) -> None:
        self.result = as_result(result)
        self.text = result_text(result)
        super().__init__(message or self.text)


class OpenError(PraxLoadError):
    """A file could not be opened, or is not a valid service file."""

    def __init__(self, result: int, filename: str) -> None:
        self.filename = filename
        super().__init__(result, "%s: %s" % (filename, result_text(result)))


class PortError(PraxLoadError):
    """A serial port could not be opened: Result.PORT_BUSY when another
    host holds it, Result.PORT_CANNOT_OPEN when it is missing or no serial
    port; .port names it, .reason is the serial-line library's account
    ("/dev/ttyS9 is not a serial port (not a terminal)"), which the
    message shows."""

    def __init__(self, result: int, port: str, reason: str = "") -> None:
        self.port = port
        self.reason = reason
        if not reason:
            message = "%s: %s" % (port, result_text(result))
        else:
            message = reason if port in reason else "%s: %s" % (port, reason)
        super().__init__(result, message)


class SaveError(PraxLoadError):
    """A save failed: .result says why, .errno is the system's error number
    behind it (0 where none applies)."""

    def __init__(self, result: int, filename: str, errno: int) -> None:
        self.filename = filename
        self.errno = errno
        message = "cannot save %s: %s" % (filename, result_text(result))
        if errno:
            message += " (%s)" % os.strerror(errno)
        super().__init__(result, message)


class DownloadError(PraxLoadError):
    """A probe or download ended without success; .result tells why
    (Result.PACKET_REFUSED, Result.NO_ANSWER, ...). .reason is the line's
    account where it has one (on_port: "/dev/ttyUSB0: hung up" for
    Result.PORT_FAILED, a line setting the port refused), shown after the
    text; "" otherwise."""

    def __init__(self, result: int, reason: str = "") -> None:
        self.reason = reason
        text = result_text(result)
        super().__init__(result, "%s: %s" % (text, reason) if reason else text)
