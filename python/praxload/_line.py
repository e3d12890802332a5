"""The host's side of the line: a pyserial Serial, or any object with
read(n), write(data) and the settable attributes baudrate, bytesize,
parity and timeout, driven under the library's receive contract."""

import ctypes
import os
import select
import time
from typing import Any, Callable, NamedTuple, Optional

try:
    import fcntl
    import termios
except ImportError:  # Windows: the driver does parity and latency
    fcntl = None  # type: ignore[assignment]
    termios = None  # type: ignore[assignment]

# The host side of the line in numbers, those every host of the
# serial-line library keeps to: its header's PRAXLOAD_LINE_* (serial.h),
# the same names without the prefix, tied by tests/python/test_header.py.
#
# A read with end character 0 (the probe and the handshake, which poll and
# pause themselves) waits POLL_WAIT_MS for a first byte and ends after
# POLL_QUIET_MS of silence once bytes have come; one with end character CR
# (the erase, the read after each packet) waits PACKET_TIMEOUT_MS (a host
# may shorten it to SHORTEST_PACKET_TIMEOUT_MS) and, holding no ACK or NAK
# yet, ends after QUIET_CHARACTERS character times of BITS_PER_CHARACTER
# bits, at least ANSWER_QUIET_US. An answer is decided by its first ACK or
# NAK; the CR within STRAGGLER_WINDOW_MS after it is the answer's. Before
# a line change the bytes of the last write get TURNAROUND_MS at the old
# setting. A write fails when the port takes nothing for WRITE_WAIT_MS, or
# for twice the time the bytes take on the wire when longer.
POLL_WAIT_MS = 50
PACKET_TIMEOUT_MS = 2000
SHORTEST_PACKET_TIMEOUT_MS = 200
TURNAROUND_MS = 25
POLL_QUIET_MS = 20
QUIET_CHARACTERS = 4
ANSWER_QUIET_US = 200
BITS_PER_CHARACTER = 10
ACK = 0x06
NAK = 0x15
CR = 0x0D
STRAGGLER_WINDOW_MS = 20
WRITE_WAIT_MS = 2000

# A read slice: the longest a receive sits before it looks at a cancel
# request (and the quiet gap when the rate is unknown).
SLICE = 0.02


class SerialStruct(ctypes.Structure):
    """struct serial_struct of <linux/serial.h>: what TIOCGSERIAL gives and
    TIOCSSERIAL takes, the driver's low-latency flag among its flags."""

    _fields_ = [
        ("type", ctypes.c_int),
        ("line", ctypes.c_int),
        ("port", ctypes.c_uint),
        ("irq", ctypes.c_int),
        ("flags", ctypes.c_int),
        ("xmit_fifo_size", ctypes.c_int),
        ("custom_divisor", ctypes.c_int),
        ("baud_base", ctypes.c_int),
        ("close_delay", ctypes.c_ushort),
        ("io_type", ctypes.c_char),
        ("reserved_char", ctypes.c_char),
        ("hub6", ctypes.c_int),
        ("closing_wait", ctypes.c_ushort),
        ("closing_wait2", ctypes.c_ushort),
        ("iomem_base", ctypes.c_void_p),
        ("iomem_reg_shift", ctypes.c_ushort),
        ("port_high", ctypes.c_uint),
        ("iomap_base", ctypes.c_ulong),
    ]


ASYNC_LOW_LATENCY = 1 << 13
TIOCGSERIAL = getattr(termios, "TIOCGSERIAL", None)
TIOCSSERIAL = getattr(termios, "TIOCSSERIAL", None)


class Setting(NamedTuple):
    baudrate: int
    bytesize: int
    parity: str  # "N" or "E"

    @classmethod
    def parse(cls, text: str) -> "Setting":
        """From the library's "9600,8,N,1" form."""
        baud, bits, parity, _stop = text.split(",")
        return cls(int(baud), int(bits), parity)


