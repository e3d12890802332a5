// The C# binding against the built libraries: its numbers against the C
// header, service file edits that the tool reads back byte for byte, and
// downloads through the serial-line library into `praxload simulate` on a
// pseudo-terminal.
//
//   mono BindingTests.exe GROUP...   (interface, service_file, download, download_more, cancel, dispose, network, port)
//
// Environment: PRAXLOAD_TOOL (the built praxload), PRAXLOAD_SOURCE_DIR,
// PRAXLOAD_LIBRARY (the built library, for the Python package).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using PraxLoad;

class Failure : Exception
{
    public Failure(string message) : base(message) { }
}

static class Check
{
    public static void That(bool condition, string what)
    {
        if (!condition)
            throw new Failure(what);
    }

    public static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Failure(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
    }

    public static void Bytes(byte[] expected, byte[] actual, string what)
    {
        if (!expected.SequenceEqual(actual))
            throw new Failure(string.Format("{0}: expected {1}, got {2}", what, Hex(expected), Hex(actual)));
    }

    public static string Hex(byte[] bytes)
    {
        return bytes.Length > 64 ? bytes.Length + " bytes" : "[" + BitConverter.ToString(bytes) + "]";
    }

    public static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (T expected)
        {
            return expected;
        }
        catch (Exception other)
        {
            throw new Failure(string.Format("{0}: expected {1}, got {2}", what, typeof(T).Name, other));
        }
        throw new Failure(string.Format("{0}: expected {1}, nothing thrown", what, typeof(T).Name));
    }

    public static PraxLoadException Fails(Result result, Action action, string what)
    {
        var error = Throws<PraxLoadException>(action, what);
        Equal(result, error.Result, what);
        return error;
    }
}

static class Files
{
    public static readonly byte[] Header = Encoding.ASCII.GetBytes("cs:[DL(4)]:0-1FFFF:1:V1:T:S:");

    // Lead byte, big-endian length, four head bytes, then the body (the
    // length plus one byte per chunk of 1024), a pattern per segment.
    static byte[] Segment(int length, int seed, byte lead)
    {
        int chunks = length == 0 ? 1 : (length + 1023) / 1024;
        var segment = new List<byte> { lead, (byte)(length >> 24), (byte)(length >> 16), (byte)(length >> 8),
                                       (byte)length, 0x11, 0x22, 0x33, 0x44 };
        for (int i = 0; i < length + chunks; i++)
            segment.Add((byte)(i * 31 + seed * 7));
        return segment.ToArray();
    }

    // An old bootloader's 7E1 line carries seven bits: then every byte fits.
    public static byte[] DataArea(int[] lengths, bool sevenBit = false)
    {
        var data = new List<byte>();
        for (int i = 0; i < lengths.Length; i++)
            data.AddRange(Segment(lengths[i], i + 1, 0xA5));
        data.AddRange(Segment(0, 0, 0x5A));
        return sevenBit ? data.Select(b => (byte)(b & 0x7F)).ToArray() : data.ToArray();
    }

    public static string Write(string folder, string name, byte[] header, byte[] data)
    {
        string path = Path.Combine(folder, name);
        File.WriteAllBytes(path, header.Concat(data).ToArray());
        return path;
    }

    public static string NewFolder()
    {
        string folder = Path.Combine(Path.GetTempPath(), "praxload-cs-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        return folder;
    }
}

static class Posix
{
    [DllImport("libc", SetLastError = true)]
    public static extern int kill(int pid, int signal);

    public const int SIGTERM = 15;
}

// Runs the tool; its output is read as bytes, as they are.
static class Tool
{
    public static string Path { get { return Environment.GetEnvironmentVariable("PRAXLOAD_TOOL"); } }

    public static int Run(string arguments, out byte[] output)
    {
        var start = new ProcessStartInfo(Path, arguments)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        start.EnvironmentVariables.Remove("LD_PRELOAD");
        using (var process = Process.Start(start))
        {
            var buffer = new MemoryStream();
            var errors = process.StandardError.ReadToEndAsync();
            process.StandardOutput.BaseStream.CopyTo(buffer);
            process.WaitForExit();
            errors.Wait();
            output = buffer.ToArray();
            return process.ExitCode;
        }
    }

    // An argument of raw bytes (not all of them UTF-8) reaches the tool
    // through the shell's printf.
    public static int RunWithBytes(string before, byte[] value, string after, out byte[] output)
    {
        var octal = string.Concat(value.Select(b => "\\" + Convert.ToString(b, 8).PadLeft(3, '0')));
        string script = string.Format("exec \"$0\" {0} \"$(printf '{1}')\" {2}", before, octal, after);
        var start = new ProcessStartInfo("/bin/sh", "-c '" + script.Replace("'", "'\\''") + "' " + Path)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        start.EnvironmentVariables.Remove("LD_PRELOAD");
        using (var process = Process.Start(start))
        {
            var buffer = new MemoryStream();
            process.StandardOutput.BaseStream.CopyTo(buffer);
            process.WaitForExit();
            output = buffer.ToArray();
            return process.ExitCode;
        }
    }
}

// A `praxload simulate` child: its pseudo-terminal, what it said and what it flashed.
sealed class Simulator : IDisposable
{
    readonly Process process;
    readonly Thread reader;
    readonly string flashedFile;
    string rest = "";
    public readonly string Port;

