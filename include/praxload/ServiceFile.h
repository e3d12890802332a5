// CServiceFile: one service file on disk, a header of seven ':'-terminated
// fields followed by the data area.
//
// Error handling: no operation throws or prints. Failures show as a false
// result, an empty text, or the state that IsValid() reports.
//
// Thread safety: an object serves one thread at a time. Copies share one
// open file and one read position, so copies count as one object here.
// Save() may run in several threads or processes at once: overlapping saves
// of one user with one temporary folder are serialised on a lock file
// beside the temporary file, which no other user can open; and every save
// in place of a file, whoever runs it and with whatever temporary folder,
// holds a lock on that file itself until its new file has taken its place.
//
// File names: bytes as the system takes them. On Windows they are UTF-8,
// converted to UTF-16; a name that is not valid UTF-8 is taken in the ANSI
// code page, so callers that pass ANSI names keep working.
#ifndef PRAXLOAD_SERVICEFILE_H
#define PRAXLOAD_SERVICEFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "praxload/Export.h"
#include "praxload/Result.h"

namespace praxload {
namespace detail {
class SharedReader;
struct DataAreaStamp;
}  // namespace detail
}  // namespace praxload

class PRAXLOAD_API CServiceFile {
 public:
  /// Opens fileName as Open() does. Never fails as such: ask IsValid().
  /// In raw-image mode the whole file is the data area and no header is read.
  explicit CServiceFile(const std::string& fileName, bool rawImage = false);
  /// Copies share the other object's open file and read position; either
  /// may close, reopen or Save first without harm to the other.
  CServiceFile(const CServiceFile& other);
  /// Lets go of the file this object had open, then shares other's.
  CServiceFile& operator=(const CServiceFile& other);
  /// Closes the file (the last copy to let go of it closes it).
  ~CServiceFile();

  /// Opens fileName for reading (others may still read and write it) and,
  /// unless rawImage, parses its header. Filename() takes the name first.
  /// Returns false if the file cannot be opened or is not a regular file,
  /// if this object already had a file open (it is closed; a further Open
  /// then works), or if the header is incomplete, longer than 2048 bytes,
  /// has an empty Command, or is followed by more than 2^31 - 1 bytes.
  bool Open(const std::string& fileName, bool rawImage);
  /// True when a file is open and it is a raw image or its header parses
  /// as valid. Re-parses the header, which moves the read position to the
  /// start of the data area and gives fields that are not empty in the file
  /// their value from the file again.
  bool IsValid();
  /// Parses the header of the open file from its first byte; true for a
  /// valid service file.
  bool ReadHeader();
  /// Sets the read position to the first byte of the data area.
  void SeekToData();
  /// The byte at the read position, which moves on by one. Past the end of
  /// the file, or with no file open, it returns 0.
  uint8_t ReadByte();
  /// Size of the data area as last parsed; 0 in raw-image mode.
  int32_t PraxFileSize() const;
  /// The next count bytes from the read position into dest, exactly as
  /// count ReadByte() calls would give them, but without the 0 past the
  /// end: returns how many could be read (0 with no file open).
  size_t ReadDataBytes(uint8_t* dest, size_t count);
  /// Moves the read position on as ReadDataBytes(count) would, without
  /// reading the bytes: at most count, never past the end of the file;
  /// returns how far (0 with no file open).
  size_t SkipDataBytes(size_t count);
  /// Length of the data area as the open file holds it now (the whole file
  /// for a raw image), which PraxFileSize() does not give for a raw image
  /// or a file that has grown; -1 with no file open.
  int64_t DataAreaLength() const;
  /// True when every byte that a download sends from the data area (the
  /// segment heads and chunks, up to the final segment or to where the
  /// data area stops being whole) is below 0x80, so that the file can go
  /// to an old bootloader, whose 7E1 line carries seven data bits, as well
  /// as to a new one; a download to an old bootloader refuses any other
  /// (Result::DataNeeds8Bits). False with no file open. Reads the whole
  /// data area: the read position is left anywhere.
  bool IsSevenBitClean();

  /// The name given to the last Open, SetFilename or Save.
  std::string Filename() const;
  /// The same name as a NUL-terminated text held by this object, valid
  /// until the name changes or the object goes.
  const char* FilenameText() const;
  /// The header fields; all but AddressRange() with "\:" turned back into ":".
  std::string Comment() const;
  std::string Command() const;
  std::string AddressRange() const;
  std::string OrderNumber() const;
  std::string SWRevision() const;
  std::string DeviceType() const;
  std::string Specials() const;
  /// The prefix character carried in Specials (a "PREFIX" word), or an
  /// empty text.
  std::string Prefix() const;

  /// True when the name ends in PRG or DLD, in any case.
  static bool IsServiceFile(const std::string& fileName);

  /// Changes what Filename() returns; nothing happens on disk.
  void SetFilename(const std::string& fileName);
  /// Field setters: store the value with each ':' escaped as "\:".
  /// Nothing reaches the disk before Save().
  void SetComment(const std::string& value);
  void SetCommand(const std::string& value);
  /// Stores the range with each half filled up on the left with '0' to at
  /// least 8 characters: "0-1FFFF" becomes "00000000-0001FFFF".
  void SetAddressRange(const std::string& value);
  void SetOrderNumber(const std::string& value);
  void SetSWRevision(const std::string& value);
  void SetDeviceType(const std::string& value);
  /// Also takes the prefix from a "PREFIX" word in the value, if it has one.
  void SetSpecials(const std::string& value);

