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

        /// <summary>The loaded library's version, such as "3.0.0".</summary>
        public static string Version
        {
            get { return Text.FromC(Native.praxload_version()); }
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
