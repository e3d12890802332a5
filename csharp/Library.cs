using System;
using System.Runtime.CompilerServices;

// The tests reach the fault seams (Downloader.ProbeCall).
[assembly: InternalsVisibleTo("BindingTests")]

namespace PraxLoad
{
    /// <summary>The loaded libPraxLoad.</summary>
    public static class Library
    {
        /// <summary>The major version of the C interface this binding is
        /// written against; a library of another major version is refused.</summary>
        public const int AbiMajor = 3;

        private static volatile bool checkedOnce;

        /// <summary>The loaded library's version, such as "3.0.0". Throws
        /// LibraryNotFoundException when libPraxLoad cannot be loaded.</summary>
        public static string Version
        {
            get
            {
                Loader.Core();
                return LoadedVersion();
            }
        }

        // Mono binds a method's DllImports when it compiles the method, so
        // no method that calls into the library runs before Loader has.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private static string LoadedVersion()
        {
            return Text.FromC(Native.praxload_version());
        }

        // Loads the libraries (the serial-line one too with serial) for a
        // constructor to pass on to the one that calls into them.
        internal static bool Ready(bool serial)
        {
            Check();
            if (serial)
                Loader.Serial();
            return true;
        }

        /// <summary>The file libPraxLoad was loaded from: a path where the
        /// binding found it beside itself or in its prefix, the bare name
        /// ("libPraxLoad.so.3") where the system's loader did. Throws
        /// LibraryNotFoundException when it cannot be loaded.</summary>
        public static string Path
        {
            get { return Loader.Core(); }
        }

        // Called before the first handle is made: a library of another major
        // version has other functions behind the same names.
        internal static void Check()
        {
            if (checkedOnce)
                return;
            string version = Version;
            int dot = version.IndexOf('.');
            if ((dot < 0 ? version : version.Substring(0, dot)) != AbiMajor.ToString())
                throw new NotSupportedException(string.Format(
                    "libPraxLoad {0} is loaded; this binding needs {1}.x", version, AbiMajor));
            checkedOnce = true;
        }
    }
}