    public Simulator(string folder, params string[] arguments)
    {
        flashedFile = System.IO.Path.Combine(folder, "flashed-" + Guid.NewGuid().ToString("N") + ".bin");
        string given = string.Join(" ", arguments);
        var start = new ProcessStartInfo(Tool.Path, "simulate " + (given.Contains("--erase-ms") ? "" : "--erase-ms 100 ") +
                                                    "--flashed-file " + flashedFile + " " + given)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        start.EnvironmentVariables.Remove("LD_PRELOAD");
        process = Process.Start(start);
        Port = process.StandardOutput.ReadLine();
        Check.That(!string.IsNullOrEmpty(Port), "praxload simulate printed no path");
        reader = new Thread(() => rest = process.StandardOutput.ReadToEnd());
        reader.Start();
    }

    public byte[] Flashed()
    {
        return File.Exists(flashedFile) ? File.ReadAllBytes(flashedFile) : new byte[0];
    }

    // Stops it; what it printed after the path.
    public string Stop()
    {
        if (!process.HasExited)
            Posix.kill(process.Id, Posix.SIGTERM);
        process.WaitForExit(10000);
        reader.Join(10000);
        return rest;
    }

    // The device goes away at once, as a pulled cable.
    public void Kill()
    {
        if (!process.HasExited)
            process.Kill();
    }

    public void Dispose()
    {
        Kill();
        Stop();
        process.Dispose();
    }
}

// ser2net serving one pseudo-terminal over Telnet with port control, on a
// free port of 127.0.0.1, for one client at a time. SER2NET may name it.
sealed class Ser2net : IDisposable
{
    readonly Process process;
    public readonly string Name;

    public static string Binary
    {
        get
        {
            string named = Environment.GetEnvironmentVariable("SER2NET");
            return !string.IsNullOrEmpty(named) ? named : "/usr/sbin/ser2net";
        }
    }

    public Ser2net(string folder, string pty)
    {
        var free = new TcpListener(IPAddress.Loopback, 0);
        free.Start();
        int port = ((IPEndPoint)free.LocalEndpoint).Port;
        free.Stop();
        Name = "rfc2217://127.0.0.1:" + port;
        string config = System.IO.Path.Combine(folder, "ser2net-" + port + ".yaml");
        File.WriteAllText(config, "connection: &device\n" +
                                  "  accepter: telnet(rfc2217),tcp,127.0.0.1," + port + "\n" +
                                  "  connector: serialdev," + pty + ",9600n81,local\n" +
                                  "  options:\n" +
                                  "    max-connections: 1\n");
        var start = new ProcessStartInfo(Binary, "-n -u -c " + config) { UseShellExecute = false };
        start.EnvironmentVariables.Remove("LD_PRELOAD");
        process = Process.Start(start);
        var waited = Stopwatch.StartNew();
        while (!Listening(port))
        {
            Check.That(!process.HasExited && waited.Elapsed.TotalSeconds < 10, "ser2net listens on " + port);
            Thread.Sleep(20);
        }
    }

    // Whether a socket listens on port, seen without connecting: a
    // connection would take the server's one client slot.
    static bool Listening(int port)
    {
        string end = ":" + port.ToString("X4");
        return new[] { "/proc/net/tcp", "/proc/net/tcp6" }.Where(File.Exists).SelectMany(File.ReadAllLines).Skip(1)
            .Select(line => line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
            .Any(fields => fields.Length > 3 && fields[1].EndsWith(end) && fields[3] == "0A");
    }

    public void Dispose()
    {
        if (!process.HasExited)
        {
            Posix.kill(process.Id, Posix.SIGTERM);
            if (!process.WaitForExit(10000))
                process.Kill();
        }
        process.WaitForExit();
        process.Dispose();
    }
}

static class Program
{
    static string Source(string relative)
    {
        return Path.Combine(Environment.GetEnvironmentVariable("PRAXLOAD_SOURCE_DIR"), relative);
    }

    // -- the numbers of the C header ------------------------------------------

    // "SAVE_TEMP_FOLDER_UNUSABLE" -> "SaveTempFolderUnusable", "FILENAME" -> "Filename"
    static string Pascal(string name)
    {
        return string.Concat(name.ToLowerInvariant().Split('_').Select(w => char.ToUpperInvariant(w[0]) + w.Substring(1)));
    }

    // The members of a C enumeration, numbered as C numbers them.
    static Dictionary<string, int> CEnum(string header, string typeName, string prefix)
    {
        var body = Regex.Match(header, @"typedef enum " + typeName + @" \{(.*?)\} " + typeName + ";",
                               RegexOptions.Singleline);
        Check.That(body.Success, "enum " + typeName + " in the header");
        var members = new Dictionary<string, int>();
        int next = 0;
        var code = Regex.Replace(Regex.Replace(body.Groups[1].Value, @"/\*.*?\*/", "", RegexOptions.Singleline), @"//.*", "");
        foreach (Match member in Regex.Matches(code, prefix + @"(\w+)\s*(?:=\s*(0x[0-9A-Fa-f]+|\d+))?"))
        {
            if (member.Groups[2].Success)
                next = Convert.ToInt32(member.Groups[2].Value, member.Groups[2].Value.StartsWith("0x") ? 16 : 10);
            if (!member.Groups[1].Value.EndsWith("MAX_ENUM"))
                members[Pascal(member.Groups[1].Value)] = next;
            next++;
        }
        return members;
    }

