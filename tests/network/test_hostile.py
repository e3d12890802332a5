"""Bad networks and hostile serial servers: a server that is not there or
never speaks fails the open within its time limit, with the reason; one
that goes away, falls silent, breaks the protocol, holds our data back or
floods the line mid-download ends it with the port failure, in bounded
time and memory, the device holding no byte that was not sent to it."""

import re
import socket
import threading

import pytest

from conftest import data_area, free_port, run_tool
from relay_server import RelayServer

DATA = data_area([20000, 1])
# Far enough into the transfer that the erase is behind.
MID_TRANSFER = 8000


def test_refused_connection_fails_at_once_with_its_reason():
    result = run_tool("probe", "-p", "rfc2217://127.0.0.1:%d" % free_port())
    assert result.code == 4, result.err
    assert "the server refused the connection" in result.err
    assert "reachable" in result.err and "dialout" not in result.err, result.err
    assert result.seconds < 5


def test_server_that_never_speaks_fails_the_open_within_five_seconds():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    held = []
    taker = threading.Thread(target=lambda: held.append(listener.accept()[0]), daemon=True)
    taker.start()
    try:
        result = run_tool("probe", "-p", "rfc2217://127.0.0.1:%d" % listener.getsockname()[1])
    finally:
        taker.join(timeout=1)
        for connection in held:
            connection.close()
        listener.close()
    assert result.code == 4, result.err
    assert "has not answered" in result.err
    # The open's limit is 5 s; the rest is the tool starting and ending.
    assert result.seconds < 6.5


def test_malformed_but_harmless_protocol_noise_changes_no_byte(simulator, service_file):
    sim = simulator()
    server = RelayServer(sim.path, fault="noise")
    try:
        result = run_tool("download", service_file(DATA), "-p", server.name, "-b", "115200")
    finally:
        server.stop()
    assert result.code == 0, result.err
    sim.stop()
    assert sim.flashed() == DATA
    assert 115200 in server.baud_rates


@pytest.mark.parametrize(
    "fault, reason",
    [
        # Closed, or reset when it held bytes of ours unread.
        pytest.param("close", "the server (closed|reset) the connection", id="goes-away"),
        pytest.param("silent", "the server has not answered", id="stops-answering"),
        pytest.param("endless-sub", "subnegotiation longer than 64 bytes", id="endless-subnegotiation"),
        pytest.param("withdraw-binary", "the server turned off binary transmission", id="binary-withdrawn"),
        pytest.param("suspend", r"held our data back for 2000 ms \(flow control\)", id="flow-held-forever"),
    ],
)
def test_server_failing_mid_download_ends_it_with_the_port_failure(simulator, service_file, fault, reason):
    sim = simulator()
    server = RelayServer(sim.path, fault=fault, after=MID_TRANSFER)
    try:
        result = run_tool("download", service_file(DATA), "-p", server.name, "-b", "115200", timeout=30)
    finally:
        server.stop()
    assert result.code == 15, result.err
    assert re.search(reason, result.err), result.err
    # Within the answer time limit of a packet (2 s) after the fault, the
    # download's own time included.
    assert result.seconds < 12
    sim.stop()
    flashed = sim.flashed()
    assert DATA.startswith(flashed)


def test_flood_of_data_is_bounded_in_time_and_memory(simulator, service_file):
    runs = {}
    for fault in (None, "flood"):
        sim = simulator()
        server = RelayServer(sim.path, fault=fault, after=MID_TRANSFER)
        try:
            runs[fault] = run_tool("download", service_file(DATA), "-p", server.name, "-b", "115200", timeout=30)
        finally:
            server.stop()
        sim.stop()
        assert DATA.startswith(sim.flashed())
    assert runs[None].code == 0, runs[None].err
    # The flood answers the packet with bytes that are no ACK: a transfer
    # failure or, if it outlasts the answer, the port's.
    assert runs["flood"].code in (8, 15), runs["flood"].err
    # No more than a download that met no flood, give or take its buffers.
    assert runs["flood"].peak_kib < runs[None].peak_kib + 16 * 1024
