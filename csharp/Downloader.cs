using System;
using System.Globalization;
using System.Runtime.CompilerServices;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

namespace PraxLoad
{
    /// <summary>praxload_phase: what a downloader is doing.</summary>
    public enum Phase
    {
        /// <summary>No probe or download runs.</summary>
        Idle = 0,
        /// <summary>Listening for the bootloader.</summary>
        Probe = 1,
        /// <summary>Switching the bootloader into download mode.</summary>
        Handshake = 2,
        /// <summary>The device erases the flash range.</summary>
        Erase = 3,
        /// <summary>The data area goes out in packets.</summary>
        Transfer = 4,
    }

    /// <summary>Downloads service files into a device on a serial port, over
    /// the serial-line library, which holds the port for this downloader
    /// alone until Dispose. Probe and Download run in the calling thread and
    /// call Progress and ErrorReported there; Cancel may come from any thread.</summary>
    public sealed class Downloader : IDisposable
    {
        private readonly SerialHandle line;
        private readonly DownloaderHandle downloader;
        private readonly object gate = new object();
        private bool running;
        // Set by Cancel for the whole Probe or Download call: the library
        // forgets a cancel at the start of each of its operations.
        private volatile bool cancelRequested;
        private Exception callbackFailure;
        private string lineReason = "";
        private volatile bool stoppedByCtrlC;

        // The library's probe; the tests put a cancel right behind it.
        internal Func<DownloaderHandle, int> ProbeCall = Native.praxload_probe;

        /// <summary>Status texts and values, as the library gives them: 0.0
        /// starts a phase, -1.0 is the erase, "Downloading" carries the share
        /// sent. Phase, BytesAcknowledged and BytesTotal may be read inside.
        /// An exception thrown here cancels the operation and comes out of it.</summary>
        public event Action<string, double> Progress;

        /// <summary>-1 (no download command answered) or -2 (erase not
        /// acknowledged); the operation's exception says the same.</summary>
        public event Action<int> ErrorReported;

        /// <summary>Whether Ctrl-C (Console.CancelKeyPress) cancels a running
        /// probe or download, which then throws PraxLoadException with
        /// Result.Cancelled; true at first.</summary>
        public bool CancelOnCtrlC { get; set; }

        /// <summary>The port this downloader holds, as it was given.</summary>
        public string Port { get; private set; }

        /// <summary>Opens port (/dev/ttyUSB0, a /dev/serial/by-id link, COM5)
        /// for this host alone. Throws PraxLoadException: Result.PortBusy when
        /// another host holds it, Result.PortCannotOpen when it is missing or
        /// no serial port, with the line's Reason ("... is not a serial port
        /// (not a terminal)").</summary>
        public Downloader(string port)
            : this(Library.Ready(serial: true), port)
        {
        }

        // Apart, for Mono binds DllImports when it compiles a method.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private Downloader(bool ready, string port)
        {
            SerialHandle opened;
            var reason = new byte[512];
            var result = (Result)Native.praxload_serial_open_with_message(Text.ToC(port, "port"), out opened, reason,
                                                                          (UIntPtr)reason.Length);
            if (result != Result.Ok)
            {
                opened.Dispose();
                string why = Text.FromBuffer(reason);
                string message = why == "" ? string.Format("{0}: {1}", port, ResultText.Of(result))
                                 : why.Contains(port) ? why : string.Format("{0}: {1}", port, why);
                throw new PraxLoadException(result, message, why);
            }
            Native.ShowProgress showProgress = OnProgress;
            Native.ReportError reportError = OnReportError;
            var user = new Native.User
            {
                Context = IntPtr.Zero,
                ShowProgress = Marshal.GetFunctionPointerForDelegate(showProgress),
                ReportError = Marshal.GetFunctionPointerForDelegate(reportError),
            };
            DownloaderHandle made = Native.praxload_serial_downloader_new(opened, ref user);
            if (made.IsInvalid)
            {
                made.Dispose();
                opened.Dispose();
                throw new PraxLoadException(Result.OutOfMemory);
            }
            made.Hold(opened, showProgress, reportError);
            line = opened;
            downloader = made;
            Port = port;
            CancelOnCtrlC = true;
        }

        /// <summary>Opens the service file to download (closing the one open).
        /// Throws PraxLoadException: Result.CannotOpen, Result.NotAServiceFile,
        /// Result.Busy while an operation runs.</summary>
        public void Open(string path, bool rawImage = false)
        {
            var result = (Result)Native.praxload_open(downloader, Text.ToC(path, "path"), rawImage);
            if (result != Result.Ok)
                throw new PraxLoadException(result, string.Format("{0}: {1}", path, ResultText.Of(result)));
        }

        /// <summary>Closes the open service file, if any.</summary>
        public void CloseFile()
        {
            Native.praxload_close(downloader);
        }

        /// <summary>The rate the device is told to use for the transfer (57600
        /// at first); the line follows it.</summary>
        public int DownloadBaudrate
        {
            get { return int.Parse(Text.FromC(Native.praxload_download_baudrate(downloader)), CultureInfo.InvariantCulture); }
            set
            {
                if (value <= 0)
                    throw new ArgumentOutOfRangeException("value", value, "a baud rate is positive");
                var rate = Text.ToC(value.ToString(CultureInfo.InvariantCulture), "value");
                var result = (Result)Native.praxload_set_download_baudrate(downloader, rate);
                if (result != Result.Ok)
                    throw new PraxLoadException(result);
            }
        }

        /// <summary>Set by a probe that hears an old (7E1) bootloader, or by the host.</summary>
        public bool OldBootloader
        {
            get { return Native.praxload_old_bootloader(downloader); }
            set { Native.praxload_set_old_bootloader(downloader, value); }
        }