    static void SameMembers<T>(Dictionary<string, int> c, Dictionary<string, string> renamed)
    {
        var csharp = Enum.GetValues(typeof(T)).Cast<T>().ToDictionary(v => v.ToString(), v => Convert.ToInt32(v));
        foreach (var member in c)
        {
            string name = renamed.ContainsKey(member.Key) ? renamed[member.Key] : member.Key;
            Check.That(csharp.ContainsKey(name), typeof(T).Name + "." + name + " is missing");
            Check.Equal(member.Value, csharp[name], typeof(T).Name + "." + name);
        }
        Check.Equal(c.Count, csharp.Count, typeof(T).Name + ": members beside the header's");
    }

    static void InterfaceCases(Runner run)
    {
        string header = File.ReadAllText(Source("include/praxload/praxload_c.h"));
        run.Case("the enumerations have the header's names and numbers", () =>
        {
            SameMembers<Result>(CEnum(header, "praxload_result", "PRAXLOAD_"), new Dictionary<string, string>());
            SameMembers<Field>(CEnum(header, "praxload_field", "PRAXLOAD_FIELD_"),
                               new Dictionary<string, string> { { "Filename", "FileName" } });
            SameMembers<Phase>(CEnum(header, "praxload_phase", "PRAXLOAD_PHASE_"), new Dictionary<string, string>());
        });
        run.Case("the binding asks for the library's major version", () =>
        {
            var major = Regex.Match(File.ReadAllText(Source("include/praxload/Version.h")),
                                    @"#define PRAXLOAD_VERSION_MAJOR (\d+)");
            Check.Equal(major.Groups[1].Value, Library.AbiMajor.ToString(), "Library.AbiMajor");
            Check.That(Library.Version.StartsWith(Library.AbiMajor + "."), "loaded " + Library.Version);
        });
        run.Case("the assembly carries the library's version", () =>
        {
            var parts = new[] { "MAJOR", "MINOR", "PATCH" }.Select(part => Regex.Match(
                File.ReadAllText(Source("include/praxload/Version.h")),
                @"#define PRAXLOAD_VERSION_" + part + @" (\d+)").Groups[1].Value);
            string version = string.Join(".", parts);
            var assembly = typeof(Library).Assembly;
            Check.Equal(new Version(version + ".0"), assembly.GetName().Version, "AssemblyVersion");
            var informational = (AssemblyInformationalVersionAttribute)Attribute.GetCustomAttribute(
                assembly, typeof(AssemblyInformationalVersionAttribute));
            Check.Equal(version, informational == null ? null : informational.InformationalVersion,
                        "AssemblyInformationalVersion");
            Check.Equal(version, Library.Version, "the loaded library");
        });
        run.Case("the library has a text for every result", () =>
        {
            foreach (Result result in Enum.GetValues(typeof(Result)))
                Check.That(ResultText.Of(result) != "unknown result", result + " has no text");
            Check.Equal("unknown result", ResultText.Of((Result)77), "an unlisted code");
            Check.Equal("no answer", ResultText.Of(Result.NoAnswer), "NoAnswer");
        });
    }

    // -- service files ------------------------------------------------------------

    // Values as bytes, and the string the binding shows for them.
    static readonly Tuple<string, byte[], string>[] Values =
    {
        Tuple.Create("ASCII", Encoding.ASCII.GetBytes("field build: 12"), "field build: 12"),
        Tuple.Create("UTF-8", new byte[] { 0xC3, 0xBC, 0x20, 0xE2, 0x82, 0xAC, 0x20, 0xF0, 0x9F, 0x98, 0x80 }, "\u00FC \u20AC \U0001F600"),
        Tuple.Create("a lone 0xFC", new byte[] { 0x61, 0xFC, 0x62 }, "a\uDCFCb"),
        Tuple.Create("a cut sequence", new byte[] { 0xE2, 0x82, 0x41 }, "\uDCE2\uDC82A"),
        Tuple.Create("overlong and surrogate forms", new byte[] { 0xC0, 0x80, 0xED, 0xA0, 0x80 }, "\uDCC0\uDC80\uDCED\uDCA0\uDC80"),
        Tuple.Create("past U+10FFFF", new byte[] { 0xF4, 0x90, 0x80, 0x80 }, "\uDCF4\uDC90\uDC80\uDC80"),
        Tuple.Create("empty", new byte[0], ""),
    };

