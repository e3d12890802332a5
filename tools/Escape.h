// Bytes from a file, a file name or a port, made safe to print: what a
// terminal would act on (escape sequences, CR, LF) and what is not UTF-8
// can neither break a layout nor reach the terminal as it is.
#ifndef PRAXLOAD_TOOLS_ESCAPE_H
#define PRAXLOAD_TOOLS_ESCAPE_H

#include <string>
#include <string_view>

namespace praxtool {

// Valid UTF-8 stays as it is ("ü" stays "ü"), but C0 and C1 control
// characters and DEL are written C-style (\t \n \r) or as \xNN, each byte
// of an invalid sequence as \xNN, and a backslash that stands before \, t,
// n, r or x as \\ (any other stays single: C:\fw\a.prg reads as it is).
// So the text tells every byte and holds only printable UTF-8. Text and
// JSON output both use it.
std::string Escaped(std::string_view bytes);

// How many of the bytes are no text: control characters other than tab,
// CR and LF, and bytes that are not part of valid UTF-8.
size_t NonTextBytes(std::string_view bytes);

}  // namespace praxtool

#endif
