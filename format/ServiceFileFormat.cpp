/*
 * Finds the unescaped colons that close the seven header fields, judges a file by them and cuts
 * the fields out. One shared terminator test keeps the three functions agreed on field ends.
 */
#include "format/ServiceFileFormat.h"

namespace praxload {
namespace format {

// A complete header takes at least seven bytes, so 0 cannot be a valid length.
size_t HeaderEnd(const char* data, size_t size) {
  if (size > kMaxHeaderLength) size = kMaxHeaderLength;
  int terminators = 0;
  for (size_t i = 0; i < size; ++i) {
    if (IsTerminatorAt(data, i) && ++terminators == kFieldCount) return i + 1;
  }
  return 0;
}

void CutFields(const std::string& header, std::string* const (&fields)[kFieldCount]) {
  size_t start = 0;
  int index = 0;
  for (size_t p = 0; p < header.size() && index < kFieldCount; ++p) {
    if (!IsTerminatorAt(header.data(), p)) continue;
    // Escapes stay in the copied text.
    if (p > start) fields[index]->assign(header, start, p - start);
    ++index;
    start = p + 1;
  }
}

HeaderScan ScanHeader(const char* data, size_t got, int64_t fileLength) {
  HeaderScan scan;
  if (got > kMaxHeaderLength) got = kMaxHeaderLength;
  size_t fieldStart = 0;
  // In "note::" the first terminator sets fieldStart to 5 and the second stands at 5, so Command
  // is empty.
  bool commandEmpty = false;
  for (size_t i = 0; i < got; ++i) {
    if (!IsTerminatorAt(data, i)) continue;
    // The second terminator closes the Command field.
    if (scan.terminators == 1) commandEmpty = i == fieldStart;
    fieldStart = i + 1;
    if (++scan.terminators == kFieldCount) {
      scan.length = i + 1;
      // Tested first, so an oversized file with an empty command reports DataTooLarge.
      if (fileLength - static_cast<int64_t>(scan.length) > kMaxDataSize) {
        scan.status = HeaderStatus::DataTooLarge;
      } else {
        scan.status = commandEmpty ? HeaderStatus::EmptyCommand : HeaderStatus::Valid;
      }
      return scan;
    }
  }
  scan.length = got;
  // Only a file that goes on past the limit has a header that is too long.
  bool pastLimit = got == kMaxHeaderLength && fileLength > static_cast<int64_t>(kMaxHeaderLength);
  // With 2048 bytes scanned, a 2048-byte file is Incomplete, a 2049-byte one TooLong.
  scan.status = pastLimit ? HeaderStatus::TooLong : HeaderStatus::Incomplete;
  return scan;
}

}  // namespace format
}  // namespace praxload
