// One SafeHandle per kind of C object, so that each is freed exactly once,
// also when a program forgets Dispose, and never while a call uses it.
using System;
using System.Runtime.InteropServices;

namespace PraxLoad
{
    internal sealed class FileHandle : SafeHandle
    {
        private FileHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.praxload_file_close(handle);
            return true;
        }
    }

    internal sealed class SerialHandle : SafeHandle
    {
        private SerialHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.praxload_serial_close(handle);
            return true;
        }
    }

    // A downloader of the serial-line library. It holds a reference on its
    // line, so the line is closed only after the downloader is freed, in
    // whatever order Dispose or the finalizers come; and it holds the
    // delegates the library calls, for exactly as long as it can call them.
    internal sealed class DownloaderHandle : SafeHandle
    {
        private SerialHandle line;
        private Delegate[] callbacks;

        private DownloaderHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        internal void Hold(SerialHandle line, Native.ShowProgress showProgress, Native.ReportError reportError)
        {
            bool added = false;
            line.DangerousAddRef(ref added);
            this.line = line;
            callbacks = new Delegate[] { showProgress, reportError };
        }

        protected override bool ReleaseHandle()
        {
            Native.praxload_downloader_free(handle);
            // Only now may the library's pointers to them go stale.
            GC.KeepAlive(callbacks);
            callbacks = null;
            if (line != null)
                line.DangerousRelease();
            return true;
        }
    }
}
