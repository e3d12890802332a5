"""ServiceFile and Downloader over the library's C interface."""

import ctypes
import enum
import inspect
import itertools
import operator
import os
import threading
import weakref
from typing import Any, Callable, List, NamedTuple, Optional, TypeVar, Union

from . import _library
from ._interrupt import SigintCancels
from ._line import PACKET_TIMEOUT_MS, SHORTEST_PACKET_TIMEOUT_MS, Line, Setting
from ._results import DownloadError, OpenError, PortError, Result, SaveError

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Text = Union[str, bytes, bytearray, memoryview]
Progress = Callable[..., None]

_Self = TypeVar("_Self", bound="_Handle")

MODE_BOOT = 1
MODE_DOWNLOAD = 2
# PRAXLOAD_BAUDRATE_MAX_LENGTH: the longest download baud rate text.
BAUDRATE_MAX_LENGTH = 9


class Field(enum.IntEnum):
    """praxload_field."""

    FILENAME = 0
    COMMENT = 1
    COMMAND = 2
    ADDRESS_RANGE = 3
    ORDER_NUMBER = 4
    SW_REVISION = 5
    DEVICE_TYPE = 6
    SPECIALS = 7
    PREFIX = 8


# Field values are bytes; their text is UTF-8, with bytes that are not
# UTF-8 kept as surrogates (as os.fsdecode does), so every value
# round-trips and text written by the tool reads as written.
ENCODING = "utf-8"
ERRORS = "surrogateescape"


class Phase(enum.IntEnum):
    """praxload_phase: what a downloader is doing."""

    IDLE = 0
    PROBE = 1
    HANDSHAKE = 2
    ERASE = 3
    TRANSFER = 4


class ProgressInfo(NamedTuple):
    """The numbers beside a progress text: the phase, and the bytes of the
    data area the device has acknowledged so far of those a complete
    download sends (0 until the transfer has walked the file)."""

    phase: Phase
    bytes_acknowledged: int
    bytes_total: int


def _encode(value: object, what: str) -> bytes:
    if isinstance(value, str):
        try:
            data = value.encode(ENCODING, ERRORS)
        except UnicodeEncodeError as error:
            raise ValueError("%s: %s" % (what, error)) from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))
    if b"\0" in data:
        raise ValueError("%s must not hold a NUL character" % what)
    return data


def _decode(value: bytes) -> str:
    return value.decode(ENCODING, ERRORS)


def _path(path: PathLike) -> bytes:
    return _encode(os.fsencode(path), "a path")


def _copied_out(copy: Callable[[Any, int], int]) -> bytes:
    """A text that a C function copies into a buffer as snprintf does,
    returning its full length: asked again with room when it was cut."""
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = copy(buffer, size)
        if length < size:
            return buffer.raw[:length]
        size = length + 1


# The library calls back with the context pointer of its host; it names an
# entry here. Weak, so that an object the program drops is freed.
_sessions: "weakref.WeakValueDictionary[int, Downloader]" = weakref.WeakValueDictionary()
_keys = itertools.count(1)


def _host_callback(prototype: Any, failed: Any) -> Callable[[Callable[..., Any]], Any]:
    """Makes body a callback of the library: it runs for the session that
    the context names, and nothing it raises reaches the library."""

    def wrap(body: Callable[..., Any]) -> Any:
        def callback(context: Optional[int], *args: Any) -> Any:
            session = None
            try:
                session = _sessions.get(context or 0)
                return failed if session is None else session._callback(failed, body, session, *args)
            except BaseException as error:  # raised outside the body, e.g. by a signal handler
                if session is not None:
                    session._fail(error)
                return failed

        return prototype(callback)

    return wrap


@_host_callback(_library.SEND, False)
def _send(session: "Downloader", data: Any, count: int) -> bool:
    return bool(session._on_send(ctypes.string_at(data, count)))


