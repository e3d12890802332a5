// The library's result codes and the exceptions that carry them.
using System;
using System.Runtime.CompilerServices;

namespace PraxLoad
{
    /// <summary>praxload_result: how an operation ended (the same numbers).</summary>
    // The members are the C header's names, tied to it by a test;
    // ResultText.Of gives each its text.
#pragma warning disable 1591
    public enum Result
    {
        Ok = 0,
        BootloaderNotHeard = 1,
        HandshakeFailed = 2,
        EraseFailed = 3,
        SegmentTooLong = 4,
        PacketRefused = 5,
        BadAnswer = 6,
        NoAnswer = 7,
        DataIncomplete = 8,
        Cancelled = 9,
        NoFile = 10,
        DataNeeds8Bits = 11,

        InvalidArgument = 20,
        CannotOpen = 21,
        NotAServiceFile = 22,
        OutOfMemory = 23,
        Busy = 24,

        PortCannotOpen = 30,
        PortBusy = 31,
        PortFailed = 32,

        SaveTempFolderUnusable = 41,
        SaveBusy = 42,
        SaveTempCopyFailed = 43,
        SaveSourceChanged = 44,
        SaveUnsafeTargetLink = 45,
        SaveTargetFolderUnusable = 46,
        SaveWriteFailed = 47,
        SaveDiskFull = 48,
        SaveReplaceFailed = 49,
        SaveFieldNotSavable = 50,
        SaveHeaderTooLong = 51,
        SaveTargetIsTempFile = 52,
        SaveNotAServiceFile = 54,
    }
#pragma warning restore 1591

    /// <summary>The library's texts of the results.</summary>
    public static class ResultText
    {
        /// <summary>The library's stable short English text for result, such
        /// as "erase not acknowledged"; "unknown result" for a value it does
        /// not list.</summary>
        public static string Of(Result result)
        {
            Loader.Core();
            return TextOf(result);
        }

        // Apart, for Mono binds DllImports when it compiles a method.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private static string TextOf(Result result)
        {
            return Text.FromC(Native.praxload_result_text((int)result));
        }
    }

    /// <summary>An operation of the library failed; Result says why. Branch on
    /// Result, never on the message.</summary>
    public class PraxLoadException : Exception
    {
        /// <summary>Why the operation failed.</summary>
        public Result Result { get; private set; }

        /// <summary>The serial line's account of the failure, for the user
        /// ("/dev/ttyS9 is not a serial port (not a terminal)", "/dev/ttyUSB0:
        /// hung up"), which the message shows; "" where it has none.</summary>
        public string Reason { get; private set; }

        /// <summary>A failure with the library's text of result as message.</summary>
        public PraxLoadException(Result result)
            : this(result, ResultText.Of(result))
        {
        }

        /// <summary>A failure with its own message.</summary>
        public PraxLoadException(Result result, string message)
            : this(result, message, "")
        {
        }

        /// <summary>A failure with its own message and the serial line's reason.</summary>
        public PraxLoadException(Result result, string message, string reason)
            : base(message)
        {
            Result = result;
            Reason = reason ?? "";
        }
    }

    /// <summary>A save failed: Result is the reason (Result.Save...),
    /// ErrorNumber the system's errno behind it (0 where none applies); the
    /// target is as it was.</summary>
    public class SaveException : PraxLoadException
    {
        /// <summary>The file that was to be written.</summary>
        public string Path { get; private set; }

        /// <summary>The system's errno behind Result, 0 where none applies.</summary>
        public int ErrorNumber { get; private set; }

        /// <summary>A failed save of path; the message names both.</summary>
        public SaveException(Result result, string path, int errorNumber)
            : base(result, string.Format("cannot save {0}: {1}{2}", path, ResultText.Of(result),
                                         errorNumber != 0 ? string.Format(" (errno {0})", errorNumber) : ""))
        {
            Path = path;
            ErrorNumber = errorNumber;
        }
    }
}