    static void ServiceFileCases(Runner run)
    {
        string folder = Files.NewFolder();
        byte[] data = Files.DataArea(new[] { 2900, 1 });
        string source = Files.Write(folder, "fw.prg", Files.Header, data);

        run.Case("a value keeps every byte through both views and a save", () =>
        {
            foreach (var value in Values)
            {
                string what = value.Item1;
                string saved = Path.Combine(folder, "bytes.prg");
                using (var file = new ServiceFile(source))
                {
                    file.SetBytes(Field.Comment, value.Item2);
                    Check.Equal(value.Item3, file.Comment, what + ": string view");
                    file.Comment = file.Comment;
                    Check.Bytes(value.Item2, file.GetBytes(Field.Comment), what + ": string set back");
                    file.SwRevision = value.Item3;
                    file.Save(saved);
                }
                using (var file = new ServiceFile(saved))
                {
                    Check.Bytes(value.Item2, file.GetBytes(Field.Comment), what + ": saved and read");
                    Check.Bytes(value.Item2, file.GetBytes(Field.SwRevision), what + ": saved from a string");
                    Check.Equal((ulong)data.Length, file.DataLength, what + ": data length");
                }
                byte[] content = File.ReadAllBytes(saved);
                Check.Bytes(data, content.Skip(content.Length - data.Length).ToArray(), what + ": data area");
            }
        });

        run.Case("the library's edits show in the fields", () =>
        {
            using (var file = new ServiceFile(source))
            {
                Check.Equal("cs", file.Comment, "comment as read");
                Check.Equal("", file.Prefix, "no prefix");
                file.AddressRange = "0-1FFFF";
                file.Comment = "a:b";
                file.Specials = "PREFIX=x;";
                Check.Equal("00000000-0001FFFF", file.AddressRange, "filled address range");
                Check.Equal("a:b", file[Field.Comment], "':' unescaped");
                Check.Equal("x", file.Prefix, "prefix from Specials");
                Check.Equal(source, file.FileName, "file name");
                file.Save();
            }
            using (var file = new ServiceFile(source))
                Check.Equal("a:b", file.Comment, "saved in place");
            Files.Write(folder, "fw.prg", Files.Header, data);
        });

        run.Case("what the tool writes the binding reads byte for byte, 0xFC included", () =>
        {
            foreach (var value in Values.Where(v => v.Item2.Length > 0))
            {
                string byTool = Path.Combine(folder, "tool.prg");
                byte[] output;
                int code = Tool.RunWithBytes("edit " + source + " --comment", value.Item2, "-o " + byTool, out output);
                Check.Equal(0, code, value.Item1 + ": praxload edit");
                using (var file = new ServiceFile(byTool))
                    Check.Bytes(value.Item2, file.GetBytes(Field.Comment), value.Item1 + ": written by the tool");
            }
        });

        run.Case("praxload info --json shows each value as the binding's string, escapes alike", () =>
        {
            string shown = Path.Combine(folder, "shown.prg");
            foreach (var value in Values)
            {
                using (var file = new ServiceFile(source))
                {
                    file.SetBytes(Field.Comment, value.Item2);
                    file.Save(shown);
                }
                byte[] output;
                Check.Equal(0, Tool.Run("info --json " + shown, out output), value.Item1 + ": praxload info");
                string json = new UTF8Encoding(false, true).GetString(output);
                Check.Equal(AsTheToolShows(value.Item3), JsonString(json, "Comment"), value.Item1 + ": praxload info --json");
            }
        });

        run.Case("Python reads each value as the binding's string, and writes it back as its bytes", () =>
        {
            var paths = new List<string>();
            foreach (var value in Values)
            {
                string path = Path.Combine(folder, "py" + paths.Count + ".prg");
                using (var file = new ServiceFile(source))
                {
                    file.SetBytes(Field.Comment, value.Item2);
                    file.Save(path);
                }
                paths.Add(path);
            }
            const string script =
                "import json, sys, praxload\n" +
                "for path in sys.argv[1:]:\n" +
                "    with praxload.ServiceFile(path) as f:\n" +
                "        print(json.dumps({'Comment': f.comment}, separators=(',', ':')))\n" +
                "        f.sw_revision = f.comment\n" +
                "        f.save()\n";
            string[] lines = Python(script, paths).Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
            Check.Equal(Values.Length, lines.Length, "lines from Python");
            for (int i = 0; i < Values.Length; i++)
            {
                Check.Equal(Values[i].Item3, JsonString(lines[i], "Comment"), Values[i].Item1 + ": read by Python");
                using (var file = new ServiceFile(paths[i]))
                    Check.Bytes(Values[i].Item2, file.GetBytes(Field.SwRevision), Values[i].Item1 + ": written by Python");
            }
        });

        run.Case("failures come with their code", () =>
        {
            string missing = Path.Combine(folder, "missing.prg");
            var error = Check.Fails(Result.CannotOpen, () => new ServiceFile(missing), "a missing file");
            Check.That(error.Message.Contains(missing), "the message names the file: " + error.Message);
            string broken = Files.Write(folder, "broken.prg", Encoding.ASCII.GetBytes("no header"), new byte[0]);
            Check.Fails(Result.NotAServiceFile, () => new ServiceFile(broken), "an incomplete header");
            using (var raw = new ServiceFile(broken, rawImage: true))
                Check.Equal(9UL, raw.DataLength, "a raw image is all data");
            using (var file = new ServiceFile(source))
            {
                Check.Fails(Result.InvalidArgument, () => file[Field.Prefix] = "x", "setting the prefix");
                Check.Throws<ArgumentException>(() => file.SetBytes(Field.Comment, new byte[] { 0x61, 0 }), "a NUL byte");
                Check.Throws<ArgumentException>(() => file.Comment = "\uD800", "a lone high surrogate");
                file.Comment = "ends in \\";
                var save = Check.Throws<SaveException>(() => file.Save(Path.Combine(folder, "x.prg")), "a value ending in '\\'");
                Check.Equal(Result.SaveFieldNotSavable, save.Result, "its reason");
                Check.Equal(0, save.ErrorNumber, "no errno");
                file.Comment = "fine";
                save = Check.Throws<SaveException>(() => file.Save(Path.Combine(folder, "no", "such", "x.prg")),
                                                   "into a missing folder");
                Check.Equal(Result.SaveTargetFolderUnusable, save.Result, "its reason");
                Check.Equal(2, save.ErrorNumber, "ENOENT");
            }
            var closed = new ServiceFile(source);
            closed.Dispose();
            closed.Dispose();
            Check.Throws<ObjectDisposedException>(() => closed.Comment.ToString(), "a disposed file");
        });
    }