@_host_callback(_library.RECEIVE, 0)
def _receive(session: "Downloader", buffer: Any, max_count: int, end_char: int) -> int:
    answer = session._on_receive(max_count, end_char)[:max_count]
    ctypes.memmove(buffer, answer, len(answer))
    return len(answer)


@_host_callback(_library.SHOW_PROGRESS, None)
def _show_progress(session: "Downloader", text: Optional[bytes], value: float) -> None:
    session._on_progress(_decode(text or b""), value)


@_host_callback(_library.REPORT_ERROR, None)
def _report_error(session: "Downloader", code: int) -> None:
    session._on_error(code)


@_host_callback(_library.SET_DRIVER_MODE, None)
def _set_driver_mode(session: "Downloader", mode: int) -> None:
    session._on_driver_mode(mode)


class _FieldProperty:
    """A header field as a property: reads give str (UTF-8, other bytes as
    surrogates), writes take str or bytes-like; get_field() and set_field()
    are the bytes view."""

    def __init__(self, field: Field, writable: bool = True) -> None:
        self.field = field
        self.writable = writable

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, instance: "Optional[_Fields]", owner: type) -> Any:
        if instance is None:
            return self
        value = instance.get_field(self.field)
        # The file name is a path: in the file system's encoding.
        return os.fsdecode(value) if self.field == Field.FILENAME else _decode(value)

    def __set__(self, instance: "_Fields", value: Any) -> None:
        if not self.writable:
            raise AttributeError("%s is read-only" % self.name)
        instance.set_field(self.field, _path(value) if self.field == Field.FILENAME else value)


class _Handle:
    """An object of the library, freed by close(), on leaving a with block,
    or when the program drops it."""

    _handle: Optional[int] = None

    def _own(self, handle: int, free: Callable[..., None], *free_args: Any) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, free, handle, *free_args)

    def close(self) -> None:
        """Frees the library's object; the instance is unusable after."""
        if self._handle is not None:
            self._handle = None
            self._finalizer()

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("operation on a closed %s" % type(self).__name__)
        return self._handle


class _Fields(_Handle):
    """The header fields and the save of a service file, through the C
    functions whose names the subclass gives."""

    _GET_FIELD = "praxload_get_field"
    _SET_FIELD = "praxload_set_field"
    _SAVE = "praxload_save"
    _SAVE_ERROR_NUMBER = "praxload_save_error_number"

    filename = _FieldProperty(Field.FILENAME)
    comment = _FieldProperty(Field.COMMENT)
    command = _FieldProperty(Field.COMMAND)
    address_range = _FieldProperty(Field.ADDRESS_RANGE)
    order_number = _FieldProperty(Field.ORDER_NUMBER)
    sw_revision = _FieldProperty(Field.SW_REVISION)
    device_type = _FieldProperty(Field.DEVICE_TYPE)
    specials = _FieldProperty(Field.SPECIALS)
    prefix = _FieldProperty(Field.PREFIX, writable=False)

    def __init__(self) -> None:
        self._lib = _library.load()

    def get_field(self, field: Field) -> bytes:
        """A field's value as bytes (escapes removed, as the library gives it)."""
        get = getattr(self._lib, self._GET_FIELD)
        return _copied_out(lambda buffer, size: get(self._live(), int(field), buffer, size))

    def set_field(self, field: Field, value: Text) -> None:
        """Sets a field from str (UTF-8, surrogates as their bytes) or
        bytes-like (the library escapes ':' and normalises the address
        range); nothing reaches the disk before save()."""
        name = Field(field).name.lower()
        result = getattr(self._lib, self._SET_FIELD)(self._live(), int(field), _encode(value, name))
        if result != Result.OK:
            raise ValueError("cannot set %s: %s" % (name, Result(result).text))

    def save(self, path: Optional[PathLike] = None) -> None:
        """Saves the file under path, or in place; afterwards the object
        stands for the saved file. Raises SaveError with the reason."""
        target = self.get_field(Field.FILENAME) if path is None else _path(path)
        result = getattr(self._lib, self._SAVE)(self._live(), target)
        if result != Result.OK:
            error_number = getattr(self._lib, self._SAVE_ERROR_NUMBER)(self._live())
            raise SaveError(result, os.fsdecode(target), error_number)


