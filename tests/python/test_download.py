"""Downloads through the package into `praxload simulate` on a
pseudo-terminal, over pyserial: real line traffic, so each case is kept
short (a 100 ms erase)."""

import os
import signal
import threading
import time
from typing import List, Tuple

import pytest

import praxload
from conftest import HEADER, data_area

Progress = List[Tuple[str, float]]


def assert_line_given_back(line) -> None:
    assert (line.baudrate, line.bytesize, line.parity, line.timeout) == (9600, 8, "N", 1)
    assert line.is_open
    # A device left in its bootloader says "No Program" unprompted, also
    # between the download's end and this look; nothing else may wait.
    waiting = line.read(line.in_waiting)
    assert waiting.replace(b"No Program", b"") == b"", waiting


@pytest.mark.parametrize(
    "sim_args, download_baudrate, seven_bit, old, served",
    [
        pytest.param([], 57600, False, False, "entry DL(4, baud 57600, host line 57600,8,N,1", id="new-bootloader"),
        pytest.param(["--old-bootloader"], 57600, True, True, "host line 9600,8,N,1", id="old-bootloader"),
        pytest.param([], 115200, False, False, "baud 115200, host line 115200,8,N,1", id="custom-baud"),
        pytest.param(["--fault", "nak:2x3"], 57600, False, False, "3 refused", id="refused-packets-sent-again"),
        pytest.param(["--bare-ack", "--fault", "nak:2x3"], 57600, False, False, "3 refused", id="bare-ack-and-nak"),
    ],
)
def test_download_flashes_the_data_area_byte_for_byte(
    simulator, open_line, write_file, sim_args, download_baudrate, seven_bit, old, served
):
    data = data_area([2900, 1024, 1], seven_bit)
    path = write_file(HEADER + data)
    sim = simulator(*sim_args)
    line = open_line(sim.path)
    progress: List[Tuple[str, float, praxload.ProgressInfo]] = []
    with praxload.Downloader(line, path, download_baudrate=download_baudrate) as downloader:
        # A progress that takes a third argument gets the numbers too.
        downloader.download(progress=lambda text, value, info: progress.append((text, value, info)))
        assert downloader.old_bootloader is old
        assert downloader.phase is praxload.Phase.IDLE
        assert downloader.bytes_acknowledged == downloader.bytes_total == len(data)
    assert_line_given_back(line)
    output = sim.stop()
    assert sim.flashed() == data
    assert served in output
    assert [(text, value, info.phase) for text, value, info in progress[:2]] == [
        ("Switching to download mode ... ! ... Please be patient !", 0.0, praxload.Phase.HANDSHAKE),
        ("Erasing Flash ! ... Please be patient !", -1.0, praxload.Phase.ERASE),
    ]
    text, value, info = progress[-1]
    assert text == "Downloading" and value >= 100.0
    assert info == (praxload.Phase.TRANSFER, len(data), len(data))
    acknowledged = [info.bytes_acknowledged for _text, _value, info in progress]
    assert acknowledged == sorted(acknowledged)


@pytest.mark.parametrize(
    "fault, result",
    [
        pytest.param("nak-forever:2", praxload.Result.PACKET_REFUSED, id="refused"),
        pytest.param("garbage:1", praxload.Result.BAD_ANSWER, id="wrong-answer"),
        pytest.param("silent-after:1", praxload.Result.NO_ANSWER, id="silent-device"),
        pytest.param("silent-handshake", praxload.Result.HANDSHAKE_FAILED, id="silent-bootloader"),
    ],
)
def test_failed_download_tells_why_by_code(simulator, open_line, write_file, fault, result):
    path = write_file(HEADER + data_area([2900]))
    sim = simulator("--fault", fault)
    line = open_line(sim.path)
    with praxload.Downloader(line, path, answer_timeout=0.3) as downloader:
        with pytest.raises(praxload.DownloadError) as caught:
            downloader.download()
    assert caught.value.result is result
    assert caught.value.text == result.text and result.text in str(caught.value)
    assert_line_given_back(line)
    assert "complete" not in sim.stop()


def test_probe_hears_nothing_from_a_quiet_line(simulator, open_line):
    sim = simulator("--no-program-ms", "0")
    with praxload.Downloader(open_line(sim.path)) as downloader:
        assert downloader.probe() is False
        assert downloader.old_bootloader is False


def press_ctrl_c(_downloader: praxload.Downloader) -> None:
    os.kill(os.getpid(), signal.SIGINT)


def call_cancel(downloader: praxload.Downloader) -> None:
    downloader.cancel()


