"""Ctrl-C during a probe or download: cancels it in the library, and the
caller raises KeyboardInterrupt once the library has returned."""

import os
import signal
import socket
import threading
from typing import Callable, Optional

_STOP = b"\0"  # no signal has the number 0


class SigintCancels:
    """While active, SIGINT calls cancel() instead of raising
    KeyboardInterrupt inside a library callback.

    Python runs its signal handlers only between bytecodes of the main
    thread, and the main thread sits in the library, perhaps in one of its
    sleeps, for seconds at a time. So the handler is reached twice: through
    the wakeup fd, which the C-level handler writes to at once and a helper
    thread reads (the library call has released the GIL), and through the
    Python handler at the next callback. Either one cancels.

    Does nothing outside the main thread, or when the program has put its
    own SIGINT handler in place (it then decides what Ctrl-C does)."""

    def __init__(self, cancel: Callable[[], None]) -> None:
        self._cancel = cancel
        self.interrupted = False
        self._active = False
        self._previous_handler: object = None
        self._previous_fd = -1
        self._reader: Optional[socket.socket] = None
        self._writer: Optional[socket.socket] = None
        self._watcher: Optional[threading.Thread] = None

    def _hit(self) -> None:
        self.interrupted = True
        self._cancel()

    def _handler(self, _signum: int, _frame: object) -> None:
        self._hit()

    def __enter__(self) -> "SigintCancels":
        if threading.current_thread() is not threading.main_thread():
            return self
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return self
        self._reader, self._writer = socket.socketpair()
        self._writer.setblocking(False)
        self._previous_handler = signal.signal(signal.SIGINT, self._handler)
        self._previous_fd = signal.set_wakeup_fd(self._writer.fileno())
        self._watcher = threading.Thread(target=self._watch, name="praxload-sigint", daemon=True)
        self._watcher.start()
        self._active = True
        return self

    def _watch(self) -> None:
        assert self._reader is not None
        while True:
            try:
                data = self._reader.recv(64)
            except InterruptedError:
                continue
            except OSError:
                return
            if not data:
                return
            stop = _STOP in data
            data = data.replace(_STOP, b"")
            if signal.SIGINT in data:
                self._hit()
            if data and self._previous_fd >= 0:
                # Whoever listened before (an event loop) still hears of
                # the other signals.
                try:
                    os.write(self._previous_fd, data)
                except OSError:
                    pass
            if stop:
                return

    def __exit__(self, *_exc: object) -> None:
        if not self._active:
            return
        self._active = False
        _run_pending_handlers()
        signal.set_wakeup_fd(self._previous_fd)
        signal.signal(signal.SIGINT, self._previous_handler)  # type: ignore[arg-type]
        assert self._writer is not None and self._reader is not None and self._watcher is not None
        try:
            self._writer.send(_STOP)
        except OSError:
            pass
        self._watcher.join()
        self._writer.close()
        self._reader.close()


def _run_pending_handlers() -> None:
    # Entering a Python function lets the interpreter run a signal handler
    # that is still pending, so that it is ours that runs, not the one put
    # back after.
    pass
