"""The host's side of the line: a pyserial Serial, or any object with
read(n), write(data) and the settable attributes baudrate, bytesize,
parity and timeout, driven under the library's receive contract."""

import time
from typing import Callable, NamedTuple, Optional

try:
    import termios
except ImportError:  # Windows: the driver does parity
    termios = None  # type: ignore[assignment]

# A read slice: the longest a receive sits before it looks at a cancel
# request, and the quiet gap that ends an answer without end character.
SLICE = 0.02
# How long a handshake receive (end character 0) waits for a first byte;
# the library polls, so this is short.
HANDSHAKE_WAIT = 0.05
# A pseudo-terminal's drain returns before the other side has read the
# bytes, which must still travel at the old setting: wait this long after a
# write before changing the line.
TURNAROUND = 0.025


class Setting(NamedTuple):
    baudrate: int
    bytesize: int
    parity: str  # "N" or "E"

    @classmethod
    def parse(cls, text: str) -> "Setting":
        """From the library's "9600,8,N,1" form."""
        baud, bits, parity, _stop = text.split(",")
        return cls(int(baud), int(bits), parity)


def even_parity_form(byte: int) -> int:
    """The byte with bit 7 set when bits 0 to 6 hold an odd number of ones:
    the bits of a 7E1 frame, as an 8N1 port sends them."""
    low = byte & 0x7F
    return low | 0x80 if bin(low).count("1") % 2 else low


_PARITY_TABLE = bytes(even_parity_form(b) for b in range(256))
_STRIP_TABLE = bytes(b & 0x7F for b in range(256))


class Line:
    """Borrows a line object for one operation and gives it back as found."""

    def __init__(self, port: object, answer_timeout: float, software_parity: Optional[bool]) -> None:
        self.port = port
        self.answer_timeout = answer_timeout
        self.software_parity_wanted = software_parity
        self.software_parity = False
        self.pending = b""
        self.last_write = 0.0
        self.saved: Optional[tuple] = None

    # -- borrowing -------------------------------------------------------

    def take(self) -> None:
        port = self.port
        self.saved = (port.baudrate, port.bytesize, port.parity, port.timeout)  # type: ignore[attr-defined]
        self._set("timeout", SLICE)
        self.pending = b""
        self._discard_input()

    def give_back(self) -> None:
        """Drops what was not read and puts the caller's setting back."""
        self.pending = b""
        self._wait_turnaround()
        reset_output = getattr(self.port, "reset_output_buffer", None)
        if reset_output is not None:
            reset_output()
        self._discard_input()
        if self.saved is not None:
            baudrate, bytesize, parity, timeout = self.saved
            self._set("baudrate", baudrate)
            self._set("bytesize", bytesize)
            self._set("parity", parity)
            self._set("timeout", timeout)
            self.saved = None
        self.software_parity = False

    def _discard_input(self) -> None:
        reset = getattr(self.port, "reset_input_buffer", None)
        if reset is not None:
            reset()

    def _set(self, name: str, value: object) -> None:
        # pyserial applies every assignment to the port at once: skip the
        # ones that change nothing.
        if getattr(self.port, name) != value:
            setattr(self.port, name, value)

    # -- the callbacks' work ------------------------------------------------

    def configure(self, setting: Setting) -> None:
        """Puts the line at setting; the new setting is in force on return."""
        self._wait_turnaround()
        self._set("baudrate", setting.baudrate)
        seven_even = setting.bytesize == 7 and setting.parity == "E"
        software = bool(self.software_parity_wanted) and seven_even
        if seven_even and not software:
            try:
                self._set("parity", "E")
                self._set("bytesize", 7)
                software = self.software_parity_wanted is None and not self._parity_in_force()
            except Exception:
                if self.software_parity_wanted is False:
                    raise
                software = True
        if software:
            # The port refuses 7E1 or ignores it (a pseudo-terminal): a 7E1
            # frame is an 8N1 frame whose bit 7 is the even parity of bits
            # 0 to 6. pyserial keeps a refused value, so undo both.
            try:
                self._set("parity", "N")
            except Exception:
                pass
            self._set("bytesize", 8)
            self._set("parity", "N")
        elif not seven_even:
            self._set("parity", setting.parity)
            self._set("bytesize", setting.bytesize)
        self.software_parity = software

    def _parity_in_force(self) -> bool:
        fileno = getattr(self.port, "fileno", None)
        if termios is None or fileno is None:
            return True
        try:
            cflag = termios.tcgetattr(fileno())[2]
        except Exception:
            return True  # no terminal behind it (a network port): trust the object
        return (cflag & termios.CSIZE) == termios.CS7 and bool(cflag & termios.PARENB)

    def _wait_turnaround(self) -> None:
        left = self.last_write + TURNAROUND - time.monotonic()
        if left > 0:
            time.sleep(left)

    def send(self, data: bytes) -> bool:
        if self.software_parity:
            data = data.translate(_PARITY_TABLE)
        written = self.port.write(data)  # type: ignore[attr-defined]
        flush = getattr(self.port, "flush", None)
        if flush is not None:
            flush()
        self.last_write = time.monotonic()
        return written is None or written == len(data)

    def receive(self, max_count: int, end_char: int, cancelled: Callable[[], bool]) -> bytes:
        """One answer: returns at the end character (unless 0), at
        max_count, after a quiet slice once bytes have come, or when the
        wait for a first byte is over. Bytes after the end character stay
        for the next call."""
        if max_count <= 0:
            return b""
        answer, ended = self._take(b"", max_count, end_char)
        wait = HANDSHAKE_WAIT if end_char == 0 else self.answer_timeout
        deadline = time.monotonic() + wait
        while not ended and len(answer) < max_count and not cancelled():
            chunk = self._read_some(max_count - len(answer))
            if chunk:
                if self.software_parity:
                    chunk = chunk.translate(_STRIP_TABLE)
                self.pending += chunk
                answer, ended = self._take(answer, max_count, end_char)
            elif answer or time.monotonic() >= deadline:
                break
        return answer

    def _take(self, answer: bytes, max_count: int, end_char: int):
        room = max_count - len(answer)
        count = min(room, len(self.pending))
        ended = False
        if end_char != 0:
            end = self.pending.find(bytes((end_char,)), 0, count)
            if end >= 0:
                count, ended = end + 1, True
        answer += self.pending[:count]
        self.pending = self.pending[count:]
        return answer, ended

    def _read_some(self, room: int) -> bytes:
        # What has arrived, at once where the object can tell; otherwise one
        # byte, waiting at most a slice for it.
        waiting = getattr(self.port, "in_waiting", 0) or 0
        data = self.port.read(max(1, min(int(waiting), room)))  # type: ignore[attr-defined]
        return bytes(data or b"")