    // Runs a script with the Python package of this tree (PRAXLOAD_LIBRARY
    // names the library for it); its output.
    static string Python(string script, IEnumerable<string> arguments)
    {
        var start = new ProcessStartInfo("/usr/bin/python3",
            "-c \"" + script.Replace("\"", "\\\"") + "\" " + string.Join(" ", arguments))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        start.EnvironmentVariables["PYTHONPATH"] = Source("python");
        start.EnvironmentVariables["PYTHONDONTWRITEBYTECODE"] = "1";
        using (var process = Process.Start(start))
        {
            string output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            Check.Equal(0, process.ExitCode, "python3");
            return output;
        }
    }

    // The tool shows a byte that is not UTF-8 as \xHH, where the binding's
    // string holds U+DC00 + HH.
    static string AsTheToolShows(string value)
    {
        return string.Concat(value.Select(c => c >= 0xDC80 && c <= 0xDCFF ? string.Format("\\x{0:X2}", c - 0xDC00)
                                                                            : c.ToString()));
    }

    // The value of "name":"..." in a JSON text, escapes decoded (a \uDCxx
    // escape stays the lone surrogate it names).
    static string JsonString(string json, string name)
    {
        int at = json.IndexOf("\"" + name + "\":\"", StringComparison.Ordinal);
        Check.That(at >= 0, name + " in " + json);
        var value = new StringBuilder();
        for (int i = at + name.Length + 4; json[i] != '"'; i++)
        {
            if (json[i] != '\\')
            {
                value.Append(json[i]);
                continue;
            }
            char escaped = json[++i];
            if (escaped == 'u')
            {
                value.Append((char)Convert.ToInt32(json.Substring(i + 1, 4), 16));
                i += 4;
            }
            else
                value.Append(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped);
        }
        return value.ToString();
    }

    // -- downloads into the simulator ---------------------------------------------

    sealed class Seen
    {
        public readonly List<Phase> Phases = new List<Phase>();
        public ulong Total;
        public ulong LastAcknowledged;
        public bool AcknowledgedFell;
        public readonly List<string> Texts = new List<string>();
    }

    static Seen Watch(Downloader downloader)
    {
        var seen = new Seen();
        downloader.Progress += (text, value) =>
        {
            // Whatever the library may still call must survive a collection.
            GC.Collect();
            GC.WaitForPendingFinalizers();
            var phase = downloader.Phase;
            if (seen.Phases.Count == 0 || seen.Phases[seen.Phases.Count - 1] != phase)
                seen.Phases.Add(phase);
            ulong acknowledged = downloader.BytesAcknowledged;
            seen.AcknowledgedFell |= acknowledged < seen.LastAcknowledged;
            seen.LastAcknowledged = acknowledged;
            seen.Total = downloader.BytesTotal;
            seen.Texts.Add(text);
        };
        return seen;
    }

    static void DownloadCases(Runner run)
    {
        string folder = Files.NewFolder();
        foreach (int rate in new[] { 115200, 921600 })
        {
            foreach (bool old in new[] { false, true })
            {
                run.Case(string.Format("a download at {0} into the {1} bootloader is byte-exact", rate, old ? "old" : "new"), () =>
                {
                    byte[] data = Files.DataArea(new[] { 2900, 1024, 1 }, sevenBit: old);
                    string path = Files.Write(folder, "fw.prg", Files.Header, data);
                    using (var sim = new Simulator(folder, old ? "--old-bootloader" : ""))
                    {
                        Seen seen;
                        using (var downloader = new Downloader(sim.Port))
                        {
                            downloader.DownloadBaudrate = rate;
                            Check.Equal(rate, downloader.DownloadBaudrate, "download baud rate");
                            downloader.Open(path);
                            seen = Watch(downloader);
                            downloader.Download();
                            Check.Equal(old, downloader.OldBootloader, "old bootloader found");
                            Check.Equal(Phase.Idle, downloader.Phase, "phase after it");
                            Check.Equal((ulong)data.Length, downloader.BytesAcknowledged, "bytes acknowledged after it");
                        }
                        string output = sim.Stop();
                        Check.Bytes(data, sim.Flashed(), "flashed");
                        Check.That(output.Contains("baud " + rate), "the device was told " + rate + ": " + output);
                        Check.That(seen.Phases.Contains(Phase.Erase) && seen.Phases.Contains(Phase.Transfer),
                                   "phases seen: " + string.Join(",", seen.Phases));
                        Check.Equal(Phase.Transfer, seen.Phases[seen.Phases.Count - 1], "the last phase seen");
                        Check.Equal((ulong)data.Length, seen.Total, "bytes total seen in the transfer");
                        Check.That(!seen.AcknowledgedFell, "bytes acknowledged never fall");
                    }
                });
            }
        }

    }

