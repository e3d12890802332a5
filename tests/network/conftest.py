"""Fixtures for ports across the network: `praxload simulate` devices on
pseudo-terminals, ser2net serving them on free ports of 127.0.0.1, service
files, and the tool run as a child with its peak memory.

Environment: PRAXLOAD_TOOL (the built praxload)."""

import importlib.util
import os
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
# simulator(*args) starts one; all are stopped after the test.
simulator = _fixtures.simulator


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


SERVE_SER2NET = Path(__file__).resolve().parent / "serve_ser2net.sh"


class Ser2net:
    """ser2net serving one pseudo-terminal over Telnet with port control, on
    a free port of 127.0.0.1, for one client at a time (serve_ser2net.sh,
    which the shell tests and the benchmark use too)."""

    def __init__(self, folder: Path, pty: str, address: str = "127.0.0.1") -> None:
        done = subprocess.run(["sh", str(SERVE_SER2NET), str(folder), pty, "true", address], capture_output=True,
                              text=True, env=tool_environment(), timeout=30)
        if done.returncode == 77:
            pytest.skip(done.stderr.strip())
        if done.returncode != 0:
            raise RuntimeError(done.stderr)
        port, pid = done.stdout.split()
        self.port, self.pid = int(port), int(pid)
        self.name = "rfc2217://%s:%d" % ("[%s]" % address if ":" in address else address, self.port)

    def stop(self) -> None:
        """Ends it by its pid: SIGTERM, then SIGKILL after 5 s."""
        for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                return
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                try:
                    os.kill(self.pid, 0)
                except ProcessLookupError:
                    return
                time.sleep(0.02)


@pytest.fixture
def ser2net(tmp_path: Path) -> Callable[..., Ser2net]:
    """ser2net(pty[, address]) serves a pseudo-terminal; all are ended after
    the test."""
    started: List[Ser2net] = []

    def start(pty: str, address: str = "127.0.0.1") -> Ser2net:
        started.append(Ser2net(tmp_path, pty, address))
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
