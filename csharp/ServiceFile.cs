using System;
using System.Runtime.CompilerServices;

namespace PraxLoad
{
    /// <summary>praxload_field: the seven header fields, the file name and
    /// the prefix carried in Specials (read-only).</summary>
    // The members are the C header's names, tied to it by a test.
#pragma warning disable 1591
    public enum Field
    {
        FileName = 0,
        Comment = 1,
        Command = 2,
        AddressRange = 3,
        OrderNumber = 4,
        SwRevision = 5,
        DeviceType = 6,
        Specials = 7,
        Prefix = 8,
    }
#pragma warning restore 1591

    /// <summary>A service file opened to read and edit its header, without a
    /// downloader. Values are bytes: the string views are their UTF-8, with
    /// each byte that is not UTF-8 as the lone surrogate U+DC00 + byte, so a
    /// string read and set again keeps every byte; GetBytes and SetBytes give
    /// the bytes themselves. One thread at a time.</summary>
    public sealed class ServiceFile : IDisposable
    {
        private readonly FileHandle file;

        /// <summary>Opens path, a service file, or with rawImage a bare
        /// firmware image that Save turns into one. Throws PraxLoadException:
        /// Result.CannotOpen, or Result.NotAServiceFile for an invalid header.</summary>
        public ServiceFile(string path, bool rawImage = false)
            : this(Library.Ready(serial: false), path, rawImage)
        {
        }

        // Apart, for Mono binds DllImports when it compiles a method.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private ServiceFile(bool ready, string path, bool rawImage)
        {
            FileHandle opened;
            var result = (Result)Native.praxload_file_open(Text.ToC(path, "path"), rawImage, out opened);
            if (result != Result.Ok)
            {
                opened.Dispose();
                throw new PraxLoadException(result, string.Format("{0}: {1}", path, ResultText.Of(result)));
            }
            file = opened;
        }

        /// <summary>The value of Field.FileName as text (see the class).</summary>
        public string FileName { get { return this[Field.FileName]; } set { this[Field.FileName] = value; } }
        /// <summary>The value of Field.Comment as text (see the class).</summary>
        public string Comment { get { return this[Field.Comment]; } set { this[Field.Comment] = value; } }
        /// <summary>The value of Field.Command as text (see the class).</summary>
        public string Command { get { return this[Field.Command]; } set { this[Field.Command] = value; } }
        /// <summary>The value of Field.AddressRange as text (see the class).</summary>
        public string AddressRange { get { return this[Field.AddressRange]; } set { this[Field.AddressRange] = value; } }
        /// <summary>The value of Field.OrderNumber as text (see the class).</summary>
        public string OrderNumber { get { return this[Field.OrderNumber]; } set { this[Field.OrderNumber] = value; } }
        /// <summary>The value of Field.SwRevision as text (see the class).</summary>
        public string SwRevision { get { return this[Field.SwRevision]; } set { this[Field.SwRevision] = value; } }
        /// <summary>The value of Field.DeviceType as text (see the class).</summary>
        public string DeviceType { get { return this[Field.DeviceType]; } set { this[Field.DeviceType] = value; } }
        /// <summary>The value of Field.Specials as text (see the class).</summary>
        public string Specials { get { return this[Field.Specials]; } set { this[Field.Specials] = value; } }
        /// <summary>The prefix Specials carries; set Specials to change it.</summary>
        public string Prefix { get { return this[Field.Prefix]; } }

        /// <summary>A field as text (see the class); setting it is SetBytes of
        /// the text's bytes.</summary>
        public string this[Field field]
        {
            get
            {
                byte[] value = GetBytes(field);
                return Text.Decode(value, value.Length);
            }
            set
            {
                if (value == null)
                    throw new ArgumentNullException("value");
                SetBytes(field, Text.Encode(value));
            }
        }

        /// <summary>A field's value as read or last set, ':' unescaped.</summary>
        public byte[] GetBytes(Field field)
        {
            return Text.CopiedOut((buffer, size) => Native.praxload_file_get_field(file, (int)field, buffer, size));
        }

        /// <summary>Sets a field; nothing reaches the disk before Save. The
        /// library escapes ':' and fills the address range up. Throws
        /// ArgumentException for a NUL byte, PraxLoadException
        /// (Result.InvalidArgument) for the prefix or an unknown field.</summary>
        public void SetBytes(Field field, byte[] value)
        {
            var result = (Result)Native.praxload_file_set_field(file, (int)field, Text.ToC(value, "value"));
            if (result != Result.Ok)
                throw new PraxLoadException(result, string.Format("cannot set {0}: {1}", field, ResultText.Of(result)));
        }

        /// <summary>Bytes of the data area (the whole image for a raw image).</summary>
        public ulong DataLength
        {
            get { return Native.praxload_file_data_length(file); }
        }

        /// <summary>Saves the file with the fields set so far under path, or in
        /// place when path is null, and goes on with the saved file. On failure
        /// the target is as it was; SaveException says why.</summary>
        public void Save(string path = null)
        {
            byte[] target = path == null ? Text.ToC(GetBytes(Field.FileName), "path") : Text.ToC(path, "path");
            var result = (Result)Native.praxload_file_save(file, target);
            if (result != Result.Ok)
            {
                string name = path ?? FileName;
                throw new SaveException(result, name, Native.praxload_file_save_error_number(file));
            }
        }

        /// <summary>Closes the file; an unsaved edit is dropped.</summary>
        public void Dispose()
        {
            file.Dispose();
        }
    }
}
