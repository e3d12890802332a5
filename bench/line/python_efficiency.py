"""One download through the Python package into a line-rate simulator, for
python_efficiency.sh: prints the transfer's seconds, from the progress
call that starts the transfer to the last packet's, as the tool counts.

    python_efficiency.py pyserial|on_port PORT FILE RATE
"""

import sys
import time

import praxload


def main() -> None:
    style, port, path, rate = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    marks = {"erase": False, "start": 0.0, "end": 0.0}

    def progress(text: str, value: float) -> None:
        now = time.perf_counter()
        if value == -1.0:
            marks["erase"] = True
        elif value == 0.0 and marks["erase"]:
            marks["start"] = now
        elif text == "Downloading":
            marks["end"] = now

    if style == "pyserial":
        import serial

        with serial.Serial(port, 9600) as line, praxload.Downloader(line, path, download_baudrate=rate) as dl:
            dl.download(progress=progress, probe=False)
    else:
        with praxload.Downloader.on_port(port, download_baudrate=rate) as dl:
            dl.open(path)
            dl.download(progress=progress, probe=False)
    print("%.6f" % (marks["end"] - marks["start"]))


if __name__ == "__main__":
    main()