  /// Writes the header and the data area to targetName (which may be this
  /// object's own file) and reopens this object on it.
  ///
  /// The data area is first copied into the temporary file; the new file
  /// is then made without a name in the target's folder (or under a random
  /// name where the file system cannot), written, flushed to disk and put
  /// in the target's place in one rename, and the folder is flushed after
  /// it. So on POSIX the target is its old content or the complete new
  /// file, whatever stops the save (a kill, a crash of the system), and it
  /// gets a new inode: other hard links to the old file keep the old
  /// content. On Windows the new file is flushed (FlushFileBuffers) and
  /// renamed over the target with MoveFileExW, written through; a target
  /// held open (by another program, or by this object in a save in place)
  /// is replaced by a rename with POSIX semantics (Windows 10 and later,
  /// NTFS), else (older Windows, FAT, Wine) by ReplaceFileW. Neither of
  /// those two is written through, and ReplaceFileW moves the old file
  /// aside first: a save stopped within it can leave the target missing,
  /// with the new file beside it under a random name. A replaced
  /// target keeps its mode, owner, group, user.* attributes and access ACL
  /// where the caller may set them; setuid and setgid are dropped where
  /// the owner or group they belong to cannot be kept. A symbolic link on
  /// the way (at the target, in a chain, or for a folder) is followed only
  /// as the kernel's protected-symlinks rule allows, whatever the machine
  /// is set to: not another user's link in a sticky world-writable folder.
  /// On Windows the new file always has a random name, and the target
  /// keeps its ACL and its hidden, system and not-indexed attributes.
  ///
  /// Returns false, leaving the target exactly as it was (also on Windows)
  /// and this object reading its old file, and LastSaveFailure() says why.
  /// Refused before anything is written: a file opened as a service file
  /// whose header is not whole (incomplete, no seventh terminator within
  /// 2048 bytes, or a data area too large to read its fields): it has no
  /// fields to keep and no known data area ("not a service file"; a raw
  /// image of it can be saved), a field that cannot be read back as
  /// set (it ends with '\'), a header longer than 2048 bytes, an unsafe link,
  /// a target that is the temporary file or its lock, a save in place (to the
  /// path this object was opened by, however it is spelled) when that path no
  /// longer names the file opened or that file has changed since it was
  /// opened or last parsed ("source changed": another save may have put its
  /// edit there; Open it again to edit what is there now), no usable
  /// temporary folder, another save holding the lock for 30 seconds ("busy":
  /// the temporary file's lock, or in a save in place the lock on the file
  /// that every save in place of it takes, by any user; where that lock
  /// cannot be taken at all, "busy" comes with the error number). A second
  /// save in place of the same file thus waits for the first, then finds
  /// its new file there and is refused as "source changed"; the path is
  /// checked once more just before the rename, so a program that changes
  /// the file while the new one is written and flushed is not undone.
  /// Failed with the temporary file removed: a copy into it that failed
  /// partway, a source whose length or identity changed while it was copied
  /// or since it was opened or last parsed (IsValid() takes the file at hand
  /// as it is now). Failed with the whole data area kept in the temporary
  /// file: a target folder that is missing or not writable, a target name too
  /// long for it, a target that is not a regular file, a write or a full
  /// disk, the final replace.
  /// Returns true once the target is complete, even if its header does not
  /// parse on reopening (an empty Command): ask IsValid().
  bool Save(const std::string& targetName);
  /// Full path of the temporary file "~dsttmp.prg" that Save() uses: in
  /// $TMPDIR if set, else in a private per-user folder under /tmp (on
  /// Windows in the per-user temporary folder: TMP, TEMP or the
  /// profile's); empty when that folder cannot be made or is not private.
  static std::string GetTempFilename();
  /// The folder that GetTempFilename() names the file in, ending in a
  /// separator, also when it is missing, not a folder or not private (as
  /// /tmp/praxload-<uid> made by another user): for telling the user which
  /// folder to look at. Makes nothing.
  static std::string GetTempFolder();
  /// Why the last Save() of this object failed; SaveFailure::None after a
  /// successful one and before the first. SaveFailureText() gives its
  /// stable text.
  praxload::SaveFailure LastSaveFailure() const;
  /// The system error number (errno) behind LastSaveFailure(), 0 where
  /// none applies: for "busy" (but a lock that could not be taken),
  /// "source changed", a refused field or header, "not a service file", a
  /// target that is the temporary file, and a link that appeared
  /// at the target during the save (an unsafe link on the way has EACCES,
  /// as the kernel's own rule gives).
  int LastSaveErrorNumber() const;

 protected:
  static std::string TokenRemoveEscape(const std::string& value);
  static std::string TokenPrependEscape(const std::string& value);
  void SpecialsUpdate();
  bool RawDataInTempFile();
  // The new file that Save writes, with the copy it appends.
  class OutputFile;
  bool RawDataFromTempFile(OutputFile& target);

 private:
  std::string m_filename;
  std::string m_comment;
  std::string m_command;
  std::string m_addressRange;
  std::string m_orderNumber;
  std::string m_swRevision;
  std::string m_deviceType;
  std::string m_specials;
  std::shared_ptr<praxload::detail::SharedReader> m_stream;
  int32_t m_headerLength = 0;
  int32_t m_dataSize = 0;
  bool m_rawImage = false;
  // Whether the last ReadHeader found the header whole and cut its fields:
  // only then does the object know where the data area starts. Beside
  // m_rawImage, in what was padding, so that the layout stays as it was.
  bool m_headerRead = false;
  std::string m_prefix;
  // The open file as the last Open or ReadHeader found it, so that Save
  // can refuse a source that has changed since.
  void StampSource();
  praxload::detail::DataAreaStamp SourceStamp() const;
  int64_t m_sourceLength = 0;
  int64_t m_sourceModified = 0;
  uint64_t m_sourceDevice = 0;
  uint64_t m_sourceInode = 0;
  praxload::SaveFailure m_saveFailure = praxload::SaveFailure::None;
  int m_saveError = 0;
};

#endif
