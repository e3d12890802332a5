"""The package's side of the line under the library's receive contract, on
a scripted port that is no pyserial object (read, write and four
attributes only)."""

import errno
import itertools
from typing import List, Optional

import pytest

from praxload import _line
from praxload._line import ASYNC_LOW_LATENCY, Line, SerialStruct, Setting


class ScriptedPort:
    """Bytes arrive in bursts: each read takes from the current burst, and
    a read that finds it empty moves on to the next burst (a quiet gap)."""

    def __init__(self, bursts: List[bytes], refuse_7e1: bool = False) -> None:
        self.bursts = list(bursts)
        self.refuse_7e1 = refuse_7e1
        self.written = b""
        self.reads = 0
        self._settings = {"baudrate": 9600, "bytesize": 8, "parity": "N", "timeout": 1.0}

    def __getattr__(self, name: str):
        if name in ("baudrate", "bytesize", "parity", "timeout"):
            return self.__dict__["_settings"][name]
        raise AttributeError(name)

    def __setattr__(self, name: str, value) -> None:
        if name in ("baudrate", "bytesize", "parity", "timeout"):
            self._settings[name] = value
            if self.refuse_7e1 and value in (7, "E"):
                raise OSError("7E1 not supported")  # a refused value stays, as in pyserial
        else:
            super().__setattr__(name, value)

    def read(self, count: int) -> bytes:
        self.reads += 1
        if not self.bursts:
            return b""
        data, self.bursts[0] = self.bursts[0][:count], self.bursts[0][count:]
        if not data:
            self.bursts.pop(0)
        return data

    def write(self, data: bytes) -> Optional[int]:
        self.written += data
        return len(data)


class CountingPort(ScriptedPort):
    """A port that tells how many bytes wait, as pyserial's does."""

    @property
    def in_waiting(self) -> int:
        return len(self.bursts[0]) if self.bursts else 0


def receive_all(line: Line, calls: int, max_count: int, end_char: int) -> List[bytes]:
    return [line.receive(max_count, end_char, lambda: False) for _ in range(calls)]


@pytest.mark.parametrize(
    "bursts, max_count, end_char, answers",
    [
        pytest.param([b"\x06\r\x15\r"], 49, 13, [b"\x06\r", b"\x15\r"], id="second-answer-kept-for-next-read"),
        pytest.param([b"x" * 60 + b"\r"], 49, 13, [b"x" * 49, b"x" * 11 + b"\r"], id="never-more-than-max-count"),
        pytest.param([b"No Pro", b"gram"], 20, 0, [b"No Pro", b"gram"], id="quiet-gap-ends-handshake-answer"),
        pytest.param([b"E?", b"\r"], 49, 13, [b"E?", b"\r"], id="answer-without-end-char"),
        # An answer is decided by its ACK or NAK: no wait for more, and the
        # CR that straggles after it is not taken for the next answer.
        pytest.param([b"\x06", b"\r", b"\x15\r"], 49, 13, [b"\x06", b"\x15\r"], id="ack-ends-answer-at-once"),
    ],
)
@pytest.mark.parametrize("port_type", [ScriptedPort, CountingPort])
def test_receive_hands_out_one_answer_per_call(port_type, bursts, max_count, end_char, answers):
    ticks = itertools.count()
    line = Line(port_type(bursts), answer_timeout=0.05, software_parity=None, clock=lambda: next(ticks) * 1e-4)
    assert receive_all(line, len(answers), max_count, end_char) == answers


def test_kept_bytes_do_not_wait_for_the_port():
    port = CountingPort([b"\x06\r\x06\r"])
    line = Line(port, answer_timeout=0.05, software_parity=None)
    line.receive(49, 13, lambda: False)
    reads = port.reads
    assert line.receive(49, 13, lambda: False) == b"\x06\r"
    assert port.reads == reads


