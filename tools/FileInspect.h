// A service file as the library reads it, for info, check and the check
// before a download: why a header is not valid, how long it is, and how
// the data area falls into segments. The format itself is read by the
// library's format module; here it is only described.
#ifndef PRAXLOAD_TOOLS_FILEINSPECT_H
#define PRAXLOAD_TOOLS_FILEINSPECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "format/ServiceFileFormat.h"

namespace praxtool {

namespace format = praxload::format;

struct Inspection {
  std::string path;
  // Set when the file cannot be used at all: "cannot be opened: ...",
  // "is a directory, not a regular file".
  std::string openError;
  uint64_t fileSize = 0;
  // Of a service file; a raw image has no header (length 0, status Valid,
  // or DataTooLarge for one over the limit, which is not walked).
  format::HeaderScan header;
  // Set for a valid header whose Command gives the downloader no entry to
  // send (it begins with a NUL byte, or its first entry is empty): such a
  // file is not valid here, whatever the library's check says.
  std::string commandProblem;
  // Of the header's bytes (or those scanned for it): how many are no text
  // (tools/Escape.h), and whether one is NUL. A header is text: many such
  // bytes say the file is more likely a bare image.
  size_t headerNonText = 0;
  bool headerHasNul = false;
  uint64_t dataSize = 0;
  // The walk, when the header is complete (or for a raw image).
  bool walked = false;
  format::WalkSummary walk;
  // The first segments of the walk, for a listing.
  std::vector<format::SegmentInfo> segments;
  // Bytes through the final segment: what a download sends.
  uint64_t flashSize = 0;
  // For a data area that walks to its final segment: the first byte above
  // 0x7F a download would send, which an old bootloader's 7E1 line
  // cannot carry.
  format::EightBitScan eightBit;
};

// Segments kept in Inspection::segments; the walk counts them all.
constexpr size_t kListedSegments = 10000;

Inspection Inspect(const std::string& path, bool rawImage = false);

// Whether the header is valid as the library takes it, and its Command
// names an entry to send.
inline bool HeaderValid(const Inspection& file) {
  return file.openError.empty() && file.header.status == format::HeaderStatus::Valid && file.commandProblem.empty();
}
// True when a download of this file would reach its final segment.
inline bool WouldFlash(const Inspection& file) { return HeaderValid(file) && file.walked && file.walk.finalFound; }

// Why a Command value (escapes removed) gives the downloader no download
// command to send; empty when it gives one.
std::string CommandProblem(std::string command);
// True when the header's bytes look like binary data rather than text
// (a NUL, or a third of them no text): the file is more likely a bare
// image than a service file, whatever the header's parse says.
bool LooksLikeImage(const Inspection& file);
// What to do about it, for a message: "it looks like a bare image ...".
std::string ImageHint(const Inspection& file);
// One line: "valid", or why not ("header incomplete: ...").
std::string DescribeHeader(const Inspection& file);
// Why the walk does not reach a final segment, naming the segment and its
// offset; empty when it does.
std::string DescribeWalk(const Inspection& file);
// Why a download of this file would not flash, for a message; empty when
// it would.
std::string WhyNotFlashable(const Inspection& file);
// For a file that would flash: whether an old bootloader can take it too.
inline bool OldBootloaderCanTake(const Inspection& file) { return WouldFlash(file) && !file.eightBit.found; }
// Why an old bootloader cannot take a file that would flash: "byte 0xE1
// at offset 9 of the data area needs eight data bits ...".
std::string WhyNotForOldBootloader(const Inspection& file);

}  // namespace praxtool

#endif
