// The C functions of libPraxLoad and libPraxLoadSerial, as declared in
// praxload_c.h and serial.h. Every parameter is marshalled by hand where a
// runtime's default differs between runtimes: texts go in as UTF-8 byte
// arrays with their NUL and come out as pointers that Text decodes, bools
// are one byte, size_t is UIntPtr, and handles are SafeHandles.
using System;
using System.Runtime.InteropServices;

namespace PraxLoad
{
    internal static class Native
    {
        // "libPraxLoad" is the file's own name on Windows (the runtime adds
        // .dll); Mono maps it to libPraxLoad.so.3 through PraxLoad.dll.config.
        internal const string Core = "libPraxLoad";
        internal const string Serial = "libPraxLoadSerial";

        internal const int ModeBoot = 1;
        internal const int ModeDownload = 2;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ShowProgress(IntPtr context, IntPtr text, double progress);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ReportError(IntPtr context, int code);

        // praxload_user: the function pointers of delegates the downloader's
        // handle keeps alive.
        [StructLayout(LayoutKind.Sequential)]
        internal struct User
        {
            internal IntPtr Context;
            internal IntPtr ShowProgress;
            internal IntPtr ReportError;
        }

        // The service file without a downloader.
        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_file_open(byte[] path, [MarshalAs(UnmanagedType.I1)] bool rawImage,
                                                      out FileHandle file);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void praxload_file_close(IntPtr file);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr praxload_file_get_field(FileHandle file, int field, byte[] buffer,
                                                               UIntPtr size);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_file_set_field(FileHandle file, int field, byte[] value);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_file_save(FileHandle file, byte[] path);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_file_save_error_number(FileHandle file);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern ulong praxload_file_data_length(FileHandle file);

        // The downloader.
        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void praxload_downloader_free(IntPtr downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_open(DownloaderHandle downloader, byte[] path,
                                                 [MarshalAs(UnmanagedType.I1)] bool rawImage);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void praxload_close(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_set_download_baudrate(DownloaderHandle downloader, byte[] rate);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr praxload_download_baudrate(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr praxload_boot_mode_parameters(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool praxload_old_bootloader(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void praxload_set_old_bootloader(DownloaderHandle downloader,
                                                                [MarshalAs(UnmanagedType.I1)] bool oldBootloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_probe(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_download(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void praxload_cancel(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_current_phase(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern ulong praxload_bytes_acknowledged(DownloaderHandle downloader);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern ulong praxload_bytes_total(DownloaderHandle downloader);

        // Texts of the library.
        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr praxload_result_text(int result);

        [DllImport(Core, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr praxload_version();

        // The serial-line library.
        [DllImport(Serial, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int praxload_serial_open_with_message(byte[] port, out SerialHandle line,
                                                                     byte[] message, UIntPtr size);

        [DllImport(Serial, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr praxload_serial_message(SerialHandle line, byte[] buffer, UIntPtr size);

        [DllImport(Serial, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void praxload_serial_close(IntPtr line);

        [DllImport(Serial, CallingConvention = CallingConvention.Cdecl)]
        internal static extern DownloaderHandle praxload_serial_downloader_new(SerialHandle line, ref User user);
    }
}