    static void MoreDownloadCases(Runner run)
    {
        string folder = Files.NewFolder();
        run.Case("a failed download says why by its code", () =>
        {
            var cases = new[]
            {
                Tuple.Create("nak-forever:2", Result.PacketRefused, 0),
                Tuple.Create("silent-handshake", Result.HandshakeFailed, -1),
            };
            string path = Files.Write(folder, "fw.prg", Files.Header, Files.DataArea(new[] { 2900 }));
            foreach (var c in cases)
            {
                using (var sim = new Simulator(folder, "--fault", c.Item1))
                using (var downloader = new Downloader(sim.Port))
                {
                    var reported = new List<int>();
                    downloader.ErrorReported += reported.Add;
                    downloader.Open(path);
                    Check.Fails(c.Item2, () => downloader.Download(), c.Item1);
                    Check.Equal(c.Item3, reported.Count == 0 ? 0 : reported.Single(), c.Item1 + ": reported");
                }
            }
        });

        run.Case("an old bootloader is refused a byte above 0x7F before anything is sent", () =>
        {
            string path = Files.Write(folder, "fw.prg", Files.Header, Files.DataArea(new[] { 100 }));
            using (var sim = new Simulator(folder, "--old-bootloader"))
            {
                using (var downloader = new Downloader(sim.Port))
                {
                    downloader.Open(path);
                    Check.Fails(Result.DataNeeds8Bits, () => downloader.Download(), "Download");
                    Check.That(downloader.OldBootloader, "the probe heard the old bootloader");
                }
                Check.That(!sim.Stop().Contains("complete"), "the device was not flashed");
                Check.Equal(0, sim.Flashed().Length, "bytes flashed");
            }
        });

        run.Case("one downloader flashes a second device after the first", () =>
        {
            byte[] data = Files.DataArea(new[] { 1500 });
            string path = Files.Write(folder, "fw.prg", Files.Header, data);
            using (var sim = new Simulator(folder))
            using (var downloader = new Downloader(sim.Port))
            {
                downloader.DownloadBaudrate = 921600;
                downloader.Open(path);
                downloader.Download();
                downloader.Download();
                Check.That(sim.Stop().Split('\n').Count(line => line.Contains("complete")) == 2,
                           "two complete downloads");
                Check.Bytes(data, sim.Flashed(), "flashed");
            }
        });

        run.Case("an exception in Progress stops the download and comes out", () =>
        {
            string path = Files.Write(folder, "fw.prg", Files.Header, Files.DataArea(new[] { 2900, 2900 }));
            using (var sim = new Simulator(folder))
            using (var downloader = new Downloader(sim.Port))
            {
                int downloading = 0;
                downloader.Progress += (text, value) =>
                {
                    if (text == "Downloading" && ++downloading == 1)
                        throw new InvalidOperationException("display gone");
                };
                downloader.Open(path);
                var error = Check.Throws<InvalidOperationException>(() => downloader.Download(), "Download");
                Check.Equal("display gone", error.Message, "the program's own exception");
                Check.Equal(1, downloading, "progress calls after it");
                Check.That(!sim.Stop().Contains("complete"), "the device was not flashed");
            }
        });

        run.Case("a Cancel as the probe returns stops the whole Download, the device untouched", () =>
        {
            string path = Files.Write(folder, "fw.prg", Files.Header, Files.DataArea(new[] { 100 }));
            using (var sim = new Simulator(folder))
            {
                using (var downloader = new Downloader(sim.Port))
                {
                    var probe = downloader.ProbeCall;
                    downloader.ProbeCall = handle =>
                    {
                        int result = probe(handle);
                        downloader.Cancel();
                        return result;
                    };
                    downloader.Open(path);
                    Check.Fails(Result.Cancelled, () => downloader.Download(), "Download");
                }
                Check.That(!sim.Stop().Contains("complete"), "the device was not flashed");
                Check.Equal(0, sim.Flashed().Length, "bytes flashed");
            }
        });
    }

    // -- a cancel from another thread, in every phase -----------------------------

    sealed class CancelCase
    {
        public string Name;
        public Phase Phase;
        public string Fault;  // what keeps the device silent in the phase
        public int IntoMs;    // from the phase's start into its wait
        public bool OldBootloader;
        public int Rate;
    }

    static IEnumerable<CancelCase> CancelTable()
    {
        // The erase waits a second before it listens for the device.
        var phases = new[]
        {
            Tuple.Create(Phase.Probe, "", 100),
            Tuple.Create(Phase.Handshake, "--fault silent-handshake", 100),
            Tuple.Create(Phase.Erase, "--fault silent-erase", 1100),
            Tuple.Create(Phase.Transfer, "--fault silent-after:0", 100),
        };
        foreach (bool old in new[] { true, false })
            foreach (var phase in phases)
                yield return new CancelCase
                {
                    Name = phase.Item1 + (old ? " at 9600 7E1" : " at 921600"),
                    Phase = phase.Item1,
                    Fault = phase.Item2,
                    IntoMs = phase.Item3,
                    OldBootloader = old,
                    Rate = old ? 9600 : 921600,
                };
    }