def even_parity_form(byte: int) -> int:
    """The byte with bit 7 set when bits 0 to 6 hold an odd number of ones:
    the bits of a 7E1 frame, as an 8N1 port sends them."""
    low = byte & 0x7F
    return low | 0x80 if bin(low).count("1") % 2 else low


_PARITY_TABLE = bytes(even_parity_form(b) for b in range(256))
_STRIP_TABLE = bytes(b & 0x7F for b in range(256))


class Line:
    """Borrows a line object for one operation and gives it back as found."""

    def __init__(
        self,
        port: object,
        answer_timeout: float,
        software_parity: Optional[bool],
        clock: Callable[[], float] = time.monotonic,
        ioctl: Optional[Callable[[int, int, Any], Any]] = None,
    ) -> None:
        self.port = port
        self.answer_timeout = answer_timeout
        self.software_parity_wanted = software_parity
        self.software_parity = False
        self.clock = clock
        self.pending = b""
        self.last_write = 0.0
        self.saved: Optional[tuple] = None
        self.straggler = 0
        self.straggler_until = 0.0
        self.fd: Optional[int] = None
        self.drain = False
        # The serial-driver calls (fcntl.ioctl), and the port's serial_struct
        # as found while low latency is turned on for the borrow.
        self.ioctl = ioctl if ioctl is not None else getattr(fcntl, "ioctl", None)
        self.serial_found: Optional[tuple] = None

    # -- borrowing -------------------------------------------------------

    def take(self) -> None:
        port = self.port
        self.saved = (port.baudrate, port.bytesize, port.parity, port.timeout)  # type: ignore[attr-defined]
        self._set("timeout", SLICE)
        self.pending = b""
        self.straggler = 0
        self.fd = self._pollable_fd()
        self.drain = self.fd is not None and termios is not None and os.isatty(self.fd)
        self._low_latency_on()
        self._discard_input()

    def _pollable_fd(self) -> Optional[int]:
        # An object with a descriptor that select() takes and a count of
        # waiting bytes (pyserial on POSIX) keeps no data of its own: it is
        # waited on, read and written through the descriptor, exactly and at
        # once.
        fileno = getattr(self.port, "fileno", None)
        if fileno is None or not hasattr(self.port, "in_waiting"):
            return None
        try:
            fd = fileno()
            select.select([fd], [], [], 0)
            return fd
        except Exception:
            return None

    def _low_latency_on(self) -> None:
        # A USB adapter's driver (ftdi_sio and others) holds a short answer
        # up to 16 ms unless its low-latency mode is on: half the line's
        # time at high rates. Where the port has the mode (Linux serial
        # drivers; not a pseudo-terminal), it is on while the line is ours.
        fileno = getattr(self.port, "fileno", None)
        if self.ioctl is None or TIOCGSERIAL is None or fileno is None:
            return
        try:
            fd = fileno()
            found = bytearray(ctypes.sizeof(SerialStruct))
            self.ioctl(fd, TIOCGSERIAL, found)
        except Exception:  # no serial driver behind it
            return
        serial = SerialStruct.from_buffer_copy(found)
        if serial.flags & ASYNC_LOW_LATENCY:
            return  # on already: it stays as found
        serial.flags |= ASYNC_LOW_LATENCY
        try:
            self.ioctl(fd, TIOCSSERIAL, bytes(serial))
        except OSError:  # the driver refuses it: go on without
            return
        self.serial_found = (fd, bytes(found))

    def _low_latency_back(self) -> None:
        if self.serial_found is None:
            return
        fd, found = self.serial_found
        self.serial_found = None
        try:
            self.ioctl(fd, TIOCSSERIAL, found)  # type: ignore[misc]
        except OSError:
            pass  # the port went away: nothing to put back

    def give_back(self) -> None:
        """Drops what was not read and puts the caller's setting back, the
        driver's low latency included."""
        self.pending = b""
        self.straggler = 0
        self._wait_turnaround()
        self._low_latency_back()
        reset_output = getattr(self.port, "reset_output_buffer", None)
        if reset_output is not None:
            reset_output()
        self._discard_input()
        if self.saved is not None:
            baudrate, bytesize, parity, timeout = self.saved
            self._set("baudrate", baudrate)
            self._set("bytesize", bytesize)
            self._set("parity", parity)
            self._set("timeout", timeout)
            self.saved = None
        self.software_parity = False

    def _discard_input(self) -> None:
        reset = getattr(self.port, "reset_input_buffer", None)
        if reset is not None:
            reset()

    def _set(self, name: str, value: object) -> None:
        # pyserial applies every assignment to the port at once: skip the
        # ones that change nothing.
        if getattr(self.port, name) != value:
            setattr(self.port, name, value)

    # -- the callbacks' work ------------------------------------------------

    def configure(self, setting: Setting) -> None:
        """Puts the line at setting; the new setting is in force on return."""
        self._wait_turnaround()
        self._set("baudrate", setting.baudrate)
        seven_even = setting.bytesize == 7 and setting.parity == "E"
        software = bool(self.software_parity_wanted) and seven_even
        if seven_even and not software:
            try:
                self._set("parity", "E")
                self._set("bytesize", 7)
                software = self.software_parity_wanted is None and not self._parity_in_force()
            except Exception:
                if self.software_parity_wanted is False:
                    raise
                software = True
        if software:
            # The port refuses 7E1 or ignores it (a pseudo-terminal): a 7E1
            # frame is an 8N1 frame whose bit 7 is the even parity of bits
            # 0 to 6. pyserial keeps a refused value, so undo both.
            try:
                self._set("parity", "N")
            except Exception:
                pass
            self._set("bytesize", 8)
            self._set("parity", "N")
        elif not seven_even:
            self._set("parity", setting.parity)
            self._set("bytesize", setting.bytesize)
        self.software_parity = software

    def _parity_in_force(self) -> bool:
        fileno = getattr(self.port, "fileno", None)
        if termios is None or fileno is None:
            return True
        try:
            cflag = termios.tcgetattr(fileno())[2]
        except Exception:
            return True  # no terminal behind it (a network port): trust the object
        return (cflag & termios.CSIZE) == termios.CS7 and bool(cflag & termios.PARENB)

    def _wait_turnaround(self) -> None:
        left = self.last_write + TURNAROUND_MS / 1e3 - self.clock()
        if left > 0:
            time.sleep(left)

    def send(self, data: bytes) -> bool:
        self._drop_input()
        if self.software_parity:
            data = data.translate(_PARITY_TABLE)
        if self.fd is not None:
            return self._write_fd(self.fd, data)
        written = self.port.write(data)  # type: ignore[attr-defined]
        flush = getattr(self.port, "flush", None)
        if flush is not None:
            flush()
        self.last_write = self.clock()
        return written is None or written == len(data)

    def _write_fd(self, fd: int, data: bytes) -> bool:
        # What pyserial's write and flush do, without their cost a packet:
        # all of it, then until the driver has sent it (a terminal's).
        view = memoryview(data)
        baudrate = getattr(self.port, "baudrate", 0) or 0
        wire = 2 * len(view) * BITS_PER_CHARACTER / baudrate if baudrate > 0 else 0.0
        room_wait = max(WRITE_WAIT_MS / 1e3, wire)
        while view:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                if not select.select([], [fd], [], room_wait)[1]:
                    return False
        if self.drain:
            termios.tcdrain(fd)
        self.last_write = self.clock()
        return True

    def _drop_input(self) -> None:
        # The device answers nothing before it has this write: whatever has
        # come is left of an earlier answer (a repeated one, noise), and
        # would be taken for this write's. A straggler still to come stays
        # expected.
        dropped = self.pending
        self.pending = b""
        if self.fd is not None:
            while select.select([self.fd], [], [], 0)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except BlockingIOError:
                    break
                if not chunk:
                    break  # hung up: the next read tells
                dropped += chunk
        else:
            waiting = getattr(self.port, "in_waiting", 0) or 0
            if waiting:
                dropped += self.port.read(int(waiting))  # type: ignore[attr-defined]
        if self.straggler and bytes((self.straggler,)) in dropped:
            self.straggler = 0

    def receive(self, max_count: int, end_char: int, cancelled: Callable[[], bool]) -> bytes:
        """One answer: returns at the end character (unless 0), at
        max_count, as soon as an answer to a packet or the erase holds an
        ACK or NAK, after a quiet gap once bytes have come, or when the
        wait for a first byte is over. Bytes after the end character stay
        for the next call."""
        if max_count <= 0:
            return b""
        answer, ended = self._take(b"", max_count, end_char) if self.pending else (b"", False)
        wait = POLL_WAIT_MS / 1e3 if end_char == 0 else self.answer_timeout
        deadline = self.clock() + wait
        while not ended and len(answer) < max_count and not cancelled():
            decided = bool(answer) and end_char != 0 and (ACK in answer or NAK in answer)
            if decided:
                gap = 0.0  # only what has come already
            elif answer:
                gap = self._quiet_gap(end_char)
            else:
                gap = min(SLICE, deadline - self.clock())
            room = max_count - len(answer)
            chunk = self._read_some(room, max(gap, 0.0))
            if chunk:
                self._received(chunk)
                answer, ended = self._take(answer, max_count, end_char)
                # A descriptor's short read took all that had come: a
                # decided answer needs no second look.
                if ended or self.fd is None or len(chunk) == room or end_char == 0:
                    continue
                if ACK in answer or NAK in answer:
                    self._expect_straggler(end_char)
                    break
            elif decided:
                self._expect_straggler(end_char)
                break
            elif answer or self.clock() >= deadline:
                break
        return answer

    def _expect_straggler(self, end_char: int) -> None:
        self.straggler = end_char
        self.straggler_until = self.clock() + STRAGGLER_WINDOW_MS / 1e3

    def _quiet_gap(self, end_char: int) -> float:
        if end_char == 0:
            return POLL_QUIET_MS / 1e3
        baudrate = getattr(self.port, "baudrate", 0) or 0
        if baudrate <= 0:
            return SLICE
        return max(ANSWER_QUIET_US / 1e6, QUIET_CHARACTERS * BITS_PER_CHARACTER / baudrate)

    def _received(self, chunk: bytes) -> None:
        if self.software_parity:
            chunk = chunk.translate(_STRIP_TABLE)
        if self.straggler:
            if chunk[0] == self.straggler and self.clock() <= self.straggler_until:
                chunk = chunk[1:]
            self.straggler = 0
        self.pending += chunk

    def _take(self, answer: bytes, max_count: int, end_char: int):
        room = max_count - len(answer)
        count = min(room, len(self.pending))
        ended = False
        if end_char != 0:
            end = self.pending.find(bytes((end_char,)), 0, count)
            if end >= 0:
                count, ended = end + 1, True
        answer += self.pending[:count]
        self.pending = self.pending[count:]
        return answer, ended

    def _read_some(self, room: int, wait: float) -> bytes:
        """What has arrived, waiting at most wait for a first byte. An
        object that cannot be waited on exactly gets one read of a byte,
        which waits at most its timeout (a slice)."""
        port = self.port
        if self.fd is not None:
            if not select.select([self.fd], [], [], wait)[0]:
                return b""
            try:
                data = os.read(self.fd, room)
            except BlockingIOError:
                return b""
            if not data:
                raise OSError("the line hung up")
            return data
        waiting = getattr(port, "in_waiting", None)
        if waiting == 0 and wait == 0:
            return b""
        data = port.read(max(1, min(int(waiting or 0), room)))  # type: ignore[attr-defined]
        return bytes(data or b"")