        /// <summary>"9600,7,E,1" for an old bootloader, else "9600,8,N,1".</summary>
        public string BootModeParameters
        {
            get { return Text.FromC(Native.praxload_boot_mode_parameters(downloader)); }
        }

        /// <summary>The running operation's phase; Phase.Idle outside one.</summary>
        public Phase Phase
        {
            get { return (Phase)Native.praxload_current_phase(downloader); }
        }

        /// <summary>Bytes of the data area the device has acknowledged in the
        /// running or last download.</summary>
        public ulong BytesAcknowledged
        {
            get { return Native.praxload_bytes_acknowledged(downloader); }
        }

        /// <summary>Bytes of the data area through its final segment; 0 before
        /// the transfer has walked it.</summary>
        public ulong BytesTotal
        {
            get { return Native.praxload_bytes_total(downloader); }
        }

        /// <summary>Listens for the bootloader (about half a second when it is
        /// silent); true when heard. Hearing the old kind sets OldBootloader.</summary>
        public bool Probe()
        {
            var result = Run(ProbeCall);
            if (result != Result.Ok && result != Result.BootloaderNotHeard)
                throw Failure(result);
            return result == Result.Ok;
        }

        /// <summary>Downloads the open file: a probe first (unless probe is
        /// false), then the switch to download mode, the erase and the
        /// transfer. Throws PraxLoadException with the reason; a Cancel at any
        /// point of the call, the probe included, stops it.</summary>
        public void Download(bool probe = true)
        {
            var result = probe ? Run(ProbeCall, Native.praxload_download) : Run(Native.praxload_download);
            if (result != Result.Ok)
                throw Failure(result);
        }

        /// <summary>Makes a running Probe or Download stop with
        /// Result.Cancelled; from any thread. Does nothing when disposed.</summary>
        public void Cancel()
        {
            cancelRequested = true;
            try
            {
                Native.praxload_cancel(downloader);
            }
            catch (ObjectDisposedException)
            {
            }
        }

        /// <summary>Frees the downloader and gives the port back. A running
        /// Probe or Download is cancelled first (it throws PraxLoadException
        /// with Result.Cancelled); the library's objects are freed once it has
        /// returned, from whichever thread Dispose came.</summary>
        public void Dispose()
        {
            Cancel();
            // A call under way holds both handles: they are freed when it
            // returns, the line after the downloader (whose handle holds it).
            downloader.Dispose();
            line.Dispose();
        }

        // Runs the steps as one operation, each after the one before has
        // ended in Ok or BootloaderNotHeard; the last one's result.
        private Result Run(params Func<DownloaderHandle, int>[] steps)
        {
            lock (gate)
            {
                if (running)
                    throw new InvalidOperationException("the downloader is already running an operation");
                running = true;
                cancelRequested = false;
            }
            ConsoleCancelEventHandler onCtrlC = null;
            Result result = Result.Ok;
            try
            {
                callbackFailure = null;
                stoppedByCtrlC = false;
                if (CancelOnCtrlC)
                {
                    onCtrlC = (sender, args) =>
                    {
                        args.Cancel = true;
                        stoppedByCtrlC = true;
                        Cancel();
                    };
                    Console.CancelKeyPress += onCtrlC;
                }
                foreach (var step in steps)
                {
                    if (cancelRequested || callbackFailure != null)
                    {
                        result = Result.Cancelled;
                        break;
                    }
                    result = (Result)step(downloader);
                    if (result != Result.Ok && result != Result.BootloaderNotHeard)
                        break;
                }
                lineReason = result != Result.Ok && result != Result.BootloaderNotHeard ? LineReason() : "";
            }
            finally
            {
                if (onCtrlC != null)
                    Console.CancelKeyPress -= onCtrlC;
                lock (gate)
                    running = false;
            }
            Exception failure = callbackFailure;
            callbackFailure = null;
            if (failure != null)
                ExceptionDispatchInfo.Capture(failure).Throw();
            if (result == Result.Cancelled && stoppedByCtrlC)
                throw new PraxLoadException(result, "cancelled by Ctrl-C");
            return result;
        }

        private string LineReason()
        {
            try
            {
                byte[] reason = Text.CopiedOut((buffer, size) => Native.praxload_serial_message(line, buffer, size));
                return Text.Decode(reason, reason.Length);
            }
            catch (ObjectDisposedException)
            {
                return ""; // disposed while it ran
            }
        }

        // The result with the line's account of it, where it has one (a
        // failed port, a setting it refused).
        private PraxLoadException Failure(Result result)
        {
            string reason = lineReason;
            lineReason = "";
            if (reason == "")
                return new PraxLoadException(result);
            return new PraxLoadException(result, string.Format("{0}: {1}", ResultText.Of(result), reason), reason);
        }

        // Nothing may be thrown into the library: the first exception is kept,
        // the operation cancelled, and the exception thrown once it returns.
        // A cancel that the library forgot as a step began is made again.
        private void Callback(Action body)
        {
            if (cancelRequested)
                Cancel();
            if (callbackFailure != null || cancelRequested)
                return;
            try
            {
                body();
            }
            catch (Exception error)
            {
                callbackFailure = error;
                Cancel();
            }
        }

        private void OnProgress(IntPtr context, IntPtr text, double value)
        {
            Callback(() =>
            {
                var handler = Progress;
                if (handler != null)
                    handler(Text.FromC(text), value);
            });
        }

        private void OnReportError(IntPtr context, int code)
        {
            Callback(() =>
            {
                var handler = ErrorReported;
                if (handler != null)
                    handler(code);
            });
        }
    }
}
