// Finds libPraxLoad and libPraxLoadSerial before the first call into them:
// beside this assembly, then in its install prefix (<prefix>/lib/cli/praxload
// holds the assembly, <prefix>/lib the libraries), then through the system's
// loader. A library loaded by its path here is the one the DllImports get:
// the loader hands out a library already loaded under the same name.
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.IO;
using System.Runtime.InteropServices;

namespace PraxLoad
{
    /// <summary>libPraxLoad or libPraxLoadSerial could not be found or
    /// loaded. The message names the file and every place looked in, one a
    /// line, with what went wrong there. A DllNotFoundException, so code
    /// that catches that keeps working.</summary>
    public class LibraryNotFoundException : DllNotFoundException
    {
        /// <summary>The file looked for, such as "libPraxLoad.so.3".</summary>
        public string FileName { get; private set; }

        /// <summary>The places looked in, in order: folders, and "the
        /// system's loader".</summary>
        public IList<string> Places { get; private set; }

        /// <summary>Made by the binding when a library cannot be loaded.</summary>
        public LibraryNotFoundException(string what, string fileName, IList<string> places, IList<string> reasons)
            : base(Loader.NotFoundMessage(what, fileName, places, reasons))
        {
            FileName = fileName;
            Places = places;
        }
    }

    internal static class Loader
    {
        private static readonly object gate = new object();
        private static string corePath;
        private static string serialPath;

        private static bool Windows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        internal static string FileName(string baseName)
        {
            return Windows ? baseName + ".dll" : string.Format("{0}.so.{1}", baseName, Library.AbiMajor);
        }

        // The same form as the Python package's LibraryNotFoundError.
        internal static string NotFoundMessage(string what, string fileName, IList<string> places,
                                               IList<string> reasons)
        {
            var lines = new List<string>();
            for (int i = 0; i < places.Count; i++)
                lines.Add(string.Format("  {0}: {1}", places[i], reasons[i]));
            return string.Format("{0} ({1}) was not found; looked in:\n{2}\nPut its folder on {3}.", what, fileName,
                                 string.Join("\n", lines), Windows ? "PATH" : "LD_LIBRARY_PATH");
        }

        /// <summary>Loads libPraxLoad once and gives where from; throws
        /// LibraryNotFoundException.</summary>
        internal static string Core()
        {
            lock (gate)
            {
                if (corePath == null)
                    corePath = Load("the PraxLoad library", "libPraxLoad", null);
                return corePath;
            }
        }

        /// <summary>Loads libPraxLoadSerial once, looking beside libPraxLoad first.</summary>
        internal static void Serial()
        {
            Core();
            lock (gate)
            {
                if (serialPath == null)
                    serialPath = Load("the PraxLoad serial-line library", "libPraxLoadSerial", corePath);
            }
        }

        internal static List<string> Folders(string beside)
        {
            var folders = new List<string>();
            if (beside != null && Path.IsPathRooted(beside))
                folders.Add(Path.GetDirectoryName(beside));
            string location = typeof(Loader).Assembly.Location;
            if (!string.IsNullOrEmpty(location))
            {
                string here = Path.GetDirectoryName(Path.GetFullPath(location));
                folders.Add(here);
                // <libdir>/cli/<package>/PraxLoad.dll: the libraries are in <libdir>.
                for (var folder = new DirectoryInfo(here); folder != null && folder.Parent != null;
                     folder = folder.Parent)
                {
                    if (folder.Name == "cli")
                    {
                        folders.Add(folder.Parent.FullName);
                        break;
                    }
                }
            }
            if (Windows)
            {
                // Listed so the message can name them; the system's loader looks there too.
                foreach (string entry in (Environment.GetEnvironmentVariable("PATH") ?? "").Split(';'))
                    if (entry != "")
                        folders.Add(entry);
            }
            var distinct = new List<string>();
            foreach (string folder in folders)
                if (!distinct.Contains(folder))
                    distinct.Add(folder);
            return distinct;
        }

        private static string Load(string what, string baseName, string beside)
        {
            string fileName = FileName(baseName);
            var places = new List<string>();
            var reasons = new List<string>();
            foreach (string folder in Folders(beside))
            {
                string path = Path.Combine(folder, fileName);
                places.Add(folder);
                if (!File.Exists(path))
                {
                    reasons.Add("not there");
                    continue;
                }
                string error = Open(path);
                if (error == null)
                    return path;
                reasons.Add(error);
            }
            string byName = Open(fileName);
            if (byName == null)
                return fileName;
            places.Add(Windows ? "the system's loader" : "the system's loader (LD_LIBRARY_PATH, the loader cache)");
            reasons.Add(byName);
            throw new LibraryNotFoundException(what, fileName, places, reasons);
        }

        // null once loaded, else the loader's reason.
        private static string Open(string file)
        {
            if (Windows)
            {
                const uint alteredSearchPath = 0x8;
                if (LoadLibraryExW(file, IntPtr.Zero, Path.IsPathRooted(file) ? alteredSearchPath : 0) != IntPtr.Zero)
                    return null;
                return new Win32Exception(Marshal.GetLastWin32Error()).Message;
            }
            const int now = 2;
            if (dlopen(Text.ToC(file, "file"), now) != IntPtr.Zero)
                return null;
            string reason = Text.FromC(dlerror());
            return reason == "" ? "cannot be loaded" : reason;
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryExW(string file, IntPtr reserved, uint flags);

        [DllImport("libdl.so.2", CallingConvention = CallingConvention.Cdecl)]
        private static extern IntPtr dlopen(byte[] file, int mode);

        [DllImport("libdl.so.2", CallingConvention = CallingConvention.Cdecl)]
        private static extern IntPtr dlerror();
    }
}