@pytest.mark.parametrize(
    "stop, raised",
    [
        pytest.param(press_ctrl_c, KeyboardInterrupt, id="ctrl-c"),
        pytest.param(call_cancel, praxload.DownloadError, id="cancel"),
    ],
)
def test_stop_during_the_erase_returns_within_half_a_second(simulator, open_line, write_file, stop, raised):
    # The device never acknowledges the erase, which the library would wait
    # for five minutes; the stop comes during the library's pause after the
    # erase command, while no callback runs.
    path = write_file(HEADER + data_area([100]))
    sim = simulator("--fault", "silent-erase")
    line = open_line(sim.path)
    stopped: List[float] = []
    with praxload.Downloader(line, path) as downloader:

        def progress(text: str, value: float) -> None:
            if value == -1.0:
                def fire() -> None:
                    stopped.append(time.monotonic())
                    stop(downloader)

                threading.Timer(0.3, fire).start()

        with pytest.raises(raised) as caught:
            downloader.download(progress=progress, probe=False)
        returned = time.monotonic()
    assert stopped and returned - stopped[0] < 0.5
    if raised is praxload.DownloadError:
        assert caught.value.result is praxload.Result.CANCELLED
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.set_wakeup_fd(-1) == -1
    assert_line_given_back(line)


def test_exception_in_progress_cancels_and_comes_out(simulator, open_line, write_file):
    path = write_file(HEADER + data_area([2900, 2900]))
    sim = simulator()
    calls: List[str] = []

    def progress(text: str, value: float) -> None:
        calls.append(text)
        if text == "Downloading":
            raise RuntimeError("display gone")

    line = open_line(sim.path)
    with praxload.Downloader(line, path) as downloader:
        with pytest.raises(RuntimeError, match="display gone"):
            downloader.download(progress=progress)
    # Nothing more reached the program once it had failed.
    assert calls.count("Downloading") == 1
    assert_line_given_back(line)
    assert "complete" not in sim.stop()


def test_two_downloads_at_once_in_two_threads(simulator, open_line, write_file):
    datas = [data_area([2900, 10]), data_area([1024, 10], seven_bit=True)]
    sims = [simulator(), simulator("--old-bootloader")]
    errors: List[BaseException] = []

    def run(index: int) -> None:
        try:
            path = write_file(HEADER + datas[index], "fw%d.prg" % index)
            with praxload.Downloader(open_line(sims[index].path), path) as downloader:
                downloader.download()
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert errors == []
    for sim, data in zip(sims, datas):
        sim.stop()
        assert sim.flashed() == data


def test_refused_download_baudrate_changes_nothing(simulator, open_line, write_file):
    data = data_area([100])
    sim = simulator()
    with praxload.Downloader(open_line(sim.path), write_file(HEADER + data), download_baudrate=115200) as downloader:
        for rate, error in [
            (-5, ValueError),
            (0, ValueError),
            (10**9, ValueError),
            (True, TypeError),
            (1.5, TypeError),
            ("9600", TypeError),
            (None, TypeError),
        ]:
            with pytest.raises(error):
                downloader.download_baudrate = rate
            assert downloader.download_baudrate == 115200
        downloader.download()
    assert "baud 115200, host line 115200,8,N,1" in sim.stop()
    assert sim.flashed() == data


def close_from_another_thread(downloader: praxload.Downloader) -> None:
    threading.Timer(0.2, downloader.close).start()


def close_inside_progress(downloader: praxload.Downloader) -> None:
    downloader.close()


@pytest.mark.parametrize("close", [close_from_another_thread, close_inside_progress])
@pytest.mark.parametrize("on_port", [False, True], ids=["pyserial", "on_port"])
def test_close_while_a_download_runs_cancels_it_and_frees_after(simulator, open_line, write_file, on_port, close):
    # A download that goes on after the close would end 5 s later.
    if on_port and not os.environ.get("PRAXLOAD_SERIAL_LIBRARY"):
        pytest.skip("built without the serial-line library")
    path = write_file(HEADER + data_area([100]))
    sim = simulator("--erase-ms", "5000", "--quiet-ms", "0")
    line = None if on_port else open_line(sim.path)
    downloader = praxload.Downloader.on_port(sim.path, path) if on_port else praxload.Downloader(line, path)
    closed: List[float] = []

    def progress(text: str, value: float) -> None:
        if value == -1.0:
            closed.append(time.monotonic())
            close(downloader)

    with pytest.raises(praxload.DownloadError) as caught:
        downloader.download(progress=progress, probe=False)
    assert caught.value.result is praxload.Result.CANCELLED
    assert closed and time.monotonic() - closed[0] < 3.0
    with pytest.raises(ValueError, match="closed"):
        downloader.phase
    downloader.close()
    if on_port:
        praxload.Downloader.on_port(sim.path).close()  # the port was given back
    else:
        assert_line_given_back(line)
    assert "complete" not in sim.stop()


