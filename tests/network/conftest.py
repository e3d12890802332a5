"""Fixtures for ports across the network: `praxload simulate` devices on
pseudo-terminals, ser2net serving them on free ports of 127.0.0.1, service
files, and the tool run as a child with its peak memory.

Environment: PRAXLOAD_TOOL (the built praxload); SER2NET may name ser2net
(default: the one on PATH or in /usr/sbin)."""

import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, List, NamedTuple

import pytest

HEADER = b"net:[DL(4)]:0-1FFFF:1:V1:T:S:"


def _python_fixtures():
    """The Python package's test fixtures: the one home of the test data
    area's layout and of the simulator child."""
    path = Path(__file__).resolve().parent.parent / "python" / "conftest.py"
    spec = importlib.util.spec_from_file_location("praxload_python_fixtures", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_fixtures = _python_fixtures()
data_area = _fixtures.data_area
tool_environment = _fixtures.tool_environment


def tool() -> str:
    path = os.environ.get("PRAXLOAD_TOOL")
    if not path:
        pytest.fail("PRAXLOAD_TOOL must name the built praxload")
    return path


class Run(NamedTuple):
    code: int
    out: str
    err: str
    seconds: float
    peak_kib: int


def run_tool(*args: str, timeout: float = 60) -> Run:
    """The tool to its end: exit code, output, wall time and its own peak
    resident size."""
    start = time.monotonic()
    child = subprocess.Popen([tool(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=tool_environment())
    streams = {}

    def collect(name: str, stream) -> None:
        streams[name] = stream.read()

    readers = [threading.Thread(target=collect, args=(name, stream))
               for name, stream in (("out", child.stdout), ("err", child.stderr))]
    for reader in readers:
        reader.start()
    killer = threading.Timer(timeout, child.kill)
    killer.start()
    _, status, usage = os.wait4(child.pid, 0)
    killer.cancel()
    for reader in readers:
        reader.join()
    child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    out, err = streams["out"].decode(errors="replace"), streams["err"].decode(errors="replace")
    if seconds >= timeout:
        pytest.fail("praxload %s did not end within %s s: %s" % (" ".join(args), timeout, err))
    code = child.returncode if child.returncode >= 0 else 128 - child.returncode
    return Run(code, out, err, seconds, usage.ru_maxrss)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port: int) -> bool:
    """Whether a socket listens on port (IPv4 or IPv6), without connecting:
    a connection would take the server's one client slot."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return True
    return False


class Ser2net:
    """ser2net serving one pseudo-terminal over Telnet with port control, on
    a free port of 127.0.0.1, for one client at a time."""

    def __init__(self, binary: str, folder: Path, pty: str) -> None:
        self.port = free_port()
        self.name = "rfc2217://127.0.0.1:%d" % self.port
        config = folder / ("ser2net-%d.yaml" % self.port)
        config.write_text(
            "connection: &device\n"
            "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
            "  connector: serialdev,%s,9600n81,local\n"
            "  options:\n"
            "    max-connections: 1\n" % (self.port, pty))
        self.log = open(folder / ("ser2net-%d.log" % self.port), "wb")
        self.process = subprocess.Popen([binary, "-n", "-u", "-c", str(config)], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT, env=tool_environment())
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("ser2net did not listen on port %d" % self.port)
            time.sleep(0.02)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def ser2net_binary() -> str:
    binary = os.environ.get("SER2NET") or shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin")
    if not binary:
        pytest.skip("ser2net is not installed (scripts/install-deps.sh installs it)")
    return binary


@pytest.fixture
def simulator(tmp_path: Path):
    """simulator(*args) starts one; all are stopped after the test."""
    started = []

    def start(*args: str):
        folder = tmp_path / ("sim%d" % len(started))
        folder.mkdir()
        started.append(_fixtures.Simulator(tool(), folder, list(args)))
        return started[-1]

    yield start
    for sim in started:
        if sim.process.poll() is None:
            sim.process.kill()
            sim.process.communicate()


@pytest.fixture
def ser2net(tmp_path: Path) -> Callable[[str], Ser2net]:
    """ser2net(pty) serves a pseudo-terminal; all are ended after the test."""
    binary = ser2net_binary()
    started: List[Ser2net] = []

    def start(pty: str) -> Ser2net:
        started.append(Ser2net(binary, tmp_path, pty))
        return started[-1]

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def service_file(tmp_path: Path) -> Callable[[bytes], str]:
    def write(data: bytes) -> str:
        path = tmp_path / ("fw%d.prg" % len(list(tmp_path.glob("fw*.prg"))))
        path.write_bytes(HEADER + data)
        return str(path)

    return write
