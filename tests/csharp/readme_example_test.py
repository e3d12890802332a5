"""The README's C# example, compiled with mcs and run under Mono on a
pseudo-terminal (Mono raises Console.CancelKeyPress only on a terminal)
against `praxload simulate`: a byte-exact download with its edit saved,
and Ctrl-C typed during the erase, which cancels within half a second.

    readme_example_test.py ROOT MCS ASSEMBLY PRAXLOAD [MCS_FLAG...]

Environment: MONO_PATH and LD_LIBRARY_PATH as the binding's tests have
them. Standard library only.
"""
import glob
import os
import pty
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time

ROOT, MCS, ASSEMBLY, TOOL = sys.argv[1:5]
FLAGS = sys.argv[5:]
CANCELLED = 9
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def example():
    """The csharp block of the section "Using the library from C#", in
    whichever page (README.md, docs/*.md) has that heading, at any level."""
    heading = re.compile(r"^(#+) Using the library from C#\n", re.M)
    for page in [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        with open(page, encoding="utf-8") as f:
            text = f.read()
        found = heading.search(text)
        if found:
            rest = text[found.end():]
            end = re.search(r"^#{1,%d} " % len(found.group(1)), rest, re.M)
            return re.search(r"```csharp\n(.*?)```", rest[:end.start() if end else None], re.S).group(1)
    raise SystemExit("no page has the section \"Using the library from C#\"")


def segment(length, seed, lead=0xA5):
    chunks = 1 if length == 0 else (length + 1023) // 1024
    body = bytes((i * 31 + seed * 7) & 0xFF for i in range(length + chunks))
    return bytes([lead]) + length.to_bytes(4, "big") + b"\x11\x22\x33\x44" + body


DATA = segment(3000, 1) + segment(5, 2) + segment(0, 0, 0x5A)


class Simulator:
    def __init__(self, folder, *args):
        self.flashed_file = os.path.join(folder, "flashed.bin")
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        self.process = subprocess.Popen(
            [TOOL, "simulate", "--erase-ms", "100", "--flashed-file", self.flashed_file, *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout=10):
                raise RuntimeError("praxload simulate printed no path")
        self.path = self.process.stdout.readline().decode().strip()

    def flashed(self):
        return open(self.flashed_file, "rb").read() if os.path.exists(self.flashed_file) else b""

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.communicate(timeout=10)


def run_on_terminal(program, args, ctrl_c_on=None):
    """Runs mono program args on a new pseudo-terminal; types Ctrl-C once
    the output holds ctrl_c_on. Returns (exit code, output, seconds from
    Ctrl-C to the end)."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvp("mono", ["mono", "--debug", program, *args])
    output, typed, deadline = b"", None, time.monotonic() + 60
    while time.monotonic() < deadline:
        with selectors.DefaultSelector() as selector:
            selector.register(terminal, selectors.EVENT_READ)
            ready = selector.select(timeout=0.05)
        if ready:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the program has ended: EIO
                break
            if not chunk:
                break
            output += chunk
        if ctrl_c_on and typed is None and ctrl_c_on.encode() in output:
            time.sleep(0.2)  # well inside the erase
            os.write(terminal, b"\x03")
            typed = time.monotonic()
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    took = time.monotonic() - typed if typed else None
    return os.waitstatus_to_exitcode(status), output.decode(errors="replace"), took


with tempfile.TemporaryDirectory() as folder:
    source = os.path.join(folder, "Flash.cs")
    with open(source, "w", encoding="utf-8") as f:
        f.write(example())
    program = os.path.join(folder, "Flash.exe")
    compiled = subprocess.run([MCS, *FLAGS, "-r:" + ASSEMBLY, "-out:" + program, source],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(compiled.returncode == 0, "mcs: " + compiled.stdout.decode(errors="replace"))
    if compiled.returncode != 0:
        sys.exit(1)
    firmware = os.path.join(folder, "fw.prg")

    with open(firmware, "wb") as f:
        f.write(b"cs:[DL(4)]:0-1FFFF:1:V1:T:S:" + DATA)
    sim = Simulator(folder)
    code, output, _ = run_on_terminal(program, [sim.path, firmware])
    sim.stop()
    check(code == 0, "download: exit %d: %s" % (code, output[-400:]))
    check(sim.flashed() == DATA, "download: flashed %d bytes, wanted %d" % (len(sim.flashed()), len(DATA)))
    check("Transfer %d/%d" % (len(DATA), len(DATA)) in output, "download: the byte counts: " + output[-400:])
    with open(firmware, "rb") as f:
        saved = f.read()
    check(saved == b"cs:[DL(4)]:0-1FFFF:1:V1.3:T:S:" + DATA, "the edit was saved: %r" % saved[:40])

    sim = Simulator(folder, "--fault", "silent-erase")
    code, output, took = run_on_terminal(program, [sim.path, firmware], ctrl_c_on="Erase")
    sim.stop()
    check(code == CANCELLED, "Ctrl-C: exit %d: %s" % (code, output[-400:]))
    check("cancelled by Ctrl-C" in output, "Ctrl-C: the message: " + output[-400:])
    check(took is not None and took < 0.5, "Ctrl-C took %s s" % took)
    print("Ctrl-C during the erase took %.3f s" % (took or 0))

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
