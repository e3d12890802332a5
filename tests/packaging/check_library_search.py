"""Where the Python package and the C# binding find libPraxLoad and
libPraxLoadSerial: laid out as a wheel, as an install prefix, with the
libraries only on LD_LIBRARY_PATH, and missing; both bindings must find the
same file, or fail with a message of the same form that names every place.

  check_library_search.py PYTHON_PACKAGE CORE SERIAL [MONO MCS ASSEMBLY]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

package, core, serial = sys.argv[1:4]
csharp = sys.argv[4:7]
CORE, SERIAL = "libPraxLoad.so.3", "libPraxLoadSerial.so.3"

PYTHON_PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
import praxload
from praxload import _library
assert praxload.__file__.startswith(sys.argv[1]), praxload.__file__
try:
    print("core " + _library.path())
    _library.load_serial()
    print("serial loaded")
except praxload.LibraryNotFoundError as error:
    print("missing\\n" + str(error))
"""

CSHARP_PROBE = """
using System;
using PraxLoad;
static class Probe
{
    static void Main()
    {
        try
        {
            Console.WriteLine("core " + Library.Path);
            try { new Downloader("/nonexistent/port").Dispose(); }
            catch (LibraryNotFoundException) { throw; }
            catch (PraxLoadException) { }
            Console.WriteLine("serial loaded");
        }
        catch (LibraryNotFoundException error)
        {
            Console.WriteLine("missing\\n" + error.Message);
        }
    }
}
"""


def place(root, libraries):
    for name, folder in libraries.items():
        (root / folder).mkdir(parents=True, exist_ok=True)
        shutil.copy(core if name == CORE else serial, root / folder / name)


# name, Python's folder, C#'s folder, the libraries' folders, LD_LIBRARY_PATH,
# and the result: the folder the core library comes from ("" for the
# system's loader), or the library reported missing and the folders that
# must be named.
CASES = [
    ("a wheel: beside the binding", "wheel", "bin", {CORE: "{binding}", SERIAL: "{binding}"}, None, ("found", "{binding}")),
    ("an install prefix", "prefix/lib/python3/site-packages", "prefix/lib/cli/praxload",
     {CORE: "prefix/lib", SERIAL: "prefix/lib"}, None, ("found", "prefix/lib")),
    ("elsewhere, on LD_LIBRARY_PATH", "prefix/lib/python3/site-packages", "prefix/lib/cli/praxload",
     {CORE: "elsewhere", SERIAL: "elsewhere"}, "elsewhere", ("found", "")),
    ("nowhere", "prefix/lib/python3/site-packages", "prefix/lib/cli/praxload", {}, None,
     ("missing", "the PraxLoad library (%s)" % CORE, ["{binding}", "prefix/lib"])),
    ("the serial-line library missing", "prefix/lib/python3/site-packages", "prefix/lib/cli/praxload",
     {CORE: "prefix/lib"}, None, ("missing", "the PraxLoad serial-line library (%s)" % SERIAL, ["prefix/lib"])),
]


def environment(root, library_path):
    env = {key: value for key, value in os.environ.items()
           if key not in ("PRAXLOAD_LIBRARY", "PRAXLOAD_SERIAL_LIBRARY", "LD_LIBRARY_PATH", "MONO_PATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if library_path:
        env["LD_LIBRARY_PATH"] = str(root / library_path)
    return env


def check(name, binding, output, binding_folder, root, expected):
    def at(folder):
        return str(root / folder.format(binding=binding_folder.relative_to(root)))

    lines = output.splitlines()
    what = "%s, %s" % (name, binding)
    if expected[0] == "found":
        want = str(Path(at(expected[1])) / CORE) if expected[1] else CORE
        assert lines == ["core " + want, "serial loaded"], "%s: %r" % (what, output)
        return ""
    if lines[0].startswith("core "):
        lines = lines[1:]
    assert lines[0] == "missing", "%s: %r" % (what, output)
    assert lines[1] == expected[1] + " was not found; looked in:", "%s: %r" % (what, lines[1])
    places = lines[2:-1]
    assert all(re.fullmatch(r"  \S.*: .+", line) for line in places), "%s: %r" % (what, places)
    for folder in expected[2]:
        assert "  %s: not there" % at(folder) in places, "%s: %s not named in %r" % (what, at(folder), places)
    assert places[-1].startswith("  the system's loader (LD_LIBRARY_PATH, the loader cache): "), what
    assert lines[-1].startswith("Put its folder on LD_LIBRARY_PATH"), "%s: %r" % (what, lines[-1])
    return lines[1]


def main():
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        probe = None
        if csharp:
            mono, mcs, assembly = csharp
            (work / "Probe.cs").write_text(CSHARP_PROBE)
            probe = work / "Probe.exe"
            subprocess.run([mcs, "-nologo", "-r:" + assembly, "-out:" + str(probe), str(work / "Probe.cs")],
                           check=True)
        for index, (name, py_folder, cs_folder, libraries, library_path, expected) in enumerate(CASES):
            first_lines = []
            for binding, folder in (("Python", py_folder), ("C#", cs_folder)):
                if binding == "C#" and not probe:
                    continue
                root = work / str(index) / binding
                binding_folder = root / folder
                binding_folder.mkdir(parents=True)
                if binding == "Python":
                    shutil.copytree(package, binding_folder / "praxload",
                                    ignore=shutil.ignore_patterns("__pycache__"))
                    where = binding_folder / "praxload"
                    command = [sys.executable, "-c", PYTHON_PROBE, str(binding_folder)]
                else:
                    for suffix in ("", ".config"):
                        shutil.copy(assembly + suffix, binding_folder)
                    where = binding_folder
                    command = [mono, str(probe)]
                place(root, {file: folder.format(binding=where.relative_to(root))
                             for file, folder in libraries.items()})
                env = environment(root, library_path)
                if binding == "C#":
                    env["MONO_PATH"] = str(binding_folder)
                run = subprocess.run(command, env=env, capture_output=True, text=True)
                assert run.returncode == 0, "%s, %s: %s%s" % (name, binding, run.stdout, run.stderr)
                output = run.stdout
                first_lines.append(check(name, binding, output, where, root, expected))
            assert len(set(first_lines)) == 1, "%s: %r" % (name, first_lines)
            print("ok  " + name)


main()
