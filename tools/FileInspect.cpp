#include "tools/FileInspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "praxload/PraxDownload.h"
#include "tools/Escape.h"
#include "tools/InputFile.h"

namespace praxtool {

namespace {

// The downloader's own reading of a command list, so that check and
// download cannot disagree about what is sent.
class CommandList : public CPraxDownload {
 public:
  using CPraxDownload::ExtractCommand;
};

// The Command field of a complete header, escapes removed.
std::string HeaderCommand(const std::string& header) {
  std::string fields[format::kFieldCount];
  std::string* const targets[format::kFieldCount] = {&fields[0], &fields[1], &fields[2], &fields[3],
                                                     &fields[4], &fields[5], &fields[6]};
  format::CutFields(header, targets);
  std::string command;
  for (size_t i = 0; i < fields[1].size(); ++i) {
    if (fields[1][i] == format::kEscape && i + 1 < fields[1].size() && fields[1][i + 1] == format::kTerminator) continue;
    command += fields[1][i];
  }
  return command;
}

}  // namespace

std::string CommandProblem(std::string command) {
  if (command.empty()) return "empty Command: the file names no download command";
  if (command[0] == '\0') {
    return "the Command begins with a NUL byte: the downloader reads it as empty and would send no download command";
  }
  // The downloader hands the list out as a C string.
  command.resize(std::strlen(command.c_str()));
  if (CommandList::ExtractCommand(command, 1).empty()) {
    return "the Command's first entry is empty: the downloader would send no download command";
  }
  return {};
}

Inspection Inspect(const std::string& path, bool rawImage) {
  Inspection file;
  file.path = path;
  InputFile input;
  if (!input.Open(path, &file.openError)) return file;
  file.fileSize = input.Size();
  if (rawImage) {
    // Too large a data area is not walked: it could not be a service
    // file's.
    const bool tooLarge = file.fileSize > static_cast<uint64_t>(format::kMaxDataSize);
    file.header.status = tooLarge ? format::HeaderStatus::DataTooLarge : format::HeaderStatus::Valid;
    if (tooLarge) {
      file.dataSize = file.fileSize;
      return file;
    }
  } else {
    uint8_t head[format::kMaxHeaderLength];
    const size_t got = input.ReadAt(0, head, sizeof head);
    file.header = format::ScanHeader(reinterpret_cast<const char*>(head), got, static_cast<int64_t>(file.fileSize));
    const std::string_view scanned(reinterpret_cast<const char*>(head), std::min(got, file.header.length));
    file.headerNonText = NonTextBytes(scanned);
    file.headerHasNul = scanned.find('\0') != std::string_view::npos;
    if (!format::HeaderComplete(file.header.status)) return file;
    if (file.header.status == format::HeaderStatus::Valid) {
      file.commandProblem = CommandProblem(HeaderCommand(std::string(reinterpret_cast<const char*>(head), file.header.length)));
    }
  }
  file.dataSize = file.fileSize - file.header.length;
  FileSource source(input, file.header.length);
  file.walk = format::WalkSegments(source, file.dataSize, [&file](const format::SegmentInfo& segment) {
    if (file.segments.size() < kListedSegments) file.segments.push_back(segment);
    file.flashSize = segment.offset + segment.size;
  });
  file.walked = true;
  if (!file.walk.finalFound) {
    file.flashSize = 0;
    return file;
  }
  FileSource sent(input, file.header.length);
  file.eightBit = format::FindEightBitByte(sent);
  return file;
}

bool LooksLikeImage(const Inspection& file) {
  if (!file.openError.empty() || file.header.length == 0) return false;
  return file.headerHasNul || file.headerNonText * 3 >= file.header.length;
}

std::string ImageHint(const Inspection& file) {
  return "its header holds binary bytes (" + std::to_string(file.headerNonText) + " of " +
         std::to_string(file.header.length) + " are no text" + (file.headerHasNul ? ", NUL among them" : "") +
         "): it looks like a bare image, not a service file; praxload wrap makes a service file of an image";
}

// The open error goes first, because the header was never scanned then. A good file yields "valid"
// and not an empty string, so callers test HeaderValid before they take the result as a reason.
std::string DescribeHeader(const Inspection& file) {
  if (!file.openError.empty()) return file.openError;
  const std::string found = std::to_string(file.header.terminators) + " of 7 field terminators";
  switch (file.header.status) {
    case format::HeaderStatus::Valid:
      return file.commandProblem.empty() ? "valid" : file.commandProblem;
    case format::HeaderStatus::CannotOpen:
      return "cannot be opened";
    case format::HeaderStatus::Incomplete:
      return "header incomplete: the file ends after " + std::to_string(file.fileSize) + " bytes with " + found;
    case format::HeaderStatus::TooLong:
      return "header over 2048 bytes: " + found + " in the first 2048 bytes";
    case format::HeaderStatus::EmptyCommand:
      return "empty Command: the file names no download command";
    case format::HeaderStatus::DataTooLarge:
      return "data area too large: " + std::to_string(file.dataSize) + " bytes, the limit is " +
             std::to_string(format::kMaxDataSize);
  }
  return {};
}

// Also empty when no walk was made, so an empty result alone does not prove that a final segment
// was found.
std::string DescribeWalk(const Inspection& file) {
  if (!file.walked || file.walk.finalFound) return {};
  const format::WalkStop& stop = file.walk.stop;
  const std::string where = "segment " + std::to_string(stop.segment) + " at offset " + std::to_string(stop.offset);
  switch (stop.end) {
    case format::WalkEnd::NoFinalSegment:
      // stop.segment counts from 1 and names the segment that was missing, so one less is the
      // number read: 2 prints "1 segment", 1 prints "0 segments".
      return "the data area ends after " + std::to_string(stop.segment - 1) +
             (stop.segment == 2 ? " segment" : " segments") + " without a final segment (length 0), at offset " +
             std::to_string(stop.offset);
    case format::WalkEnd::HeadIncomplete:
      return "the data area ends early: " + where + " needs a 9-byte head, " + std::to_string(stop.available) +
             " bytes remain";
    case format::WalkEnd::SegmentTooLong:
      return where + ": first length byte " + std::to_string(stop.firstLengthByte) +
             " is above 120; the download stops there";
    case format::WalkEnd::BodyIncomplete:
      return "the data area ends early: " + where + " of length " + std::to_string(stop.length) + " needs " +
             std::to_string(format::SegmentSize(stop.length)) + " bytes, " + std::to_string(stop.available) +
             " remain";
    case format::WalkEnd::Running:
    case format::WalkEnd::FinalSegment:
      break;
  }
  return {};
}

std::string WhyNotForOldBootloader(const Inspection& file) {
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(file.eightBit.value));
  return std::string("byte ") + byte + " at offset " + std::to_string(file.eightBit.offset) +
         " of the data area needs eight data bits; an old bootloader's line, 9600,7,E,1, carries seven";
}

// A header's reason wins over the walk's, which may have failed as well.
std::string WhyNotFlashable(const Inspection& file) {
  if (!HeaderValid(file)) return DescribeHeader(file);
  return DescribeWalk(file);
}

}  // namespace praxtool
