"""Every fenced code block of the project's pages (README.md and docs/*.md,
found at run time) is checked by its language tag, so that a renamed
function, a wrong signature or a tool option that is gone fails here:

- c, cpp: compiled with every warning an error and linked against the
  built libraries; a block without main is a fragment, built inside a
  wrapper that gives it the host's line (see PRELUDE) and a main around
  its statements;
- python: compiled; a block that opens /dev/ttyUSB0 runs (praxload
  imported) against `praxload simulate` on that path's place, with
  firmware.prg a service file in its folder, and the simulator must hold
  the file's data area after it;
- csharp: compiled with mcs against the binding;
- js: parsed by Node as a module; one that imports the web module runs in
  Node against the web build, its port the web tests' scripted device;
- sh, bash: `bash -n`, and each praxload subcommand and option exists;
- cmake: configured in a scratch project against the package installed
  from the build tree;
- json: parsed; the other data tags are left alone;
- a block without a tag, or with a tag this script does not know, fails.

A check whose tool is missing is skipped and says why.

    check_examples.py ROOT [--build DIR] [--cc CC] [--cxx CXX] [--cflag F]...
        [--include DIR]... [--library FILE]... [--praxload TOOL] [--preload LIBS]
        [--mcs MCS] [--mcs-flag F]... [--csharp-assembly DLL] [--node NODE] [--web-out DIR]

Standard library only.
"""
import argparse
import json
import os
import pathlib
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