def test_refused_7e1_is_done_in_software_and_given_back():
    # "No" with bit 7 as even parity, as a 7E1 device sends it.
    port = ScriptedPort([bytes([0x4E | 0x80, 0x6F | 0x80]), b"\x82\x06\r"], refuse_7e1=True)
    line = Line(port, answer_timeout=0.05, software_parity=None)
    line.take()
    line.configure(Setting.parse("9600,7,E,1"))
    assert (port.bytesize, port.parity, line.software_parity) == (8, "N", True)
    assert line.send(b"\x02DL(4,57600)")
    assert port.written == bytes([0x82, 0x44, 0xCC, 0x28, 0xB4, 0xAC, 0x35, 0xB7, 0x36, 0x30, 0x30, 0xA9])
    assert line.receive(49, 13, lambda: False) == b"No"
    line.give_back()
    assert (port.baudrate, port.bytesize, port.parity, port.timeout) == (9600, 8, "N", 1.0)
    assert line.pending == b"" and not line.software_parity


def test_cancel_ends_the_wait_for_an_answer():
    port = ScriptedPort([])
    line = Line(port, answer_timeout=60.0, software_parity=None)
    assert line.receive(49, 13, lambda: port.reads >= 3) == b""
    assert port.reads == 3


class SerialDriver:
    """One port's serial driver as fcntl.ioctl reaches it: TIOCGSERIAL fills
    the caller's buffer with its serial_struct, TIOCSSERIAL takes one; either
    may fail with an errno. Records the flags of every TIOCSSERIAL."""

    FD = 7

    def __init__(self, flags: int, get_errno: int = 0, set_errno: int = 0) -> None:
        self.serial = SerialStruct(type=4, irq=4, flags=flags, baud_base=115200, close_delay=50, closing_wait=3000)
        self.get_errno = get_errno
        self.set_errno = set_errno
        self.sets: List[int] = []

    def __call__(self, fd: int, request: int, arg) -> None:
        assert fd == self.FD
        if request == _line.TIOCGSERIAL:
            if self.get_errno:
                raise OSError(self.get_errno, "TIOCGSERIAL")
            arg[:] = bytes(self.serial)
        elif request == _line.TIOCSSERIAL:
            taken = SerialStruct.from_buffer_copy(arg)
            self.sets.append(taken.flags)
            if self.set_errno:
                raise OSError(self.set_errno, "TIOCSSERIAL")
            self.serial = taken
        else:
            raise AssertionError("unexpected ioctl %#x" % request)


class DescriptorPort(ScriptedPort):
    def fileno(self) -> int:
        return SerialDriver.FD


def without_flags(serial: SerialStruct) -> bytes:
    copy = SerialStruct.from_buffer_copy(bytes(serial))
    copy.flags = 0
    return bytes(copy)


OTHER_FLAG = 1 << 6  # ASYNC_SKIP_TEST: a flag of the driver's own that stays


@pytest.mark.skipif(_line.TIOCGSERIAL is None, reason="no TIOCGSERIAL on this system")
@pytest.mark.parametrize(
    "driver, while_borrowed, sets",
    [
        pytest.param(SerialDriver(OTHER_FLAG), OTHER_FLAG | ASYNC_LOW_LATENCY,
                     [OTHER_FLAG | ASYNC_LOW_LATENCY, OTHER_FLAG], id="turned-on-then-off"),
        pytest.param(SerialDriver(ASYNC_LOW_LATENCY), ASYNC_LOW_LATENCY, [], id="on-already-stays"),
        pytest.param(SerialDriver(0, get_errno=errno.ENOTTY), 0, [], id="no-serial-driver"),
        pytest.param(SerialDriver(0, set_errno=errno.EINVAL), 0, [ASYNC_LOW_LATENCY], id="refused-by-the-driver"),
    ],
)
def test_low_latency_is_on_while_the_line_is_borrowed(driver, while_borrowed, sets):
    found = bytes(driver.serial)
    line = Line(DescriptorPort([]), answer_timeout=0.05, software_parity=None, ioctl=driver)
    line.take()
    assert driver.serial.flags == while_borrowed
    assert without_flags(driver.serial) == without_flags(SerialStruct.from_buffer_copy(found))
    line.give_back()
    assert driver.sets == sets
    assert bytes(driver.serial) == found