class ServiceFile(_Fields):
    """A service file, opened for reading its header and editing it.

        with praxload.ServiceFile("fw.prg") as f:
            f.sw_revision = "V1.3"
            f.save()

    Raises OpenError when the file cannot be opened or is not a valid
    service file. With raw_image, path is a bare firmware image that
    save() turns into a service file."""

    _GET_FIELD = "praxload_file_get_field"
    _SET_FIELD = "praxload_file_set_field"
    _SAVE = "praxload_file_save"
    _SAVE_ERROR_NUMBER = "praxload_file_save_error_number"

    def __init__(self, path: PathLike, raw_image: bool = False) -> None:
        super().__init__()
        handle = ctypes.c_void_p()
        result = self._lib.praxload_file_open(_path(path), raw_image, ctypes.byref(handle))
        if handle.value:
            self._own(handle.value, self._lib.praxload_file_close)
        if result != Result.OK:
            self.close()
            raise OpenError(result, os.fsdecode(path))

    @property
    def data_length(self) -> int:
        """Bytes of the data area (the whole image for a raw image)."""
        return int(self._lib.praxload_file_data_length(self._live()))

    def __repr__(self) -> str:
        if self._handle is None:
            return "<praxload.ServiceFile closed>"
        return "<praxload.ServiceFile %r>" % self.filename


def _takes_info(progress: Progress) -> bool:
    try:
        inspect.signature(progress).bind(None, None, None)
    except (TypeError, ValueError):  # two parameters, or no signature to read
        return False
    return True


# Results after which a download goes on: a probe that heard nothing does
# not stop it.
_GOES_ON = (Result.OK, Result.BOOTLOADER_NOT_HEARD)


def _free_on_port(downloader: int, serial: Any, port: int) -> None:
    # The downloader first: it uses the port until it is freed.
    _library.load().praxload_downloader_free(downloader)
    serial.praxload_serial_close(port)


