// What the library's API does not say about a service file: why a header
// is not valid, how long it is, and how the data area falls into segments.
#ifndef PRAXLOAD_TOOLS_FILEINSPECT_H
#define PRAXLOAD_TOOLS_FILEINSPECT_H

#include <cstdint>
#include <string>
#include <vector>

namespace praxtool {

enum class HeaderStatus {
  kValid,
  kCannotOpen,
  kIncomplete,    // the file ends before the seventh terminator
  kTooLong,       // no seventh terminator within 2048 bytes
  kEmptyCommand
};

struct HeaderScan {
  HeaderStatus status = HeaderStatus::kCannotOpen;
  std::string openError;    // kCannotOpen: the system's reason
  uint64_t headerLength = 0;  // through the seventh terminator
  int terminators = 0;      // field terminators found
  uint64_t fileSize = 0;
};

// Reads at most the first 2048 bytes of path with the reader's terminator
// rule (a ':' ends a field unless a '\' stands right before it).
HeaderScan ScanHeader(const std::string& path);
// One line: "valid", or why not ("header incomplete: ...").
std::string DescribeHeader(const HeaderScan& scan);
// True when the header is complete (valid or with an empty Command).
inline bool HeaderComplete(const HeaderScan& scan) {
  return scan.status == HeaderStatus::kValid || scan.status == HeaderStatus::kEmptyCommand;
}

struct SegmentInfo {
  uint64_t offset = 0;   // in the data area
  uint32_t length = 0;   // L from the head
  uint64_t size = 0;     // bytes the segment occupies: 9 + L + chunks
};

struct DataWalk {
  std::vector<SegmentInfo> segments;  // complete ones, the final one included
  bool finalFound = false;
  uint64_t bytesAfterFinal = 0;
  // When the walk stopped before a final segment: why, in one line.
  std::string problem;
  // The first length byte above 120 that the download refuses (the walk
  // stops there, as the download does).
  bool segmentTooLong = false;
};

// Walks the segments of the data area that starts at dataOffset in path.
DataWalk WalkDataArea(const std::string& path, uint64_t dataOffset);

}  // namespace praxtool

#endif
