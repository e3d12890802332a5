// What a probe, a download or a save ended with, as codes a program can
// branch on. The display texts that the callbacks get stay as they are;
// these are for the host's own decisions and logs.
#ifndef PRAXLOAD_RESULT_H
#define PRAXLOAD_RESULT_H

#include <cstdint>

#include "praxload/Export.h"

namespace praxload {

/// How the last IsInBootMode() or ExecuteDownload() of a downloader ended.
/// The values are those of praxload_result in praxload_c.h.
enum class Result : int32_t {
  Ok = 0,
  /// IsInBootMode: no "No Program" in five reads.
  BootloaderNotHeard = 1,
  /// No download command answered; ReportError got -1.
  HandshakeFailed = 2,
  /// The erase was not acknowledged within its wait; ReportError got -2.
  EraseFailed = 3,
  /// A segment's first length byte is above 120.
  SegmentTooLong = 4,
  /// The device refused one packet (NAK) too many times in a row.
  PacketRefused = 5,
  /// A packet's answer held neither ACK nor NAK.
  BadAnswer = 6,
  /// A packet got no answer at all.
  NoAnswer = 7,
  /// The data area ends before its final segment.
  DataIncomplete = 8,
  /// Cancel() stopped the operation.
  Cancelled = 9,
  /// ExecuteDownload with no service file held.
  NoFile = 10,
  /// The bootloader is old (its line is 7E1, seven data bits) and the data
  /// area holds a byte above 0x7F that a download would send: refused
  /// before anything is sent.
  DataNeeds8Bits = 11,
  /// The host's line failed or vanished (CancelBecause(PortFailed)).
  PortFailed = 32
};

/// A stable short English text for result, such as "erase not
/// acknowledged"; never null, "unknown result" for a value not listed.
PRAXLOAD_API const char* ResultText(Result result);

/// Why the last Save() failed. The values are those of praxload_result in
/// praxload_c.h minus 40.
enum class SaveFailure : int32_t {
  None = 0,
  /// No usable private temporary folder ($TMPDIR or the per-user default).
  TempFolderUnusable = 1,
  /// Another save held the temporary file's lock, or in a save in place
  /// the lock on the file itself, for too long; with an error number, that
  /// lock on the file could not be taken.
  Busy = 2,
  /// The data area could not be copied into the temporary file.
  TempCopyFailed = 3,
  /// The source file changed (identity or length) since it was opened or
  /// while it was saved, or a save in place found another file at its
  /// path.
  SourceChanged = 4,
  /// A symbolic link on the target's path may not be followed safely, or
  /// one appeared at the target during the save.
  UnsafeTargetLink = 5,
  /// The target's folder is missing or not writable, the target's name is
  /// too long for it, or the target is not a regular file: the error
  /// number tells which.
  TargetFolderUnusable = 6,
  /// Writing the new file failed.
  WriteFailed = 7,
  /// The disk (or the file size limit) is full.
  DiskFull = 8,
  /// The new file could not take the target's place.
  ReplaceFailed = 9,
  /// A field could not be read back as set (it ends with '\').
  FieldNotSavable = 10,
  /// The header would be longer than 2048 bytes.
  HeaderTooLong = 11,
  /// The target is the temporary file itself.
  TargetIsTempFile = 12,
  /// SaveDownloadFile with no service file held, or a null name.
  NoFile = 13,
  /// The file was opened as a service file, but its header is not whole:
  /// there are no fields to keep and no known start of the data area.
  NotAServiceFile = 14
};

/// A stable short English text for failure, such as "disk full"; never
/// null.
PRAXLOAD_API const char* SaveFailureText(SaveFailure failure);

}  // namespace praxload

#endif
