#!/usr/bin/python3
"""A WebSocket bridge from a browser's test port to a pseudo-terminal.

The browser's Web Serial cannot reach a pseudo-terminal, so the tests hand
the library a port with the SerialPort interface whose bytes and line
settings travel over a WebSocket to this bridge, which applies each setting
to the pseudo-terminal with termios, as a serial driver would.

Messages: binary frames are line bytes, both ways; text frames are JSON
requests, each answered: {"op": "open", "baudRate", "dataBits", "parity",
"stopBits"} -> {"op": "opened", "softwareParity": bool}; {"op": "close"} ->
{"op": "closed"}; a refusal -> {"op": "error", "message"}.

The pseudo-terminal stays open while the WebSocket lives: a close of the
browser's port only stops the bytes. Closing the pseudo-terminal would hang
up the simulated device and send it back to its bootloader, which a UART
does not do when its port closes (unless DTR or RTS reset the device).

Usage: serial_bridge.py PTY [--port N]; prints ws://127.0.0.1:PORT first.
"""
import argparse
import asyncio
import errno
import json
import os
import sys
import termios
import time

import websockets

# Time for the last bytes to be read by the pseudo-terminal's other side
# before the setting changes, as the praxload tool's turnaround.
TURNAROUND_S = 0.025

CSIZE_BITS = {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}


def even_parity_form(byte):
    """A 7E1 frame of byte's seven bits as eight data bits: parity in bit 7."""
    low = byte & 0x7F
    return low | ((bin(low).count("1") & 1) << 7)


class Line:
    def __init__(self, path):
        self.path = path
        self.fd = -1
        self.open = False
        self.software_parity = False
        self.last_write = 0.0

    def configure(self, request):
        baud = int(request.get("baudRate", 9600))
        bits = int(request.get("dataBits", 8))
        parity = request.get("parity", "none")
        stop = int(request.get("stopBits", 1))
        speed = getattr(termios, "B%d" % baud, None)
        if speed is None or bits not in CSIZE_BITS or parity not in ("none", "even", "odd") or stop not in (1, 2):
            raise ValueError("unsupported setting %d,%d,%s,%d" % (baud, bits, parity, stop))
        if self.fd < 0:
            self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        attrs = termios.tcgetattr(self.fd)
        iflag, oflag, cflag, lflag = 0, 0, termios.CREAD | termios.CLOCAL | CSIZE_BITS[bits], 0
        if parity != "none":
            cflag |= termios.PARENB | (termios.PARODD if parity == "odd" else 0)
        if stop == 2:
            cflag |= termios.CSTOPB
        cc = attrs[6]
        cc[termios.VMIN] = 0
        cc[termios.VTIME] = 0
        try:
            termios.tcsetattr(self.fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, speed, speed, cc])
        except termios.error:
            # praxload simulate's pseudo-terminal refuses CS7|PARENB.
            if bits != 7 or parity != "even":
                raise
            cflag = termios.CREAD | termios.CLOCAL | termios.CS8
            termios.tcsetattr(self.fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, speed, speed, cc])
        kept = termios.tcgetattr(self.fd)[2]
        # A pseudo-terminal that takes CS7|PARENB still keeps CS8 without
        # parity: do 7E1 in software there too.
        self.software_parity = bits == 7 and parity == "even" and (
            (kept & termios.CSIZE) != termios.CS7 or not kept & termios.PARENB)
        self.open = True

    async def write(self, data):
        if self.software_parity:
            data = bytes(even_parity_form(b) for b in data)
        view = memoryview(data)
        loop = asyncio.get_running_loop()
        while view:
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                # Full: wait until the other side has read some.
                ready = loop.create_future()
                loop.add_writer(self.fd, ready.set_result, None)
                try:
                    await ready
                finally:
                    loop.remove_writer(self.fd)
        self.last_write = time.monotonic()

    def decode(self, data):
        return bytes(b & 0x7F for b in data) if self.software_parity else data

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


async def serve_client(path, websocket):
    line = Line(path)
    loop = asyncio.get_running_loop()
    reading = False

    def hang_up():
        nonlocal reading
        if reading:
            loop.remove_reader(line.fd)
            reading = False
        # The browser's port sees its device lost, as a real port's would.
        asyncio.ensure_future(websocket.close(1011, "the pseudo-terminal hung up"))

    def on_readable():
        try:
            data = os.read(line.fd, 65536)
        except BlockingIOError:
            return
        except OSError as error:
            # EIO: the simulator's side has gone.
            if error.errno == errno.EIO:
                hang_up()
            return
        if not data:
            # End of file: a hang-up too (else the reader fires for ever).
            hang_up()
            return
        if line.open:
            asyncio.ensure_future(websocket.send(line.decode(data)))

    try:
        async for message in websocket:
            if isinstance(message, bytes):
                if line.open:
                    await line.write(message)
                continue
            request = json.loads(message)
            try:
                if request.get("op") == "open":
                    wait = line.last_write + TURNAROUND_S - time.monotonic()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    line.configure(request)
                    if not reading:
                        loop.add_reader(line.fd, on_readable)
                        reading = True
                    answer = {"op": "opened", "softwareParity": line.software_parity}
                elif request.get("op") == "close":
                    line.open = False
                    answer = {"op": "closed"}
                else:
                    answer = {"op": "error", "message": "unknown request"}
            except (OSError, ValueError, termios.error) as error:
                answer = {"op": "error", "message": str(error)}
            await websocket.send(json.dumps(answer))
    except websockets.ConnectionClosed:
        pass
    finally:
        if reading:
            loop.remove_reader(line.fd)
        line.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pty")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    async with websockets.serve(lambda ws, *rest: serve_client(args.pty, ws), "127.0.0.1", args.port,
                                compression=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("ws://127.0.0.1:%d" % port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
