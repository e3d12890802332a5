// The service file format in one place: the header's terminator rule and
// limits, and the segment layout of the data area. The reader, the
// downloader's transfer and the tools' file checker all read files
// through this module, so they cannot disagree about a file.
//
// Internal: built into a static library with hidden symbols that the
// shared library and the tools link; hosts never see it.
#ifndef PRAXLOAD_FORMAT_SERVICEFILEFORMAT_H
#define PRAXLOAD_FORMAT_SERVICEFILEFORMAT_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace praxload {
namespace format {

// ---- Header ---------------------------------------------------------------

constexpr size_t kMaxHeaderLength = 2048;
constexpr int kFieldCount = 7;
constexpr char kTerminator = ':';
constexpr char kEscape = '\\';
// PraxFileSize() is signed 32-bit, so a larger data area cannot be told.
constexpr int64_t kMaxDataSize = std::numeric_limits<int32_t>::max();

// Whether the ':' at data[i] ends a field: it does unless a '\' stands
// right before it.
inline bool IsTerminatorAt(const char* data, size_t i) {
  return data[i] == kTerminator && (i == 0 || data[i - 1] != kEscape);
}

// Length of the header at the start of data (through its seventh
// terminator), or 0 when it is not complete within the limit.
size_t HeaderEnd(const char* data, size_t size);

// Cuts a complete header into its fields; an empty field leaves its target
// as it was.
void CutFields(const std::string& header, std::string* const (&fields)[kFieldCount]);

enum class HeaderStatus {
  Valid,
  CannotOpen,     // left to the caller, who opens the file
  Incomplete,     // the file ends before the seventh terminator
  TooLong,        // no seventh terminator within 2048 bytes
  EmptyCommand,   // complete, but names no download command
  DataTooLarge    // complete, but the data area exceeds kMaxDataSize
};

struct HeaderScan {
  HeaderStatus status = HeaderStatus::CannotOpen;
  // Through the seventh terminator when complete, else the bytes looked at.
  size_t length = 0;
  int terminators = 0;  // field terminators found, at most 7
};

// Scans the first bytes of a file (got of them, at most kMaxHeaderLength
// are looked at) whose whole length is fileLength.
HeaderScan ScanHeader(const char* data, size_t got, int64_t fileLength);

// True when the header is complete, whatever else is wrong with the file.
inline bool HeaderComplete(HeaderStatus status) {
  return status == HeaderStatus::Valid || status == HeaderStatus::EmptyCommand ||
         status == HeaderStatus::DataTooLarge;
}

// ---- Segments of the data area -------------------------------------------

constexpr size_t kSegmentHeadSize = 9;
// A full chunk carries one byte more than it takes off the segment length.
constexpr uint32_t kChunkLength = 1024;
constexpr size_t kLargestChunk = kChunkLength + 1;
constexpr size_t kLargestPacket = kSegmentHeadSize + kLargestChunk;
constexpr uint8_t kLargestFirstLengthByte = 120;

// L, the big-endian length in head bytes 1 to 4.
inline uint32_t SegmentLength(const uint8_t* head) {
  return static_cast<uint32_t>(head[1]) << 24 | static_cast<uint32_t>(head[2]) << 16 |
         static_cast<uint32_t>(head[3]) << 8 | static_cast<uint32_t>(head[4]);
}

// How much of the remaining segment length the next chunk consumes; the
// chunk itself is one byte longer.
inline uint32_t ChunkConsumes(uint32_t remaining) { return remaining >= kChunkLength ? kChunkLength : remaining; }

// Bytes a segment of length L occupies: head, L, and one per chunk.
inline uint64_t SegmentSize(uint32_t length) {
  uint64_t chunks = length == 0 ? 1 : (static_cast<uint64_t>(length) + kChunkLength - 1) / kChunkLength;
  return kSegmentHeadSize + length + chunks;
}

enum class WalkEnd {
  Running,         // not ended yet
  FinalSegment,    // the segment of length 0 has been walked
  NoFinalSegment,  // the data area ends between segments, none of them final
  HeadIncomplete,  // the data area ends inside a segment head
  SegmentTooLong,  // a first length byte above 120
  BodyIncomplete   // the data area ends inside a segment's chunks
};

struct SegmentInfo {
  uint64_t offset = 0;  // of the segment head, in the data area
  uint32_t length = 0;  // L
  uint64_t size = 0;    // SegmentSize(L)
};

// Where and why a walk ended.
struct WalkStop {
  WalkEnd end = WalkEnd::Running;
  uint32_t segment = 0;        // number of the segment it ended in, from 1
  uint64_t offset = 0;         // that segment's offset in the data area
  uint8_t firstLengthByte = 0; // SegmentTooLong: the byte found
  uint32_t length = 0;         // BodyIncomplete: L of that segment
  uint64_t available = 0;      // *Incomplete: bytes of that segment present
};

// Walks the segments of a data area from its first byte, reading through
// Source, a sequential byte reader with
//   size_t Read(uint8_t* dest, size_t count);  // returns bytes read
//   size_t Skip(size_t count);                 // returns bytes skipped
// The downloader takes it packet by packet (NextPacket), the file checker
// segment by segment (NextSegment); the two do not mix on one walk.
template <typename Source>
class SegmentWalk {
 public:
  explicit SegmentWalk(Source& source) : source_(source) {}