    // The port's setting as the system holds it, in stty's own form.
    static string PortSetting(string port)
    {
        var start = new ProcessStartInfo("stty", "-F " + port + " -g")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        start.EnvironmentVariables.Remove("LD_PRELOAD");
        using (var process = Process.Start(start))
        {
            string setting = process.StandardOutput.ReadToEnd().Trim();
            process.WaitForExit();
            Check.Equal(0, process.ExitCode, "stty -F " + port);
            return setting;
        }
    }

    // The device falls silent in the phase, which then only waits; the
    // cancel comes from another thread well into that wait, at a point of
    // the wait's slices that a fixed delay would always hit alike. The
    // bound is generous; the figures are printed for the record.
    static void CancelCases(Runner run)
    {
        string folder = Files.NewFolder();
        var jitter = new Random();
        foreach (var c in CancelTable())
        {
            run.Case("Cancel from another thread ends the " + c.Name + " soon, the port given back", () =>
            {
                byte[] data = Files.DataArea(new[] { 2900 }, sevenBit: c.OldBootloader);
                string path = Files.Write(folder, "fw.prg", Files.Header, data);
                using (var sim = new Simulator(folder, "--no-program-ms 0",
                                               c.OldBootloader ? "--old-bootloader" : "", c.Fault))
                {
                    string before = PortSetting(sim.Port);
                    using (var downloader = new Downloader(sim.Port))
                    {
                        int into = c.IntoMs + jitter.Next(20);
                        downloader.DownloadBaudrate = c.Rate;
                        downloader.OldBootloader = c.OldBootloader;
                        downloader.Open(path);
                        bool done = false;
                        long cancelledAt = 0;
                        Phase cancelledIn = Phase.Idle;
                        var canceller = new Thread(() =>
                        {
                            while (!Volatile.Read(ref done) && downloader.Phase != c.Phase)
                                Thread.Sleep(1);
                            Thread.Sleep(into);
                            cancelledIn = downloader.Phase;
                            cancelledAt = Stopwatch.GetTimestamp();
                            downloader.Cancel();
                        });
                        canceller.Start();
                        Action call = c.Phase == Phase.Probe ? (Action)(() => downloader.Probe())
                                                             : () => downloader.Download(probe: false);
                        var result = Result.Ok;
                        long returnedAt = 0;
                        try
                        {
                            call();
                        }
                        catch (PraxLoadException error)
                        {
                            result = error.Result;
                        }
                        finally
                        {
                            returnedAt = Stopwatch.GetTimestamp();
                            Volatile.Write(ref done, true);
                            canceller.Join();
                        }
                        Check.Equal(Result.Cancelled, result, c.Name);
                        Check.Equal(c.Phase, cancelledIn, "the phase the cancel came in");
                        double ms = (returnedAt - cancelledAt) * 1000.0 / Stopwatch.Frequency;
                        Console.WriteLine("cancel latency {0}: {1:F1} ms", c.Name, ms);
                        Check.That(ms < 250, "returned " + ms.ToString("F1") + " ms after the cancel");
                    }
                    Check.Equal(before, PortSetting(sim.Port), "the port's setting once given back");
                    new Downloader(sim.Port).Dispose();
                }
            });
        }
    }

    static void DisposeCases(Runner run)
    {
        string folder = Files.NewFolder();
        var closes = new[]
        {
            Tuple.Create("from another thread", true),
            Tuple.Create("inside Progress", false),
        };
        foreach (var close in closes)
        {
            run.Case("Dispose " + close.Item1 + " cancels the running download and frees after it", () =>
            {
                // A download that goes on after the Dispose would end 5 s later.
                string path = Files.Write(folder, "fw.prg", Files.Header, Files.DataArea(new[] { 100 }));
                using (var sim = new Simulator(folder, "--erase-ms 5000 --quiet-ms 0"))
                {
                    var downloader = new Downloader(sim.Port);
                    var disposed = new Stopwatch();
                    Thread other = null;
                    downloader.Progress += (text, value) =>
                    {
                        if (value != -1.0)
                            return;
                        disposed.Start();
                        if (!close.Item2)
                        {
                            downloader.Dispose();
                            return;
                        }
                        other = new Thread(() => { Thread.Sleep(200); downloader.Dispose(); });
                        other.Start();
                    };
                    downloader.Open(path);
                    Check.Fails(Result.Cancelled, () => downloader.Download(probe: false), "Download");
                    Check.That(disposed.Elapsed.TotalSeconds < 3, "returned " + disposed.Elapsed + " after the Dispose");
                    if (other != null)
                        other.Join();
                    Check.Throws<ObjectDisposedException>(() => downloader.Phase.ToString(), "a disposed downloader");
                    downloader.Dispose();
                    new Downloader(sim.Port).Dispose();
                    Check.That(!sim.Stop().Contains("complete"), "the device was not flashed");
                }
            });
        }
    }

    // -- a port behind a serial server ------------------------------------------

