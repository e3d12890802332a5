"""Downloader.on_port: downloads through the serial-line library into
`praxload simulate`, the port held for this host alone and released on
exit, and the library found beside the core library."""

import os
import shutil
import subprocess
import sys
from typing import List

import pytest

import praxload
from conftest import HEADER, data_area


@pytest.mark.parametrize(
    "sim_args, download_baudrate, seven_bit",
    [
        pytest.param([], 115200, False, id="new-bootloader-115200"),
        pytest.param(["--old-bootloader"], 921600, True, id="old-bootloader-921600"),
        pytest.param(["--bare-ack", "--fault", "nak:2x3"], 921600, False, id="bare-ack-and-nak"),
    ],
)
def test_on_port_flashes_the_data_area_and_releases_the_port(simulator, write_file, sim_args, download_baudrate,
                                                             seven_bit):
    data = data_area([2900, 1024, 1], seven_bit)
    sim = simulator(*sim_args)
    phases: List[praxload.Phase] = []
    with praxload.Downloader.on_port(sim.path, write_file(HEADER + data), download_baudrate=download_baudrate) as dl:
        dl.download(progress=lambda text, value, info: phases.append(info.phase))
        assert dl.bytes_acknowledged == dl.bytes_total == len(data)
        assert dl.line is None
        # The line is back at the boot setting: no probe needed.
        dl.download(probe=False)
    # Released: another host gets the port.
    praxload.Downloader.on_port(sim.path).close()
    output = sim.stop()
    assert "baud %d" % download_baudrate in output and output.count("complete") == 2
    assert sim.flashed() == data
    assert praxload.Phase.ERASE in phases and phases[-1] is praxload.Phase.TRANSFER


def test_second_host_on_a_port_is_refused_before_it_sends(simulator):
    sim = simulator()
    with praxload.Downloader.on_port(sim.path):
        with pytest.raises(praxload.PortError) as caught:
            praxload.Downloader.on_port(sim.path)
    assert caught.value.result is praxload.Result.PORT_BUSY and caught.value.port == sim.path
    assert "is busy: another program holds it" in caught.value.reason
    assert caught.value.reason in str(caught.value) and sim.path in str(caught.value)


@pytest.mark.parametrize(
    "name, reason",
    [
        pytest.param("no-such-port", "no such", id="missing"),
        pytest.param("plain-file", "not a serial port (not a terminal)", id="no-terminal"),
    ],
)
def test_a_port_that_cannot_open_says_why(tmp_path, name, reason):
    (tmp_path / "plain-file").write_bytes(b"")
    port = tmp_path / name
    with pytest.raises(praxload.PortError) as caught:
        praxload.Downloader.on_port(port)
    assert caught.value.result is praxload.Result.PORT_CANNOT_OPEN
    assert reason in caught.value.reason.lower() and caught.value.reason in str(caught.value)
    assert str(port) in str(caught.value)


def test_a_port_that_vanishes_ends_the_download_with_its_reason(simulator, write_file):
    # The device's side goes away during the erase, which would have taken
    # five seconds.
    sim = simulator("--erase-ms", "5000", "--quiet-ms", "0")

    def progress(text: str, value: float) -> None:
        if value == -1.0:
            sim.process.kill()

    with praxload.Downloader.on_port(sim.path, write_file(HEADER + data_area([100]))) as downloader:
        with pytest.raises(praxload.DownloadError) as caught:
            downloader.download(progress=progress, probe=False)
    assert caught.value.result is praxload.Result.PORT_FAILED
    assert sim.path in caught.value.reason
    assert str(caught.value) == "%s: %s" % (praxload.Result.PORT_FAILED.text, caught.value.reason)


def test_serial_library_is_found_beside_the_core_library(tmp_path):
    for variable in ("PRAXLOAD_LIBRARY", "PRAXLOAD_SERIAL_LIBRARY"):
        shutil.copy(os.environ[variable], tmp_path / praxload._library._file_names(
            "PraxLoad" if variable == "PRAXLOAD_LIBRARY" else "PraxLoadSerial")[0])
    env = dict(os.environ, PRAXLOAD_LIBRARY=str(tmp_path / praxload._library._file_names("PraxLoad")[0]))
    env.pop("PRAXLOAD_SERIAL_LIBRARY")
    code = "import praxload._library as l; print(l.load_serial()._name)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(tmp_path / praxload._library._file_names("PraxLoadSerial")[0])
