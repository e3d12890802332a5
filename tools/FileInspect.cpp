#include "tools/FileInspect.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace praxtool {

namespace {

const int kFieldCount = 7;
const size_t kMaxHeader = 2048;
const uint64_t kHeadSize = 9;
const uint64_t kChunkData = 1024;
const unsigned kLargestFirstLengthByte = 120;

}  // namespace

HeaderScan ScanHeader(const std::string& path) {
  HeaderScan scan;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    scan.openError = std::strerror(errno);
    return scan;
  }
  in.seekg(0, std::ios::end);
  scan.fileSize = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  char header[kMaxHeader];
  in.read(header, kMaxHeader);
  const size_t got = static_cast<size_t>(in.gcount());

  size_t fieldStart = 0;
  bool commandEmpty = false;
  for (size_t i = 0; i < got; ++i) {
    if (header[i] != ':' || (i > 0 && header[i - 1] == '\\')) continue;
    if (scan.terminators == 1) commandEmpty = i == fieldStart;
    ++scan.terminators;
    fieldStart = i + 1;
    if (scan.terminators == kFieldCount) {
      scan.headerLength = i + 1;
      scan.status = commandEmpty ? HeaderStatus::kEmptyCommand : HeaderStatus::kValid;
      return scan;
    }
  }
  scan.headerLength = got;
  scan.status = got == kMaxHeader && scan.fileSize > kMaxHeader ? HeaderStatus::kTooLong : HeaderStatus::kIncomplete;
  return scan;
}

std::string DescribeHeader(const HeaderScan& scan) {
  const std::string found = std::to_string(scan.terminators) + " of 7 field terminators";
  switch (scan.status) {
    case HeaderStatus::kValid:
      return "valid";
    case HeaderStatus::kCannotOpen:
      return "cannot be opened: " + scan.openError;
    case HeaderStatus::kIncomplete:
      return "header incomplete: the file ends after " + std::to_string(scan.fileSize) + " bytes with " + found;
    case HeaderStatus::kTooLong:
      return "header over 2048 bytes: " + found + " in the first 2048 bytes";
    case HeaderStatus::kEmptyCommand:
      return "empty Command: the file names no download command";
  }
  return {};
}

DataWalk WalkDataArea(const std::string& path, uint64_t dataOffset) {
  DataWalk walk;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const uint64_t fileSize = in ? static_cast<uint64_t>(in.tellg()) : 0;
  const uint64_t dataSize = fileSize > dataOffset ? fileSize - dataOffset : 0;
  uint64_t offset = 0;
  while (!walk.finalFound) {
    const std::string where = "segment " + std::to_string(walk.segments.size() + 1) + " at offset " +
                              std::to_string(offset);
    if (offset == dataSize) {
      walk.problem = "the data area ends after " + std::to_string(walk.segments.size()) +
                     " segments without a final segment (length 0)";
      break;
    }
    if (dataSize - offset < kHeadSize) {
      walk.problem = "the data area ends early: " + where + " needs a 9-byte head, " +
                     std::to_string(dataSize - offset) + " bytes remain";
      break;
    }
    unsigned char head[kHeadSize];
    in.clear();
    in.seekg(static_cast<std::streamoff>(dataOffset + offset));
    in.read(reinterpret_cast<char*>(head), kHeadSize);
    if (head[1] > kLargestFirstLengthByte) {
      walk.segmentTooLong = true;
      walk.problem = where + ": first length byte " + std::to_string(head[1]) +
                     " is above 120; the download stops there";
      break;
    }
    SegmentInfo segment;
    segment.offset = offset;
    segment.length = static_cast<uint32_t>(head[1]) << 24 | static_cast<uint32_t>(head[2]) << 16 |
                     static_cast<uint32_t>(head[3]) << 8 | static_cast<uint32_t>(head[4]);
    const uint64_t chunks = segment.length == 0 ? 1 : (segment.length + kChunkData - 1) / kChunkData;
    segment.size = kHeadSize + segment.length + chunks;
    if (dataSize - offset < segment.size) {
      walk.problem = "the data area ends early: " + where + " of length " + std::to_string(segment.length) +
                     " needs " + std::to_string(segment.size) + " bytes, " + std::to_string(dataSize - offset) +
                     " remain";
      break;
    }
    walk.segments.push_back(segment);
    offset += segment.size;
    if (segment.length == 0) {
      walk.finalFound = true;
      walk.bytesAfterFinal = dataSize - offset;
    }
  }
  return walk;
}

}  // namespace praxtool
