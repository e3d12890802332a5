"""Ports across the network through ser2net: the tool, the README's C and
C++ hosts and Python's on_port download byte-exact through
rfc2217://127.0.0.1:PORT into `praxload simulate`, one port or several at
once; a second client is busy."""

import os
import socket
import subprocess

import pytest

from conftest import data_area, run_tool, tool_environment

IAC, WILL, DO = 255, 251, 253


@pytest.mark.parametrize(
    "sim_args, baud, seven_bit",
    [
        pytest.param([], "115200", False, id="new-115200"),
        pytest.param([], "921600", False, id="new-921600"),
        # The server's port stays at 8N1: 7E1 goes as its 8N1 form.
        pytest.param(["--old-bootloader"], "115200", True, id="old-7E1"),
    ],
)
def test_tool_downloads_byte_exact_through_ser2net(simulator, ser2net, service_file, sim_args, baud, seven_bit):
    data = data_area([2900, 1024, 1], seven_bit)
    assert seven_bit or b"\xff" in data
    sim = simulator(*sim_args)
    server = ser2net(sim.path)
    result = run_tool("download", service_file(data), "-p", server.name, "-b", baud)
    assert result.code == 0, result.err
    sim.stop()
    assert sim.flashed() == data
    assert ("heard the old bootloader" if seven_bit else "heard the new bootloader") in result.err


def test_several_network_ports_at_once(simulator, ser2net, service_file):
    data = data_area([3000, 1])
    sims = [simulator(), simulator()]
    servers = [ser2net(sim.path) for sim in sims]
    result = run_tool("download", service_file(data), "-p", servers[0].name, "-p", servers[1].name, "-b", "115200")
    assert result.code == 0, result.err
    for sim in sims:
        sim.stop()
        assert sim.flashed() == data


def loopback_has(family: int, address: str) -> bool:
    try:
        with socket.socket(family) as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "address, host",
    [
        pytest.param("127.0.0.1", "127.0.0.1", id="IPv4"),
        pytest.param("::1", "[::1]", id="IPv6"),
        pytest.param("127.0.0.1", "localhost", id="name"),
    ],
)
def test_probe_through_ser2net_by_address_or_name(simulator, ser2net, address, host):
    if ":" in address and not loopback_has(socket.AF_INET6, address):
        pytest.skip("no IPv6 loopback here")
    server = ser2net(simulator().path, address)
    result = run_tool("probe", "-p", "rfc2217://%s:%d" % (host, server.port))
    assert result.code == 0, result.err
    assert "new bootloader" in result.out + result.err


@pytest.mark.parametrize("variable", [pytest.param("PRAXLOAD_C_HOST", id="c"),
                                      pytest.param("PRAXLOAD_CPP_HOST", id="cpp")])
@pytest.mark.parametrize("seven_bit, rate", [pytest.param(False, "115200", id="new-115200"),
                                             pytest.param(False, "921600", id="new-921600"),
                                             pytest.param(True, "921600", id="old-7E1")])
def test_readme_hosts_download_through_ser2net(simulator, ser2net, service_file, variable, seven_bit, rate):
    host = os.environ.get(variable)
    if not host:
        pytest.skip("the README's host is not built here (%s)" % variable)
    data = data_area([2900, 1], seven_bit)
    sim = simulator(*(["--old-bootloader"] if seven_bit else []))
    server = ser2net(sim.path)
    done = subprocess.run([host, server.name, service_file(data), rate], capture_output=True, text=True,
                          timeout=60, env=tool_environment())
    assert done.returncode == 0, done.stdout + done.stderr
    sim.stop()
    assert sim.flashed() == data


def test_second_client_is_busy(simulator, ser2net):
    server = ser2net(simulator().path)
    with socket.create_connection(("127.0.0.1", server.port)) as first:
        first.sendall(bytes([IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 44]))
        # In use once the server has begun its side of the session.
        first.settimeout(5)
        assert first.recv(64)
        result = run_tool("probe", "-p", server.name)
        host = os.environ.get("PRAXLOAD_C_HOST")
        if host:
            # PRAXLOAD_PORT_BUSY from the C interface.
            assert subprocess.run([host, server.name, "none.prg", "115200"], capture_output=True, timeout=30,
                                  env=tool_environment()).returncode == 31
    assert result.code == 4, result.err
    assert "busy" in result.err and "Port already in use" in result.err
    assert result.seconds < 5


@pytest.mark.parametrize("rate", [115200, 921600])
def test_python_on_port_downloads_through_ser2net(simulator, ser2net, service_file, rate):
    praxload = pytest.importorskip("praxload")
    if not os.environ.get("PRAXLOAD_SERIAL_LIBRARY"):
        pytest.skip("no serial-line library built")
    data = data_area([2900, 1])
    sim = simulator()
    server = ser2net(sim.path)
    with praxload.Downloader.on_port(server.name, service_file(data), download_baudrate=rate) as dl:
        dl.download()
        assert dl.bytes_acknowledged == len(data)
    sim.stop()
    assert sim.flashed() == data
