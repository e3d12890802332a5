// Field values and paths are bytes. Their text view is UTF-8, and a byte
// that is not part of valid UTF-8 stands for itself as a lone surrogate
// U+DC80 to U+DCFF (the escape Python calls surrogateescape), so that every
// byte string round-trips through a string. Done by hand: runtimes differ in
// their default string marshalling, and Encoding.UTF8 replaces bad bytes.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace PraxLoad
{
    internal static class Text
    {
        internal static string Decode(byte[] bytes, int count)
        {
            var text = new StringBuilder(count);
            int i = 0;
            while (i < count)
            {
                int b = bytes[i];
                int length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                           : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
                int code = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
                bool valid = length > 0 && i + length <= count;
                for (int k = 1; valid && k < length; k++)
                {
                    int next = bytes[i + k];
                    // The second byte also rules out overlong forms, surrogates
                    // and code points past U+10FFFF.
                    int low = 0x80, high = 0xBF;
                    if (k == 1)
                    {
                        if (b == 0xE0) low = 0xA0;
                        else if (b == 0xED) high = 0x9F;
                        else if (b == 0xF0) low = 0x90;
                        else if (b == 0xF4) high = 0x8F;
                    }
                    valid = next >= low && next <= high;
                    code = (code << 6) | (next & 0x3F);
                }
                if (!valid)
                {
                    text.Append((char)(0xDC00 + b));
                    i++;
                    continue;
                }
                if (code >= 0x10000)
                    text.Append(char.ConvertFromUtf32(code));
                else
                    text.Append((char)code);
                i += length;
            }
            return text.ToString();
        }

        internal static byte[] Encode(string text)
        {
            var bytes = new System.Collections.Generic.List<byte>(text.Length + 8);
            for (int i = 0; i < text.Length; i++)
            {
                char c = text[i];
                int code = c;
                if (char.IsHighSurrogate(c) && i + 1 < text.Length && char.IsLowSurrogate(text[i + 1]))
                {
                    code = char.ConvertToUtf32(c, text[i + 1]);
                    i++;
                }
                else if (c >= 0xDC80 && c <= 0xDCFF)
                {
                    bytes.Add((byte)(c - 0xDC00));
                    continue;
                }
                else if (char.IsSurrogate(c))
                {
                    throw new ArgumentException(string.Format("a lone surrogate U+{0:X4} at {1} has no bytes", code, i));
                }
                if (code < 0x80)
                {
                    bytes.Add((byte)code);
                }
                else if (code < 0x800)
                {
                    bytes.Add((byte)(0xC0 | code >> 6));
                    bytes.Add((byte)(0x80 | code & 0x3F));
                }
                else if (code < 0x10000)
                {
                    bytes.Add((byte)(0xE0 | code >> 12));
                    bytes.Add((byte)(0x80 | code >> 6 & 0x3F));
                    bytes.Add((byte)(0x80 | code & 0x3F));
                }
                else
                {
                    bytes.Add((byte)(0xF0 | code >> 18));
                    bytes.Add((byte)(0x80 | code >> 12 & 0x3F));
                    bytes.Add((byte)(0x80 | code >> 6 & 0x3F));
                    bytes.Add((byte)(0x80 | code & 0x3F));
                }
            }
            return bytes.ToArray();
        }

        // A C text: the bytes and a NUL, which the bytes must not hold.
        internal static byte[] ToC(byte[] value, string what)
        {
            if (value == null)
                throw new ArgumentNullException(what);
            if (Array.IndexOf(value, (byte)0) >= 0)
                throw new ArgumentException(what + " must not hold a NUL byte", what);
            var c = new byte[value.Length + 1];
            Buffer.BlockCopy(value, 0, c, 0, value.Length);
            return c;
        }

        internal static byte[] ToC(string value, string what)
        {
            if (value == null)
                throw new ArgumentNullException(what);
            return ToC(Encode(value), what);
        }

        // A text that a C function copies into a buffer as snprintf does,
        // returning its full length: asked again with room when it was cut.
        internal static byte[] CopiedOut(Func<byte[], UIntPtr, UIntPtr> copy)
        {
            var buffer = new byte[256];
            while (true)
            {
                ulong length = (ulong)copy(buffer, (UIntPtr)buffer.Length);
                if (length < (ulong)buffer.Length)
                {
                    var value = new byte[length];
                    Buffer.BlockCopy(buffer, 0, value, 0, (int)length);
                    return value;
                }
                buffer = new byte[checked((int)length + 1)];
            }
        }

        // The text before the first NUL of a buffer the library filled.
        internal static string FromBuffer(byte[] buffer)
        {
            int end = Array.IndexOf(buffer, (byte)0);
            return Decode(buffer, end < 0 ? buffer.Length : end);
        }

        // A NUL-terminated text of the library; "" for NULL.
        internal static string FromC(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return "";
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                length++;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Decode(bytes, length);
        }
    }
}