  // Fills packet (room for kLargestPacket bytes) with the next packet: a
  // segment's head with its first chunk, or its next chunk alone. Returns
  // its length, or 0 once the walk has ended (see Stop()). Nothing is read
  // after the final segment's packet.
  size_t NextPacket(uint8_t* packet) {
    size_t length = 0;
    if (remaining_ == 0) {
      if (!ReadHead(packet)) return 0;
      length = kSegmentHeadSize;
    }
    uint32_t consumed = ChunkConsumes(remaining_);
    size_t chunk = consumed + size_t{1};
    size_t got = source_.Read(packet + length, chunk);
    segmentRead_ += got;
    if (got < chunk) return Fail(WalkEnd::BodyIncomplete);
    remaining_ -= consumed;
    // A whole segment is in: the one of length 0 ends the walk.
    if (remaining_ == 0 && final_) stop_.end = WalkEnd::FinalSegment;
    return length + chunk;
  }

  // Reads the next segment's head and skips its chunks. True with info
  // filled for a complete segment; false once the walk has ended.
  bool NextSegment(SegmentInfo& info) {
    uint8_t head[kSegmentHeadSize];
    if (!ReadHead(head)) return false;
    info.offset = segmentStart_;
    info.length = current_.length;
    info.size = SegmentSize(current_.length);
    uint64_t body = info.size - kSegmentHeadSize;
    uint64_t skipped = 0;
    while (skipped < body) {
      uint64_t step = body - skipped;
      if (step > static_cast<uint64_t>(SIZE_MAX)) step = SIZE_MAX;
      size_t n = source_.Skip(static_cast<size_t>(step));
      if (n == 0) break;
      skipped += n;
    }
    segmentRead_ += skipped;
    if (skipped < body) return Fail(WalkEnd::BodyIncomplete);
    remaining_ = 0;
    if (final_) stop_.end = WalkEnd::FinalSegment;
    return true;
  }

  bool Ended() const { return stop_.end != WalkEnd::Running; }
  const WalkStop& Stop() const { return stop_; }
  // Bytes of the data area consumed so far.
  uint64_t Offset() const { return segmentStart_ + segmentRead_; }

 private:
  // The head: two bytes first, so that a first length byte above 120 is
  // found before anything more of its segment is read.
  bool ReadHead(uint8_t* head) {
    if (stop_.end != WalkEnd::Running) return false;
    segmentStart_ += segmentRead_;
    segmentRead_ = source_.Read(head, 2);
    if (segmentRead_ == 0) {
      // Ended between segments: the one that would come next is named.
      stop_.end = WalkEnd::NoFinalSegment;
      stop_.segment = segments_ + 1;
      stop_.offset = segmentStart_;
      return false;
    }
    ++segments_;
    current_.length = 0;
    if (segmentRead_ < 2) return Fail(WalkEnd::HeadIncomplete);
    if (head[1] > kLargestFirstLengthByte) {
      stop_.firstLengthByte = head[1];
      return Fail(WalkEnd::SegmentTooLong);
    }
    size_t got = source_.Read(head + 2, kSegmentHeadSize - 2);
    segmentRead_ += got;
    if (got < kSegmentHeadSize - 2) return Fail(WalkEnd::HeadIncomplete);
    current_.length = SegmentLength(head);
    remaining_ = current_.length;
    final_ = current_.length == 0;
    return true;
  }

  // Ends the walk inside the current segment; 0 (false) for the callers.
  size_t Fail(WalkEnd end) {
    stop_.end = end;
    stop_.segment = segments_;
    stop_.offset = segmentStart_;
    stop_.length = current_.length;
    stop_.available = segmentRead_;
    return 0;
  }

  Source& source_;
  WalkStop stop_;
  SegmentInfo current_;
  uint32_t remaining_ = 0;
  bool final_ = false;
  uint32_t segments_ = 0;
  uint64_t segmentStart_ = 0;
  uint64_t segmentRead_ = 0;
};

// The first byte above 0x7F among those a download sends: segment heads and
// chunks, packet by packet, up to where the walk ends. A line of seven data
// bits (an old bootloader's 7E1) cannot carry such a byte.
struct EightBitScan {
  bool found = false;
  uint64_t offset = 0;  // found: that byte's offset in the data area
  uint8_t value = 0;    // found: the byte
  WalkStop stop;        // not found: where and why the walk ended
  uint64_t end = 0;     // not found: bytes of the data area walked
};

template <typename Source>
EightBitScan FindEightBitByte(Source& source) {
  EightBitScan scan;
  SegmentWalk<Source> walk(source);
  uint8_t packet[kLargestPacket];
  while (!walk.Ended()) {
    const uint64_t start = walk.Offset();
    const size_t length = walk.NextPacket(packet);
    for (size_t i = 0; i < length; ++i) {
      if (packet[i] > 0x7F) {
        scan.found = true;
        scan.offset = start + i;
        scan.value = packet[i];
        return scan;
      }
    }
  }
  scan.stop = walk.Stop();
  scan.end = walk.Offset();
  return scan;
}

struct WalkSummary {
  uint32_t segments = 0;  // complete ones, the final one included
  bool finalFound = false;
  uint64_t bytesAfterFinal = 0;  // never read by a download
  WalkStop stop;
};

// Walks a whole data area of dataSize bytes segment by segment, calling
// onSegment(const SegmentInfo&) for each complete one.
template <typename Source, typename OnSegment>
WalkSummary WalkSegments(Source& source, uint64_t dataSize, OnSegment&& onSegment) {
  WalkSummary summary;
  SegmentWalk<Source> walk(source);
  SegmentInfo info;
  while (walk.NextSegment(info)) {
    ++summary.segments;
    onSegment(static_cast<const SegmentInfo&>(info));
  }
  summary.stop = walk.Stop();
  summary.finalFound = summary.stop.end == WalkEnd::FinalSegment;
  if (summary.finalFound && dataSize > walk.Offset()) summary.bytesAfterFinal = dataSize - walk.Offset();
  return summary;
}

}  // namespace format
}  // namespace praxload

#endif