DATA_TAGS = {"text", "console", "ini", "diff", "toml", "yaml", "bat"}
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([^\s`]*)")
MAIN = re.compile(r"\bint\s+main\s*\(")

# What a host supplies around the pages' fragments: its serial line.
PRELUDE = {
    "c": """#define _POSIX_C_SOURCE 200809L
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
#include <praxload/praxload_c.h>
static int fd = -1;
static int32_t read_answer(int line_fd, uint8_t *buf, uint32_t max, uint8_t end_char, int ms) {
  (void)line_fd, (void)buf, (void)max, (void)end_char, (void)ms;
  return 0;
}
static void configure(int line_fd, const char *setting) { (void)line_fd, (void)setting; }
""",
    "cpp": """#include <cstdint>
#include <cstdio>
#include <string>
#include <praxload/PraxLoad.h>
static struct HostLine {
  bool Write(const uint8_t*, uint32_t) { return true; }
  int32_t Read(uint8_t*, uint32_t, uint8_t) { return 0; }
  void Configure(const std::string&) {}
} line;
""",
}
# A fragment shows a value without always using it further.
FRAGMENT_FLAGS = ["-Wno-unused-variable", "-Wno-unused-but-set-variable", "-Wno-unused-function"]
FILE_SCOPE = re.compile(r"^(#|static\b|typedef\b|struct\b|extern\b|using\b|namespace\b|template\b|//|/\*)")

failures = []
skipped = {}


def fail(block, what):
    failures.append("%s: %s" % (block.where, what))
    print("FAILED: %s: %s" % (block.where, what), flush=True)


def skip(tag, why):
    if tag not in skipped:
        skipped[tag] = why
        print("skipped %s blocks: %s" % (tag, why), flush=True)


class Block:
    def __init__(self, page, line, tag, code):
        self.page, self.line, self.tag, self.code = page, line, tag, code
        self.where = "%s:%d (%s)" % (page, line, tag or "no tag")


def pages(root):
    out = subprocess.run(["git", "-C", str(root), "ls-files", "README.md", "docs/*.md"],
                         capture_output=True, text=True)
    if out.returncode == 0 and out.stdout.strip():
        return [line for line in out.stdout.splitlines() if (root / line).exists()]
    found = [p for p in [root / "README.md"] + sorted((root / "docs").rglob("*.md")) if p.exists()]
    return [str(p.relative_to(root)) for p in found]


def blocks(root, page):
    lines = (root / page).read_text(encoding="utf-8").splitlines()
    found, open_at = [], None
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if not match:
            continue
        if open_at is None:
            open_at, fence, tag = number, match.group(2), match.group(3).lower()
        elif match.group(2).startswith(fence) and not match.group(3):
            found.append(Block(page, open_at, tag, "\n".join(lines[open_at:number - 1]) + "\n"))
            open_at = None
    if open_at is not None:
        found.append(Block(page, open_at, "unclosed fence", ""))
    return found


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def as_program(block):
    """The block as a translation unit: as it is if it has a main, else the
    prelude, its declarations at file scope and its statements in main."""
    if MAIN.search(block.code):
        return block.code, []
    outside, inside, depth, scope = [], [], 0, None
    for line in block.code.splitlines():
        stripped = line.strip()
        if depth == 0 and scope is None and stripped:
            scope = outside if FILE_SCOPE.match(stripped) else inside
        (scope if scope is not None else outside).append(line)
        depth += line.count("{") - line.count("}")
        if depth == 0 and (stripped.endswith(";") or stripped.endswith("}") or stripped.startswith(("#", "//"))
                           or (stripped.startswith("/*") and stripped.endswith("*/"))):
            scope = None
    code = PRELUDE[block.tag] + "\n".join(outside) + "\nint main(void) {\n" + "\n".join(inside) + "\nreturn 0;\n}\n"
    return code, FRAGMENT_FLAGS


def check_native(block, folder, args):
    compiler = args.cc if block.tag == "c" else args.cxx
    if not compiler:
        return skip(block.tag, "no compiler given")
    code, extra = as_program(block)
    source = folder / ("example.c" if block.tag == "c" else "example.cpp")
    source.write_text(code)
    standard = "-std=c99" if block.tag == "c" else "-std=c++17"
    out = run([compiler, standard, "-Wall", "-Wextra", "-Wpedantic", "-Werror", *extra, *args.cflag]
              + ["-I" + d for d in args.include] + ["-c", str(source), "-o", str(folder / "example.o")])
    if out.returncode:
        return fail(block, "does not compile:\n" + out.stderr.strip())
    # Linked by the C++ compiler, which brings the runtimes a sanitizer build of the library needs.
    folders = sorted({str(pathlib.Path(library).parent) for library in args.library})
    out = run([args.cxx or compiler, *args.cflag, str(folder / "example.o"), "-o", str(folder / "example"),
               *args.library, "-Wl,-rpath," + ":".join(folders)])
    if out.returncode:
        return fail(block, "does not link:\n" + out.stderr.strip())
    return "built" + (" in the fragment wrapper" if extra else "")


def service_file(data):
    return b"note:DL(4:0-1FFFF:1:V1:T:S:" + data


def segment(length, seed, lead=0xA5):
    chunks = 1 if length == 0 else (length + 1023) // 1024
    return bytes([lead]) + length.to_bytes(4, "big") + b"\x11\x22\x33\x44" + bytes(
        (i * 31 + seed * 7) & 0xFF for i in range(length + chunks))


class Simulator:
    def __init__(self, tool, folder):
        self.flashed_file = folder / "flashed.bin"
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        self.process = subprocess.Popen([tool, "simulate", "--erase-ms", "100", "--flashed-file",
                                         str(self.flashed_file)], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            ready = selector.select(timeout=10)
        self.path = self.process.stdout.readline().decode().strip() if ready else ""

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.communicate(timeout=10)
        return self.flashed_file.read_bytes() if self.flashed_file.exists() else b""


def check_python(block, folder, args):
    try:
        compile(block.code, block.where, "exec")
    except SyntaxError as error:
        return fail(block, "does not compile: %s (line %s)" % (error.msg, error.lineno))
    source = folder / "example.py"
    if "/dev/ttyUSB0" not in block.code:
        return "compiled"
    if not args.praxload or not args.library:
        return skip("python (run)", "no praxload tool or library given")
    if "import serial" in block.code and run([sys.executable, "-c", "import serial"], cwd=folder).returncode:
        return skip("python (run)", "pyserial is not installed")
    data = segment(2900, 1) + segment(5, 2) + segment(0, 0, 0x5A)
    (folder / "firmware.prg").write_bytes(service_file(data))
    simulator = Simulator(args.praxload, folder)
    if not simulator.path:
        simulator.stop()
        return fail(block, "praxload simulate printed no path")
    code = block.code.replace("/dev/ttyUSB0", simulator.path)
    if not re.search(r"^import praxload\b", code, re.M):
        code = "import praxload\n" + code
    source.write_text(code)
    env = dict(os.environ, PYTHONPATH=str(args.root / "python"), PYTHONDONTWRITEBYTECODE="1")
    for library in args.library:
        name = "PRAXLOAD_SERIAL_LIBRARY" if "Serial" in pathlib.Path(library).name else "PRAXLOAD_LIBRARY"
        env[name] = library
    if args.preload:
        env.update(LD_PRELOAD=args.preload, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
    try:
        out = run([sys.executable, str(source)], cwd=folder, env=env, timeout=120)
    finally:
        flashed = simulator.stop()
    if out.returncode:
        return fail(block, "exit %d against the simulator:\n%s" % (out.returncode, out.stderr.strip()))
    if flashed != data:
        return fail(block, "the simulator holds %d bytes, not the file's %d" % (len(flashed), len(data)))
    return "ran against praxload simulate"


def check_csharp(block, folder, args):
    if not args.mcs or not args.csharp_assembly or not os.path.exists(args.csharp_assembly):
        return skip(block.tag, "mcs or the C# binding is not built")
    code = block.code
    if not re.search(r"\bstatic\s+\w+\s+Main\s*\(", code):
        code = "using System;\nusing PraxLoad;\nstatic class Fragment {\nstatic void Run() {\n" + code + "\n}\n}\n"
        target = "-target:library"
    else:
        target = "-target:exe"
    source = folder / "Example.cs"
    source.write_text(code)
    out = run([args.mcs, *args.mcs_flag, target, "-r:" + args.csharp_assembly, "-out:" + str(folder / "Example.out"),
               str(source)])
    if out.returncode:
        return fail(block, "does not compile:\n" + (out.stdout + out.stderr).strip())
    return "compiled"


# A page's `bytes` (a service file) and port chooser, in Node: the web
# tests' scripted device, which acknowledges every packet and keeps them.
JS_PRELUDE = """import { writeFileSync as writeExampleFile, readFileSync as readExampleFile } from 'node:fs';
import { ACK as EXAMPLE_ACK, ScriptedPort as ExamplePort } from '%s';
const bytes = new Uint8Array(readExampleFile('firmware.prg'));
const exampleDevice = new ExamplePort(({ step }) => ({ take: step === 'packet', chunks: [EXAMPLE_ACK] }));
Object.defineProperty(globalThis, 'navigator', {
  value: { serial: { requestPort: async () => exampleDevice } }, configurable: true });
"""
JS_EPILOGUE = """
writeExampleFile('flashed.bin', exampleDevice.flashed());
"""


def check_js(block, folder, args):
    node = args.node or shutil.which("node")
    if not node:
        return skip(block.tag, "node is not installed")
    source = folder / "example.mjs"
    source.write_text(block.code)
    out = run([node, "--check", str(source)])
    if out.returncode:
        return fail(block, "does not parse as a module:\n" + out.stderr.strip())
    if "./praxload.mjs" not in block.code:
        return "parsed"
    if not args.web_out or not (pathlib.Path(args.web_out) / "praxload.mjs").exists():
        return skip("js (run)", "the web build is not there (web.build makes it where emscripten is installed)")
    site = folder / "site"
    shutil.copytree(args.web_out, site)
    data = segment(2900, 1) + segment(5, 2) + segment(0, 0, 0x5A)
    (site / "firmware.prg").write_bytes(service_file(data))
    device = (args.root / "web" / "tests" / "support" / "ScriptedPort.mjs").as_uri()
    (site / "example.mjs").write_text(JS_PRELUDE % device + block.code + JS_EPILOGUE)
    out = run([node, "example.mjs"], cwd=site, timeout=120)
    if out.returncode:
        return fail(block, "exit %d in Node:\n%s" % (out.returncode, out.stderr.strip()))
    flashed = (site / "flashed.bin").read_bytes()
    if flashed != data:
        return fail(block, "the device holds %d bytes, not the file's %d: %s" % (len(flashed), len(data),
                                                                                 out.stdout.strip()))
    return "ran in Node against the web build, into a scripted device"


HELP_OPTION = re.compile(r"^\s+((?:-\w,)?--?[\w-]+(?:,--[\w-]+)?)")


def tool_words(tool, subcommand=None):
    """The subcommands (without one) or the options (of one) that --help names."""
    out = run([tool] + ([subcommand] if subcommand else []) + ["--help"])
    words, section = set(), None
    for line in out.stdout.splitlines():
        if re.match(r"^\S.*:$", line):
            section = line
        match = HELP_OPTION.match(line)
        if match and section == "Options:":
            words.update(match.group(1).split(","))
        elif section == "Subcommands:" and re.match(r"^  [a-z]", line):
            words.add(line.split()[0])
    return words


def commands(code):
    """Each simple command of a shell text as a list of words."""
    joined = code.replace("\\\n", " ")
    for line in joined.splitlines():
        try:
            lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|()")
            lexer.whitespace_split = True
            tokens = list(lexer)
        except ValueError:
            continue
        command = []
        for token in tokens + [";"]:
            if token and set(token) <= set(";&|()"):
                if command:
                    yield command
                command = []
            else:
                command.append(token)


def check_shell(block, folder, args, cache={}):
    out = run(["bash", "-n"], input=block.code)
    if out.returncode:
        return fail(block, "bash -n: " + out.stderr.strip())
    if not args.praxload:
        return skip("praxload in sh", "no praxload tool given")
    if "" not in cache:
        cache[""] = tool_words(args.praxload)
    for words in commands(block.code):
        while words and (re.match(r"^\w+=", words[0]) or words[0] in ("sudo", "exec", "time")):
            words = words[1:]
        if not words or os.path.basename(words[0]) not in ("praxload", "praxload.exe"):
            continue
        rest = [w for w in words[1:]]
        subcommand = next((w for w in rest if not w.startswith("-")), None)
        if subcommand is None:
            continue
        if subcommand not in cache[""]:
            fail(block, "praxload has no subcommand %r" % subcommand)
            continue
        if subcommand not in cache:
            cache[subcommand] = tool_words(args.praxload, subcommand)
        for word in rest:
            if word == "--" or not word.startswith("-") or word == "-":
                continue
            option = word.split("=", 1)[0]
            if not option.startswith("--"):
                option = option[:2]
            if option not in cache[subcommand]:
                fail(block, "praxload %s has no option %s" % (subcommand, option))
    return "parsed, its praxload options looked up"


INSTALLED = {}


def install_prefix(args):
    """The build installed once into a scratch prefix: (prefix, error)."""
    if "prefix" not in INSTALLED:
        prefix = pathlib.Path(tempfile.mkdtemp(prefix="praxload-docs-prefix-"))
        out = run(["cmake", "--install", args.build, "--prefix", str(prefix)])
        INSTALLED["prefix"] = (prefix, out.stderr.strip() if out.returncode else None)
    return INSTALLED["prefix"]


def check_cmake(block, folder, args):
    if not args.build or not shutil.which("cmake"):
        return skip(block.tag, "no build tree to install from")
    prefix, error = install_prefix(args)
    if error:
        return fail(block, "the build does not install: " + error)
    code = block.code
    targets = set(re.findall(r"target_link_libraries\(\s*([\w-]+)", code))
    if "project(" not in code:
        head = "cmake_minimum_required(VERSION 3.25)\nproject(example C CXX)\n"
        head += "".join("add_executable(%s main.c)\n" % t for t in sorted(targets))
        code = head + code
    (folder / "main.c").write_text("int main(void) { return 0; }\n")
    (folder / "CMakeLists.txt").write_text(code)
    out = run(["cmake", "-S", str(folder), "-B", str(folder / "build"), "-DCMAKE_PREFIX_PATH=" + str(prefix)])
    if out.returncode:
        return fail(block, "does not configure:\n" + (out.stdout + out.stderr).strip()[-2000:])
    return "configured"


def check_json(block, folder, args):
    try:
        json.loads(block.code)
    except ValueError as error:
        return fail(block, "not JSON: %s" % error)
    return "parsed"


CHECKS = {"c": check_native, "cpp": check_native, "python": check_python, "csharp": check_csharp,
          "js": check_js, "sh": check_shell, "bash": check_shell, "cmake": check_cmake, "json": check_json}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("--build")
    parser.add_argument("--cc")
    parser.add_argument("--cxx")
    parser.add_argument("--cflag", action="append", default=[])
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--library", action="append", default=[])
    parser.add_argument("--praxload")
    parser.add_argument("--preload")
    parser.add_argument("--mcs")
    parser.add_argument("--mcs-flag", action="append", default=[])
    parser.add_argument("--csharp-assembly")
    parser.add_argument("--node")
    parser.add_argument("--web-out")
    args = parser.parse_args()
    args.root = args.root.resolve()
    checked = 0
    for page in pages(args.root):
        for block in blocks(args.root, page):
            if block.tag in DATA_TAGS:
                continue
            check = CHECKS.get(block.tag)
            if not block.tag:
                fail(block, "a code block says what it is: tag it with its language (or text)")
            elif block.tag == "unclosed fence":
                fail(block, "the block is never closed")
            elif check is None:
                fail(block, "no check for the tag %r: tag it text if it is not code" % block.tag)
            if check is None:
                continue
            with tempfile.TemporaryDirectory() as folder:
                failed = len(failures)
                done = check(block, pathlib.Path(folder), args)
            if done and len(failures) == failed:
                print("%s: %s" % (block.where, done), flush=True)
            checked += 1
    if INSTALLED:
        shutil.rmtree(INSTALLED["prefix"][0], ignore_errors=True)
    print("%d blocks checked, %d failed" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