    static void NetworkCases(Runner run)
    {
        string folder = Files.NewFolder();
        var cases = new[]
        {
            Tuple.Create(115200, false),
            Tuple.Create(921600, false),
            // The server's port stays at 8N1: 7E1 goes as its 8N1 form.
            Tuple.Create(115200, true),
        };
        foreach (var c in cases)
        {
            int rate = c.Item1;
            bool old = c.Item2;
            run.Case(string.Format("a download at {0} through ser2net into the {1} bootloader is byte-exact", rate,
                                   old ? "old" : "new"), () =>
            {
                byte[] data = Files.DataArea(new[] { 2900, 1024, 1 }, sevenBit: old);
                Check.That(old || data.Contains((byte)0xFF), "0xFF in the data: the Telnet escape is crossed");
                string path = Files.Write(folder, "fw.prg", Files.Header, data);
                using (var sim = new Simulator(folder, old ? "--old-bootloader" : ""))
                {
                    using (var server = new Ser2net(folder, sim.Port))
                    using (var downloader = new Downloader(server.Name))
                    {
                        downloader.DownloadBaudrate = rate;
                        downloader.Open(path);
                        downloader.Download();
                        Check.Equal(old, downloader.OldBootloader, "old bootloader found");
                        var busy = Check.Fails(Result.PortBusy, () => new Downloader(server.Name), "a second client");
                        Check.That(busy.Reason.Contains("is busy") && busy.Message.Contains(server.Name),
                                   "the reason: " + busy.Message);
                    }
                    sim.Stop();
                    Check.Bytes(data, sim.Flashed(), "flashed");
                }
            });
        }
    }

    // -- the port ----------------------------------------------------------------

    static void PortCases(Runner run)
    {
        string folder = Files.NewFolder();
        run.Case("a port is ours alone until Dispose", () =>
        {
            using (var sim = new Simulator(folder))
            {
                using (var first = new Downloader(sim.Port))
                {
                    var error = Check.Fails(Result.PortBusy, () => new Downloader(sim.Port), "a second host");
                    Check.That(error.Message.Contains(sim.Port), "the message names the port: " + error.Message);
                    Check.That(error.Reason.Contains("is busy: another program holds it") &&
                               error.Message.Contains(error.Reason), "the line's reason: " + error.Message);
                }
                new Downloader(sim.Port).Dispose();
            }
        });
        run.Case("a forgotten downloader gives its port back when collected", () =>
        {
            using (var sim = new Simulator(folder))
            {
                Forget(sim.Port);
                GC.Collect();
                GC.WaitForPendingFinalizers();
                new Downloader(sim.Port).Dispose();
            }
        });
        run.Case("a port that cannot be opened says why", () =>
        {
            var ports = new[]
            {
                Tuple.Create(Path.Combine(folder, "ttyNone"), "No such file or directory"),
                Tuple.Create(Files.Write(folder, "plain", new byte[0], new byte[0]), "not a serial port (not a terminal)"),
            };
            foreach (var port in ports)
            {
                var error = Check.Fails(Result.PortCannotOpen, () => new Downloader(port.Item1), port.Item1);
                Check.That(error.Reason.Contains(port.Item2), "the line's reason: " + error.Reason);
                Check.That(error.Message.Contains(error.Reason) && error.Message.Contains(port.Item1),
                           "the message: " + error.Message);
            }
        });
        run.Case("a port that vanishes ends the download with the port failure and its reason", () =>
        {
            string path = Files.Write(folder, "fw.prg", Files.Header, Files.DataArea(new[] { 100 }));
            using (var sim = new Simulator(folder, "--erase-ms 5000 --quiet-ms 0"))
            using (var downloader = new Downloader(sim.Port))
            {
                downloader.Progress += (text, value) =>
                {
                    if (value == -1.0)
                        sim.Kill();
                };
                downloader.Open(path);
                var error = Check.Fails(Result.PortFailed, () => downloader.Download(probe: false), "Download");
                Check.That(error.Reason.Contains(sim.Port), "the line's reason: " + error.Reason);
                Check.Equal(ResultText.Of(Result.PortFailed) + ": " + error.Reason, error.Message, "the message");
            }
        });
    }

    static void Forget(string port)
    {
        var downloader = new Downloader(port);
        downloader.DownloadBaudrate = 115200;
    }

    static int Main(string[] args)
    {
        var groups = new Dictionary<string, Action<Runner>>
        {
            { "interface", InterfaceCases },
            { "service_file", ServiceFileCases },
            { "download", DownloadCases },
            { "download_more", MoreDownloadCases },
            { "cancel", CancelCases },
            { "dispose", DisposeCases },
            { "network", NetworkCases },
            { "port", PortCases },
        };
        if (args.Length == 0 || !args.All(groups.ContainsKey))
        {
            Console.Error.WriteLine("usage: BindingTests.exe GROUP... (" + string.Join(", ", groups.Keys) + ")");
            return 2;
        }
        var runner = new Runner();
        foreach (string group in args)
            groups[group](runner);
        Console.WriteLine("{0} of {1} cases failed", runner.Failed, runner.Count);
        return runner.Failed == 0 ? 0 : 1;
    }
}

sealed class Runner
{
    public int Count, Failed;

    public void Case(string name, Action body)
    {
        Count++;
        var time = Stopwatch.StartNew();
        try
        {
            body();
            Console.WriteLine("ok      {0} ({1:F1} s)", name, time.Elapsed.TotalSeconds);
        }
        catch (Exception error)
        {
            Failed++;
            Console.WriteLine("FAILED  " + name + ": " + (error is Failure ? error.Message : error.ToString()));
        }
    }
}