class Downloader(_Fields):
    """Downloads service files into a device on line.

    line is a serial.Serial, or any object with read(n), write(data) and
    the settable attributes baudrate, bytesize (7, 8), parity ("N", "E")
    and timeout (seconds) in pyserial's sense; flush(), in_waiting,
    reset_input_buffer() and reset_output_buffer() are used when present.
    The downloader sets them during probe() and download() and puts them
    back afterwards, with unread input discarded. Downloader.on_port()
    opens a port by its name through the serial-line library instead.

    answer_timeout: how long one read waits for the device's answer to a
    packet (and, in the erase, between the library's checks), in seconds:
    the serial-line library's 2 s unless set; a time below its shortest,
    0.2 s, is taken as 0.2 s.
    software_parity: None finds out whether the port takes 7E1 and emulates
    it when not (pseudo-terminals); True always emulates; False never."""

    def __init__(
        self,
        line: object,
        path: Optional[PathLike] = None,
        *,
        download_baudrate: int = 57600,
        old_bootloader: bool = False,
        answer_timeout: float = PACKET_TIMEOUT_MS / 1e3,
        software_parity: Optional[bool] = None,
    ) -> None:
        super().__init__()
        self._start()
        self._host = _library.Host(self._key, _send, _receive, _show_progress, _report_error, _set_driver_mode)
        handle = self._lib.praxload_downloader_new(ctypes.byref(self._host))
        if not handle:
            raise MemoryError("praxload_downloader_new failed")
        self._own(handle, self._lib.praxload_downloader_free)
        answer_timeout = max(answer_timeout, SHORTEST_PACKET_TIMEOUT_MS / 1e3)
        self._line: Optional[Line] = Line(line, answer_timeout, software_parity)
        self._serial: Optional[tuple] = None
        self._configure(path, download_baudrate, old_bootloader)

    @classmethod
    def on_port(
        cls,
        port: PathLike,
        path: Optional[PathLike] = None,
        *,
        download_baudrate: int = 57600,
        old_bootloader: bool = False,
    ) -> "Downloader":
        """A downloader on the serial port named port ("/dev/ttyUSB0", a
        /dev/serial/by-id link, "COM5"), opened through the serial-line
        library for this host alone: the line side (answers, 7E1, the
        turnaround) is done there. The port is released by close(), on
        leaving a with block, or when the object is dropped:

            with praxload.Downloader.on_port("/dev/ttyUSB0", "fw.prg") as d:
                d.download()

        Raises PortError with Result.PORT_BUSY when another host holds the
        port, Result.PORT_CANNOT_OPEN when it is missing or no serial port,
        with the line's reason ("... is not a serial port (not a
        terminal)"); LibraryNotFoundError without the serial-line library.
        A failed probe or download gives the line's reason too, where it
        has one (DownloadError.reason: "/dev/ttyUSB0: hung up").

        The serial-line library puts the line back at the boot setting
        after a download: a further download needs no probe."""
        serial = _library.load_serial()
        self = cls.__new__(cls)
        _Fields.__init__(self)
        self._start()
        line = ctypes.c_void_p()
        reason = ctypes.create_string_buffer(512)
        result = serial.praxload_serial_open_with_message(_path(port), ctypes.byref(line), reason, len(reason))
        if result != Result.OK:
            raise PortError(result, os.fsdecode(port), _decode(reason.value))
        self._user = _library.User(self._key, _show_progress, _report_error)
        handle = serial.praxload_serial_downloader_new(line, ctypes.byref(self._user))
        if not handle:
            serial.praxload_serial_close(line)
            raise MemoryError("praxload_serial_downloader_new failed")
        self._own(handle, _free_on_port, serial, line.value)
        self._line = None
        self._serial = (serial, line.value)
        try:
            self._configure(path, download_baudrate, old_bootloader)
        except BaseException:
            self.close()
            raise
        return self

    def _start(self) -> None:
        self._key = next(_keys)
        self._error: Optional[BaseException] = None
        self._cancel_requested = False
        self._progress: Optional[Progress] = None
        self._progress_info = False
        # Guards the handle against a free under a running operation: the
        # thread running one, and a close() that waits for it to end.
        # Reentrant: Ctrl-C's handler cancels on the thread that may hold it.
        self._state = threading.Condition(threading.RLock())
        self._runner: Optional[threading.Thread] = None
        self._close_pending = False
        _sessions[self._key] = self

    def _configure(self, path: Optional[PathLike], download_baudrate: int, old_bootloader: bool) -> None:
        self.download_baudrate = download_baudrate
        self.old_bootloader = old_bootloader
        if path is not None:
            self.open(path)

    def __repr__(self) -> str:
        if self._handle is None:
            return "<praxload.Downloader closed>"
        return "<praxload.Downloader %r>" % (self.filename or None)

    @property
    def line(self) -> object:
        """The line object given, None for a downloader from on_port()."""
        return None if self._line is None else self._line.port

    def open(self, path: PathLike, raw_image: bool = False) -> None:
        """Opens the service file to download; raises OpenError."""
        result = self._lib.praxload_open(self._live(), _path(path), raw_image)
        if result != Result.OK:
            raise OpenError(result, os.fsdecode(path))

    def close_file(self) -> None:
        self._lib.praxload_close(self._live())

    @property
    def download_baudrate(self) -> int:
        """The baud rate the device is told to use for the transfer: an int
        above 0 of at most BAUDRATE_MAX_LENGTH digits (TypeError for other
        types, ValueError for other numbers; a refused one changes
        nothing)."""
        return int(self._lib.praxload_download_baudrate(self._live()))

    @download_baudrate.setter
    def download_baudrate(self, rate: int) -> None:
        # Checked whole before the library hears of it: a refused rate
        # changes nothing, neither here nor in what the device is sent.
        if isinstance(rate, bool):
            raise TypeError("download baud rate must be an int, not bool")
        rate = operator.index(rate)
        text = str(rate).encode("ascii")
        if rate <= 0 or len(text) > BAUDRATE_MAX_LENGTH:
            raise ValueError("download baud rate %r refused: at most %d digits, above 0" % (rate, BAUDRATE_MAX_LENGTH))
        result = self._lib.praxload_set_download_baudrate(self._live(), text)
        if result != Result.OK:
            raise ValueError("download baud rate %r refused: %s" % (rate, Result(result).text))

    @property
    def old_bootloader(self) -> bool:
        """Set by probe() when an old (7E1) bootloader answered."""
        return bool(self._lib.praxload_old_bootloader(self._live()))

    @old_bootloader.setter
    def old_bootloader(self, value: bool) -> None:
        self._lib.praxload_set_old_bootloader(self._live(), bool(value))

    @property
    def boot_mode_parameters(self) -> str:
        """"9600,8,N,1", or "9600,7,E,1" for an old bootloader."""
        return self._lib.praxload_boot_mode_parameters(self._live()).decode("ascii")

    @property
    def phase(self) -> Phase:
        """What the downloader is doing; Phase.IDLE outside probe() and
        download(). Readable from inside a progress callback or from
        another thread."""
        return Phase(self._read(self._lib.praxload_current_phase))

    @property
    def bytes_acknowledged(self) -> int:
        """Bytes of the data area the device acknowledged in the running or
        last download."""
        return int(self._read(self._lib.praxload_bytes_acknowledged))

    @property
    def bytes_total(self) -> int:
        """Bytes of the data area a complete download sends once; 0 until
        the transfer has walked the file."""
        return int(self._read(self._lib.praxload_bytes_total))

    def _read(self, getter: Callable[[int], int]) -> int:
        # The getters other threads may call: no close() frees under them.
        with self._state:
            return getter(self._live())

    def cancel(self) -> None:
        """Stops a running probe() or download(), which then raises
        DownloadError(Result.CANCELLED). Safe from any thread."""
        with self._state:
            self._cancel_requested = True
            self._cancel_in_library()

    def close(self) -> None:
        """Frees the library's object (and on_port's port); the instance is
        unusable after. A running probe() or download() is cancelled
        first and never loses its object under it: from another thread,
        close() waits until it has returned; from inside its progress
        callback, the object is freed as it returns (it raises
        DownloadError(Result.CANCELLED))."""
        with self._state:
            if self._runner is not None:
                self._close_pending = True
                self.cancel()
                if self._runner is threading.current_thread():
                    return
                while self._runner is not None:
                    self._state.wait()
            super().close()

    def probe(self) -> bool:
        """Listens for the bootloader; True when heard. Hearing the old
        kind sets old_bootloader."""
        result = self._run([self._lib.praxload_probe], None)
        return result == Result.OK

    def download(self, progress: Optional[Progress] = None, *, probe: bool = True) -> None:
        """Runs the whole download of the open file: probe (unless
        probe=False), switch to download mode, erase, transfer.

        progress(text, value) gets the library's status texts: value 0.0
        starts a phase, -1.0 is the erase, then the percentage sent. A
        progress that takes a third positional argument is called as
        progress(text, value, info), info a ProgressInfo (the phase, the
        bytes acknowledged and the bytes in all).
        Raises DownloadError with .result on failure; KeyboardInterrupt when
        Ctrl-C cancelled it; an exception that progress raised, after
        cancelling. A cancel() at any point of the call, the probe
        included, stops it."""
        steps = [self._lib.praxload_probe] if probe else []
        self._run(steps + [self._lib.praxload_download], progress)

    def _run(self, steps: List[Callable[[int], int]], progress: Optional[Progress]) -> int:
        # The steps are one operation: a cancel during one of them holds
        # for the rest, which the library would start with a clear flag.
        with self._state:
            handle = self._live()
            if self._runner is not None:
                raise RuntimeError("the downloader is already running an operation")
            self._runner = threading.current_thread()
            self._cancel_requested = False
        try:
            self._error = None
            self._progress = progress
            self._progress_info = progress is not None and _takes_info(progress)
            result = Result.OK
            with SigintCancels(self.cancel) as sigint:
                for step in steps:
                    if self._cancel_requested or self._error is not None:
                        result = Result.CANCELLED
                        break
                    result = self._step(step, handle)
                    if result not in _GOES_ON:
                        break
            failed = result not in _GOES_ON
            reason = self._line_reason() if failed and self._error is None else ""
            error, self._error, self._progress = self._error, None, None
        finally:
            with self._state:
                self._runner = None
                if self._close_pending:
                    super().close()
                self._state.notify_all()
        if error is not None:
            raise error
        if sigint.interrupted:
            raise KeyboardInterrupt
        if failed:
            raise DownloadError(result, reason)
        return result

    def _line_reason(self) -> str:
        # The serial-line library's account of a failed or refusing line;
        # the pyserial line raises its own errors.
        if self._serial is None:
            return ""
        serial, line = self._serial
        return _decode(_copied_out(lambda buffer, size: serial.praxload_serial_message(line, buffer, size)))

    def _step(self, operation: Callable[[int], int], handle: int) -> int:
        line = self._line
        if line is None:
            return operation(handle)
        try:
            line.take()
            # A second download starts sending at the line setting in
            # force: start from boot mode.
            line.configure(Setting.parse(self.boot_mode_parameters))
            return operation(handle)
        finally:
            line.give_back()

    # -- the host callbacks --------------------------------------------------

    def _callback(self, failed: Any, work: Callable[..., Any], *args: Any) -> Any:
        # Nothing may escape into the library: the first exception is kept,
        # the operation cancelled, and the exception raised once it returns.
        if self._error is not None or self._cancel_requested:
            self._cancel_in_library()
            return failed
        try:
            return work(*args)
        except BaseException as error:  # KeyboardInterrupt too
            self._fail(error)
            return failed

    def _fail(self, error: BaseException) -> None:
        if self._error is None:
            self._error = error
        self._cancel_in_library()

    def _cancel_in_library(self) -> None:
        if self._handle is not None:
            self._lib.praxload_cancel(self._handle)

    def _on_send(self, data: bytes) -> bool:
        assert self._line is not None
        return self._line.send(data)

    def _on_receive(self, max_count: int, end_char: int) -> bytes:
        assert self._line is not None
        return self._line.receive(max_count, end_char, self._cancelled)

    def _cancelled(self) -> bool:
        return self._cancel_requested

    def _on_progress(self, text: str, value: float) -> None:
        if self._progress is None:
            return
        if self._progress_info:
            handle = self._live()
            info = ProgressInfo(
                Phase(self._lib.praxload_current_phase(handle)),
                int(self._lib.praxload_bytes_acknowledged(handle)),
                int(self._lib.praxload_bytes_total(handle)),
            )
            self._progress(text, value, info)
        else:
            self._progress(text, value)

    def _on_error(self, code: int) -> None:
        pass

    def _on_driver_mode(self, mode: int) -> None:
        assert self._line is not None
        if mode == MODE_DOWNLOAD:
            self._line.configure(Setting(self.download_baudrate, 8, "N"))
        elif mode == MODE_BOOT:
            self._line.configure(Setting.parse(self.boot_mode_parameters))
