// Text across the boundary, always UTF-8 and always done here rather than by
// the marshaller, whose "Ansi" means the ANSI code page on Windows.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace OlvPirk
{
    internal static class Utf8
    {
        // Refuses what UTF-8 cannot carry (a lone surrogate) instead of
        // sending a replacement character the game never wrote.
        private static readonly UTF8Encoding Strict = new UTF8Encoding(false, true);

        // NUL-terminated UTF-8 for a char * argument. Null when the text
        // cannot go as the game wrote it: null itself, a NUL inside it (C
        // would cut the text there) or an unpaired surrogate. The callers turn
        // that into RequestInvalid, so nothing half-right is ever sent.
        internal static byte[] Encode(string text)
        {
            if (text == null || text.IndexOf('\0') >= 0)
                return null;
            try
            {
                int length = Strict.GetByteCount(text);
                byte[] bytes = new byte[length + 1];
                Strict.GetBytes(text, 0, text.Length, bytes, 0);
                return bytes;
            }
            catch (EncoderFallbackException)
            {
                return null;
            }
        }

        // A copy of the library's NUL-terminated UTF-8, null for a null
        // pointer. Invalid bytes become U+FFFD rather than an exception inside
        // a callback.
        internal static string Decode(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                ++length;
            if (length == 0)
                return string.Empty;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }
}
