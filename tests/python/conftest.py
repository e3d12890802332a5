"""Fixtures for the Python package's tests: service files built from
segment lengths, and `praxload simulate` serving a device on a
pseudo-terminal, reached through pyserial.

Environment: PRAXLOAD_LIBRARY (the built library), PRAXLOAD_SERIAL_LIBRARY
(the built serial-line library), PRAXLOAD_TOOL (the built praxload), and
the package on PYTHONPATH."""

import os
import select
import selectors
import signal
import subprocess
import threading
import tty
from pathlib import Path
from typing import Dict, Iterable, List, Optional

import pytest
import serial

HEADER = b"py:[DL(4)]:0-1FFFF:1:V1:T:S:"


def segment(length: int, seed: int, lead: int = 0xA5) -> bytes:
    """Lead byte, big-endian length, four head bytes, then the body (the
    length plus one byte per chunk of 1024), a pattern per segment."""
    chunks = 1 if length == 0 else (length + 1023) // 1024
    body = bytes((i * 31 + seed * 7) & 0xFF for i in range(length + chunks))
    return bytes([lead]) + length.to_bytes(4, "big") + b"\x11\x22\x33\x44" + body


def data_area(lengths: Iterable[int], seven_bit: bool = False) -> bytes:
    data = b"".join(segment(length, seed) for seed, length in enumerate(lengths, 1)) + segment(0, 0, 0x5A)
    # An old bootloader's 7E1 line carries seven bits (keep the lengths'
    # bytes below 0x80 too).
    return bytes(b & 0x7F for b in data) if seven_bit else data


@pytest.fixture
def write_file(tmp_path: Path):
    def write(content: bytes, name: str = "fw.prg") -> Path:
        path = tmp_path / name
        path.write_bytes(content)
        return path

    return write


@pytest.fixture(autouse=True)
def private_tmpdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Saves use a temporary file of their own per test.
    folder = tmp_path / "tmp"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("TMPDIR", str(folder))


def tool_environment() -> Dict[str, str]:
    """The environment for running the tool: a sanitizer runtime preloaded
    for the library clashes with the tool's own."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class Simulator:
    """A `praxload simulate` child: its pseudo-terminal and what it flashed."""

    def __init__(self, tool: str, folder: Path, args: List[str]) -> None:
        self.flashed_file = folder / "flashed.bin"
        erase = [] if "--erase-ms" in args else ["--erase-ms", "100"]
        self.process = subprocess.Popen(
            [tool, "simulate", *erase, "--flashed-file", str(self.flashed_file), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=tool_environment(),
        )
        assert self.process.stdout is not None
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout=10):
                raise RuntimeError("praxload simulate printed no path")
        self.path = self.process.stdout.readline().decode().strip()
        self.output = ""

    def flashed(self) -> bytes:
        return self.flashed_file.read_bytes() if self.flashed_file.exists() else b""

    def stop(self) -> str:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        out, _err = self.process.communicate(timeout=10)
        self.output += out.decode(errors="replace")
        return self.output


@pytest.fixture
def simulator(tmp_path: Path):
    """simulator(*args) starts one; all are stopped after the test."""
    tool = os.environ.get("PRAXLOAD_TOOL")
    if not tool:
        pytest.fail("PRAXLOAD_TOOL must name the built praxload")
    started: List[Simulator] = []

    def start(*args: str) -> Simulator:
        folder = tmp_path / ("sim%d" % len(started))
        folder.mkdir()
        sim = Simulator(tool, folder, list(args))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        if sim.process.poll() is None:
            sim.process.kill()
            sim.process.communicate()


@pytest.fixture
def open_line():
    """open_line(path) opens a pyserial port at 9600 8N1; closed after."""
    lines: List[serial.Serial] = []

    def open_(path: str) -> serial.Serial:
        line = serial.Serial(path, 9600, timeout=1)
        lines.append(line)
        return line

    yield open_
    for line in lines:
        line.close()


class DoublingDevice:
    """A new bootloader on a pseudo-terminal, played by a thread, that sends
    every answer twice in one write (as a device that repeats itself after
    a timeout, or an erase acknowledged twice): to the download command, to
    the erase and to each packet, refusing packet `refuse` once. It keeps
    the packets it took, in order."""

    def __init__(self, refuse: int) -> None:
        self.refuse = refuse
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.flashed = b""
        self.packets = 0
        self.error: Optional[BaseException] = None
        self._input = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _read(self, count: int = 0, until: bytes = b"") -> bytes:
        while True:
            end = self._input.find(until) + len(until) if until else count
            if 0 < end <= len(self._input):
                taken, self._input = self._input[:end], self._input[end:]
                return taken
            while not select.select([self.master], [], [], 0.1)[0]:
                if self._stop.is_set():
                    raise EOFError("stopped")
            self._input += os.read(self.master, 4096)

    def _answer_twice(self, answer: bytes) -> None:
        os.write(self.master, answer * 2)

    def _serve(self) -> None:
        try:
            self._read(until=b")")
            self._answer_twice(b"NOW IN DOWNLOAD MODE")
            self._read(until=b"\r")
            self._answer_twice(b"\x06\r")
            refused = False
            while True:
                packet = self._read(9)  # a segment's head: its first chunk comes with it
                length = remaining = int.from_bytes(packet[1:5], "big")
                while True:
                    size = 1025 if remaining >= 1024 else remaining + 1
                    packet += self._read(size)
                    self.packets += 1
                    if self.packets == self.refuse and not refused:
                        refused = True
                        self._answer_twice(b"\x15\r")
                        if self._read(len(packet)) != packet:
                            raise AssertionError("packet %d was not sent again as it was" % self.packets)
                    self.flashed += packet
                    self._answer_twice(b"\x06\r")
                    remaining -= size - 1
                    if remaining == 0:
                        break
                    packet = b""
                if length == 0:
                    return
        except EOFError:
            pass
        except BaseException as error:  # reported by the test
            self.error = error

    def stop(self) -> None:
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join(timeout=10)
            os.close(self.master)
            os.close(self.slave)


@pytest.fixture
def doubling_device():
    """doubling_device(refuse) starts one; all are stopped after the test."""
    started: List[DoublingDevice] = []

    def start(refuse: int) -> DoublingDevice:
        device = DoublingDevice(refuse)
        started.append(device)
        return device

    yield start
    for device in started:
        device.stop()
