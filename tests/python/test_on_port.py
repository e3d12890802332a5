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
    # Released: another host gets the port.
    praxload.Downloader.on_port(sim.path).close()
    assert "baud %d" % download_baudrate in sim.stop()
    assert sim.flashed() == data
    assert praxload.Phase.ERASE in phases and phases[-1] is praxload.Phase.TRANSFER


def test_second_host_on_a_port_is_refused_before_it_sends(simulator, tmp_path):
    sim = simulator()
    with praxload.Downloader.on_port(sim.path):
        with pytest.raises(praxload.PortError) as caught:
            praxload.Downloader.on_port(sim.path)
    assert caught.value.result is praxload.Result.PORT_BUSY and caught.value.port == sim.path
    assert sim.path in str(caught.value)
    with pytest.raises(praxload.PortError) as caught:
        praxload.Downloader.on_port(tmp_path / "no-such-port")
    assert caught.value.result is praxload.Result.PORT_CANNOT_OPEN


def test_serial_library_is_found_beside_the_core_library(tmp_path):
    for variable in ("PRAXLOAD_LIBRARY", "PRAXLOAD_SERIAL_LIBRARY"):
        shutil.copy(os.environ[variable], tmp_path / praxload._library._file_names(
            "PraxLoad" if variable == "PRAXLOAD_LIBRARY" else "PraxLoadSerial")[0])
    env = dict(os.environ, PRAXLOAD_LIBRARY=str(tmp_path / praxload._library._file_names("PraxLoad")[0]))
    env.pop("PRAXLOAD_SERIAL_LIBRARY")
    code = "import praxload._library as l; print(l.load_serial()._name)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(tmp_path / praxload._library._file_names("PraxLoadSerial")[0])
