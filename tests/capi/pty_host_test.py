"""The C host (pty_host.c) against `praxload simulate` on a pseudo-terminal:
a byte-exact download, a refused packet and a silent device told apart by
their codes, and Ctrl-C during the erase. Standard library only.

    pty_host_test.py PRAXLOAD PTY_HOST
"""
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time

TOOL, HOST = sys.argv[1], sys.argv[2]
OK, PACKET_REFUSED, NO_ANSWER, CANCELLED = 0, 5, 7, 9
failures = []


def segment(length, seed, lead=0xA5):
    chunks = 1 if length == 0 else (length + 1023) // 1024
    body = bytes((i * 31 + seed * 7) & 0xFF for i in range(length + chunks))
    return bytes([lead]) + length.to_bytes(4, "big") + b"\x11\x22\x33\x44" + body


DATA = segment(3000, 1) + segment(5, 2) + segment(0, 0, 0x5A)


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def read_line(stream, timeout):
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(timeout=timeout):
            return None
    return stream.readline().decode(errors="replace")


class Simulator:
    def __init__(self, folder, *args):
        self.flashed_file = os.path.join(folder, "flashed.bin")
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        self.process = subprocess.Popen(
            [TOOL, "simulate", "--flashed-file", self.flashed_file, *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        path = read_line(self.process.stdout, 10)
        if not path:
            raise RuntimeError("praxload simulate printed no path")
        self.path = path.strip()

    def flashed(self):
        try:
            with open(self.flashed_file, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.communicate(timeout=10)


def run_host(folder, sim_args, interrupt_on=None):
    """Runs the host into a new simulator; returns (exit code, its lines,
    simulator, seconds from the interrupt to the end)."""
    service_file = os.path.join(folder, "fw.prg")
    with open(service_file, "wb") as f:
        f.write(b"note:DL(4:0-1FFFF:1:V1:T:S:" + DATA)
    sim = Simulator(folder, *sim_args)
    host = subprocess.Popen([HOST, sim.path, service_file], stdout=subprocess.PIPE)
    lines, interrupted = [], None
    while True:
        line = read_line(host.stdout, 30)
        if not line:
            break
        lines.append(line.strip())
        if interrupt_on and line.startswith(interrupt_on) and interrupted is None:
            time.sleep(0.2)  # well inside the erase
            host.send_signal(signal.SIGINT)
            interrupted = time.monotonic()
    code = host.wait(timeout=30)
    took = time.monotonic() - interrupted if interrupted else None
    sim.stop()
    return code, lines, sim, took


with tempfile.TemporaryDirectory() as folder:
    code, lines, sim, _ = run_host(folder, ["--erase-ms", "100"])
    check(code == OK, "download: exit %d, %s" % (code, lines[-1:]))
    check(sim.flashed() == DATA, "download: flashed %d bytes, wanted %d" % (len(sim.flashed()), len(DATA)))

with tempfile.TemporaryDirectory() as folder:
    code, lines, _, _ = run_host(folder, ["--erase-ms", "100", "--fault", "nak-forever:2"])
    check(code == PACKET_REFUSED, "refused packet: exit %d, %s" % (code, lines[-1:]))

with tempfile.TemporaryDirectory() as folder:
    code, lines, _, _ = run_host(folder, ["--erase-ms", "100", "--fault", "silent-after:1"])
    check(code == NO_ANSWER, "silent device: exit %d, %s" % (code, lines[-1:]))

with tempfile.TemporaryDirectory() as folder:
    code, lines, _, took = run_host(folder, ["--erase-ms", "60000"], interrupt_on="Erasing")
    check(code == CANCELLED, "cancel: exit %d, %s" % (code, lines[-1:]))
    check(took is not None and took < 0.5, "cancel took %s s" % took)
    print("cancel during the erase took %.3f s" % (took or 0))
    check(lines[-2].startswith("Erasing"), "cancel: a callback after it: %s" % lines[-2:])

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
