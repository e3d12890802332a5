"""The README's complete C host against `praxload simulate` on a pseudo-
terminal: byte-exact downloads at two rates into both bootloaders with the
phases and byte counts shown, a refused packet and a silent device told
apart by their codes, Ctrl-C during the erase, and a second host on a busy
port. Standard library only.

    readme_host_test.py PRAXLOAD HOST
"""
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time

TOOL, HOST = sys.argv[1], sys.argv[2]
OK, PACKET_REFUSED, NO_ANSWER, CANCELLED, PORT_BUSY = 0, 5, 7, 9, 31
failures = []


def segment(length, seed, lead=0xA5):
    chunks = 1 if length == 0 else (length + 1023) // 1024
    body = bytes((i * 31 + seed * 7) & 0xFF for i in range(length + chunks))
    return bytes([lead]) + length.to_bytes(4, "big") + b"\x11\x22\x33\x44" + body


# Lengths whose bytes are 7-bit, so that the 7-bit form for an old
# bootloader's 7E1 line keeps the segments.
DATA = segment(2900, 1) + segment(5, 2) + segment(0, 0, 0x5A)
SEVEN_BIT_DATA = bytes(b & 0x7F for b in DATA)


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
        """Ends the server; returns what it printed after the path."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.communicate(timeout=10)[0].decode(errors="replace")


class Host:
    def __init__(self, folder, port, rate, data):
        service_file = os.path.join(folder, "fw.prg")
        with open(service_file, "wb") as f:
            f.write(b"note:DL(4:0-1FFFF:1:V1:T:S:" + data)
        self.process = subprocess.Popen([HOST, port, service_file, rate],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []

    def next_line(self, timeout=30):
        line = read_line(self.process.stdout, timeout)
        if line:
            self.lines.append(line.strip())
        return line

    def finish(self):
        while self.next_line():
            pass
        code = self.process.wait(timeout=30)
        self.err = self.process.stderr.read().decode(errors="replace")
        return code


def run(sim_args, rate="115200", data=DATA):
    """One host into a new simulator: (exit code, the host's lines, the
    simulator's flashed bytes, what the simulator printed)."""
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulator(folder, *sim_args)
        host = Host(folder, sim.path, rate, data)
        code = host.finish()
        served = sim.stop()
        return code, host.lines, sim.flashed(), served


for rate in ("115200", "921600"):
    # An old bootloader stays at 9600, 7E1 done in software on the 8N1 pty.
    for kind, sim_args, data, line in (("new", [], DATA, rate + ",8,N,1"),
                                       ("old", ["--old-bootloader"], SEVEN_BIT_DATA, "9600,8,N,1")):
        what = "%s bootloader at %s" % (kind, rate)
        code, lines, flashed, served = run(["--erase-ms", "100", *sim_args], rate, data)
        check(code == OK, "%s: exit %d, %s" % (what, code, lines[-1:]))
        check(flashed == data, "%s: flashed %d bytes, wanted %d" % (what, len(flashed), len(data)))
        heard = "baud %s, host line %s" % (rate, line)
        check(heard in served, "%s: the simulator did not say %r: %s" % (what, heard, served.strip()))
        transfer = [l for l in lines if l.startswith("transfer")]
        check("erase" in lines and transfer and lines.index("erase") < lines.index(transfer[0]),
              "%s: no erase before the transfer: %s" % (what, lines[:3]))
        check(transfer[-1:] == ["transfer %d of %d bytes" % (len(data), len(data))],
              "%s: last transfer line %s" % (what, transfer[-1:]))

code, lines, _, _ = run(["--erase-ms", "100", "--fault", "nak-forever:2"])
check(code == PACKET_REFUSED, "refused packet: exit %d, %s" % (code, lines[-1:]))

code, lines, _, _ = run(["--erase-ms", "100", "--fault", "silent-after:1"])
check(code == NO_ANSWER, "silent device: exit %d, %s" % (code, lines[-1:]))

# Ctrl-C well inside a long erase ends the download at once.
with tempfile.TemporaryDirectory() as folder:
    sim = Simulator(folder, "--erase-ms", "60000")
    host = Host(folder, sim.path, "115200", DATA)
    while host.next_line() and host.lines[-1] != "erase":
        pass
    time.sleep(0.2)
    host.process.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    code = host.finish()
    took = time.monotonic() - interrupted
    sim.stop()
    check(code == CANCELLED, "cancel: exit %d, %s" % (code, host.lines[-1:]))
    check(took < 0.5, "cancel took %.3f s" % took)
    print("cancel during the erase took %.3f s" % took)

# A second host on the port while the first erases: refused before it sends
# a byte, so the first one's download is unharmed.
with tempfile.TemporaryDirectory() as folder:
    sim = Simulator(folder, "--erase-ms", "1500")
    first = Host(folder, sim.path, "115200", DATA)
    while first.next_line() and first.lines[-1] != "erase":
        pass
    second = Host(folder, sim.path, "115200", DATA)
    second_code = second.finish()
    code = first.finish()
    sim.stop()
    check(second_code == PORT_BUSY, "second host: exit %d, %s" % (second_code, second.err.strip()))
    check(sim.path in second.err, "second host does not name the port: %s" % second.err.strip())
    check(code == OK and sim.flashed() == DATA, "first host beside a refused one: exit %d, %s"
          % (code, first.lines[-1:]))

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