class Hiding:
    """A pyserial line with some of its attributes hidden, so that the
    package drives it another way: without fileno() through read(), and
    without in_waiting too with one read of a byte at a time."""

    def __init__(self, line, *hidden: str) -> None:
        self.__dict__.update(_line=line, _hidden=hidden)

    def __getattr__(self, name: str):
        if name in self._hidden:
            raise AttributeError(name)
        return getattr(self._line, name)

    def __setattr__(self, name: str, value) -> None:
        setattr(self._line, name, value)


class CancelOnHearing(Hiding):
    """Calls cancel the moment the bootloader's "No Program" comes in: a
    cancel inside the read that ends the probe."""

    def __init__(self, line) -> None:
        super().__init__(line, "fileno", "in_waiting")
        self.__dict__.update(cancel=None, heard=b"")

    def read(self, count: int) -> bytes:
        data = self._line.read(count)
        self.__dict__["heard"] = (self.heard + data)[-20:]
        if self.cancel is not None and b"No Program" in self.heard:
            self.cancel()
            self.__dict__["cancel"] = None
        return data


def cancel_inside_the_probes_read(sim, open_line, path, monkeypatch) -> praxload.Downloader:
    line = CancelOnHearing(open_line(sim.path))
    downloader = praxload.Downloader(line, path)
    line.__dict__["cancel"] = downloader.cancel
    return downloader


def cancel_as_the_probe_returns(sim, open_line, path, monkeypatch) -> praxload.Downloader:
    if not os.environ.get("PRAXLOAD_SERIAL_LIBRARY"):
        pytest.skip("built without the serial-line library")
    downloader = praxload.Downloader.on_port(sim.path, path)
    library = praxload._library.load()
    probe = library.praxload_probe

    def probe_then_cancel(handle):
        result = probe(handle)
        downloader.cancel()
        return result

    monkeypatch.setattr(library, "praxload_probe", probe_then_cancel)
    return downloader


@pytest.mark.parametrize("make", [cancel_inside_the_probes_read, cancel_as_the_probe_returns])
def test_cancel_during_the_probe_stops_the_whole_download(simulator, open_line, write_file, monkeypatch, make):
    # The probe hears the bootloader and returns OK; the download that
    # follows in the same call must not start, with the device untouched.
    sim = simulator()
    with make(sim, open_line, write_file(HEADER + data_area([100])), monkeypatch) as downloader:
        with pytest.raises(praxload.DownloadError) as caught:
            downloader.download()
        assert caught.value.result is praxload.Result.CANCELLED
    assert "complete" not in sim.stop()
    assert sim.flashed() == b""


@pytest.mark.parametrize("hidden", [(), ("fileno",), None], ids=["descriptor", "in_waiting", "on_port"])
def test_answers_sent_twice_count_once(doubling_device, open_line, write_file, hidden):
    # Each answer's copy waits on the line when the next packet goes out:
    # taken for that packet's answer, it would shift every later one, and
    # the refusal of packet 5 would be lost.
    if hidden is None and not os.environ.get("PRAXLOAD_SERIAL_LIBRARY"):
        pytest.skip("built without the serial-line library")
    data = data_area([2900, 1024, 1])
    device = doubling_device(refuse=5)
    path = write_file(HEADER + data)
    if hidden is None:
        downloader = praxload.Downloader.on_port(device.path, path)
    else:
        downloader = praxload.Downloader(Hiding(open_line(device.path), *hidden), path)
    with downloader:
        downloader.download(probe=False)
    device.stop()
    assert device.error is None
    assert device.flashed == data and device.packets == 6


@pytest.mark.parametrize("on_port", [False, True], ids=["pyserial", "on_port"])
def test_old_bootloader_is_refused_a_byte_above_0x7f_before_anything_is_sent(simulator, open_line, write_file,
                                                                            on_port):
    # Seven data bits would lose bit 7 on the wire: the device would get
    # other bytes while the download said success.
    if on_port and not os.environ.get("PRAXLOAD_SERIAL_LIBRARY"):
        pytest.skip("built without the serial-line library")
    path = write_file(HEADER + data_area([100]))
    sim = simulator("--old-bootloader")
    downloader = praxload.Downloader.on_port(sim.path, path) if on_port else praxload.Downloader(open_line(sim.path), path)
    with downloader:
        with pytest.raises(praxload.DownloadError) as caught:
            downloader.download()
        assert downloader.old_bootloader
    assert caught.value.result is praxload.Result.DATA_NEEDS_8_BITS
    assert "complete" not in sim.stop()
    assert sim.flashed() == b""
