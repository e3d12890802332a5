"""A serial server of the tests' own: Telnet with the port control option on
a free port of 127.0.0.1, relaying one client to a pseudo-terminal (a
`praxload simulate` device), that turns hostile once the device has been
sent a given number of bytes. Its Telnet side is written apart from the
client's, so that the two check each other.

Faults (RelayServer(fault=...)):
  None              a faithful server
  "noise"           faithful, but with harmless protocol noise around every
                    piece of data: NOP, IAC before a byte that is no command,
                    requests for options nobody wants, other options'
                    subnegotiations
  "close"           closes the connection
  "silent"          stops reading and sending, the connection kept open
  "endless-sub"     opens a subnegotiation and never ends it
  "flood"           sends data without end, as fast as the client takes it
  "withdraw-binary" turns binary transmission off
  "suspend"         asks the client to hold its data back (flow control) and
                    never lets it go on
"""

import os
import select
import socket
import termios
import threading
import time
import tty
from typing import Optional

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
BINARY, SGA, COMPORT = 0, 3, 44

NOISE = bytes([IAC, NOP, IAC, 0x41, IAC, WILL, 24, IAC, DO, 99, IAC, SB, 24, 0, ord("x"), IAC, SE,
               IAC, SB, COMPORT, 107, 0, IAC, SE])


def escape(data: bytes) -> bytes:
    return data.replace(b"\xff", b"\xff\xff")


class RelayServer:
    def __init__(self, pty_path: str, fault: Optional[str] = None, after: int = 0) -> None:
        self.pty_path = pty_path
        self.fault = fault
        self.after = after
        self.to_device = 0
        self.baud_rates = []  # every rate the client set
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.name = "rfc2217://127.0.0.1:%d" % self.port
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join(timeout=10)
        self.listener.close()

    # -- the session
    def _serve(self) -> None:
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.05)
            if ready:
                client, _ = self.listener.accept()
                try:
                    self._session(client)
                finally:
                    client.close()

    def _session(self, client: socket.socket) -> None:
        pty = os.open(self.pty_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(pty)
            self._relay(client, pty)
        finally:
            os.close(pty)

    def _hostile(self) -> bool:
        return self.fault not in (None, "noise", "suspend") and self.to_device >= self.after

    def _relay(self, client: socket.socket, pty: int) -> None:
        client.setblocking(False)
        self.parse = "data"
        self.sub = bytearray()
        self.agreed = set()
        self.out = bytearray()
        while not self.stopping.is_set():
            if self._hostile():
                if self._misbehave(client):
                    return
                continue
            if self.fault == "suspend" and self.to_device >= self.after and not getattr(self, "suspended", False):
                # Answers go on; data is never let through again.
                self.suspended = True
                self.out += bytes([IAC, SB, COMPORT, 108, IAC, SE])
            readers = [client, pty]
            writers = [client] if self.out else []
            ready, writable, _ = select.select(readers, writers, [], 0.05)
            if client in writable:
                try:
                    self.out = self.out[client.send(self.out):]
                except BlockingIOError:
                    pass
            if client in ready:
                try:
                    got = client.recv(4096)
                except ConnectionError:
                    return
                if not got:
                    return
                self._from_client(got, pty)
            if pty in ready:
                try:
                    got = os.read(pty, 4096)
                except (BlockingIOError, OSError):
                    got = b""
                if got:
                    piece = escape(got)
                    self.out += NOISE + piece + NOISE if self.fault == "noise" else piece

    def _misbehave(self, client: socket.socket) -> bool:
        """One step of the fault; True once the session is over."""
        if self.fault == "close":
            return True
        if self.fault == "silent":
            time.sleep(0.05)
            return False
        if self.fault == "endless-sub" and not getattr(self, "opened", False):
            self.opened = True
            self.out += bytes([IAC, SB, COMPORT, 101])
        if self.fault == "withdraw-binary" and not getattr(self, "withdrawn", False):
            self.withdrawn = True
            self.out += bytes([IAC, WONT, BINARY])

        filler = b"x" * 4096 if self.fault == "endless-sub" else bytes(range(0, 255)) * 16 if self.fault == "flood" else b""
        _, writable, _ = select.select([], [client], [], 0.05)
        if writable:
            try:
                self.out += filler
                self.out = self.out[client.send(self.out):]
            except BlockingIOError:
                pass
            except ConnectionError:
                return True
        # The client's bytes are read and dropped, so that it never blocks.
        try:
            if client.recv(65536) == b"":
                return True
        except BlockingIOError:
            pass
        except ConnectionError:
            return True
        return False

    def _from_client(self, got: bytes, pty: int) -> None:
        data = bytearray()
        for byte in got:
            if self.parse == "data":
                if byte == IAC:
                    self.parse = "iac"
                else:
                    data.append(byte)
            elif self.parse == "iac":
                if byte == IAC:
                    data.append(IAC)
                    self.parse = "data"
                elif byte in (WILL, WONT, DO, DONT):
                    self.verb = byte
                    self.parse = "option"
                elif byte == SB:
                    self.sub = bytearray()
                    self.parse = "sub"
                else:
                    self.parse = "data"
            elif self.parse == "option":
                self._negotiate(self.verb, byte)
                self.parse = "data"
            elif self.parse == "sub":
                if byte == IAC:
                    self.parse = "sub-iac"
                else:
                    self.sub.append(byte)
            elif self.parse == "sub-iac":
                if byte == SE:
                    self._command(pty, data)
                    self.parse = "data"
                else:
                    self.sub.append(byte)
                    self.parse = "sub"
        self._write(pty, data)

    def _write(self, pty: int, data: bytearray) -> None:
        if data:
            os.write(pty, bytes(data))
            self.to_device += len(data)
            data.clear()

    def _negotiate(self, verb: int, option: int) -> None:
        if (verb, option) in self.agreed:
            return
        self.agreed.add((verb, option))
        if verb == WILL:
            self.out += bytes([IAC, DO if option in (BINARY, COMPORT) else DONT, option])
        elif verb == DO:
            self.out += bytes([IAC, WILL if option in (BINARY, SGA) else WONT, option])

    def _command(self, pty: int, data: bytearray) -> None:
        if len(self.sub) < 2 or self.sub[0] != COMPORT:
            return
        command, value = self.sub[1], bytes(self.sub[2:])
        # Data before the command goes out at the setting it was sent at.
        self._write(pty, data)
        if command == 1:
            baud = int.from_bytes(value, "big")
            attributes = termios.tcgetattr(pty)
            if baud:
                attributes[4] = attributes[5] = getattr(termios, "B%d" % baud)
                termios.tcsetattr(pty, termios.TCSANOW, attributes)
                self.baud_rates.append(baud)
            speeds = {getattr(termios, name): int(name[1:]) for name in dir(termios)
                      if name[0] == "B" and name[1:].isdigit()}
            value = speeds[termios.tcgetattr(pty)[5]].to_bytes(4, "big")
        elif value == b"\x00":
            value = bytes([{2: 8, 3: 1, 4: 1, 5: 1}.get(command, 0)])
        self.out += bytes([IAC, SB, COMPORT, command + 100]) + escape(value) + bytes([IAC, SE])
