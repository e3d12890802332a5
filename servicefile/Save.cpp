// CServiceFile::Save and its steps: the temporary copy under its lock, the
// new file in the target's folder, its metadata, the replace, and the
// flushes that make it durable, in that order.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "format/ServiceFileFormat.h"
#include "platform/FileSystem.h"
#include "praxload/ServiceFile.h"
#include "servicefile/SharedReader.h"

namespace fs = praxload::platform;

namespace {

using praxload::format::CutFields;
using praxload::format::HeaderEnd;
using praxload::format::kFieldCount;
using praxload::format::kMaxHeaderLength;

constexpr size_t kCopyBlockSize = 1024 * 1024;
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
const char kTempName[] = "~dsttmp.prg";
// Beside the temporary file; it is never removed, so that every save waits
// on the same file.
const char kLockName[] = "~dsttmp.prg.lock";
constexpr uint32_t kLockWaitMs = 30000;

bool SameFile(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

namespace praxload {
namespace detail {

using praxload::SaveFailure;

// The length and identity of a service file's data area when it was opened.
struct DataAreaStamp {
  int64_t length;
  fs::FileInfo file;
};

bool Unchanged(const DataAreaStamp& stamp, const fs::FileInfo& now) {
  return SameFile(stamp.file, now) && stamp.file.size == now.size && stamp.file.modified == now.modified;
}

SaveFailure WriteFailure(int error) {
  bool full = error == ENOSPC || error == EFBIG;
#ifdef EDQUOT
  full = full || error == EDQUOT;
#endif
  return full ? SaveFailure::DiskFull : SaveFailure::WriteFailed;
}

// The temporary file of one save, taken under the lock that keeps other
// saves of this user out until it is removed or let go.
class TempCopy {
 public:
  TempCopy() = default;
  ~TempCopy() {
    fs::Close(file_);
    fs::Close(lock_);
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;

  // Takes the lock, then the temporary file, for a copy of source's data
  // area.
  SaveFailure Acquire(const SharedReader* source, int& error) {
    std::string dir = fs::TempDirectory();
    if (dir.empty()) {
      error = errno;
      return SaveFailure::TempFolderUnusable;
    }
    path_ = dir + kTempName;
    block_.reset(new uint8_t[kCopyBlockSize]);
    lock_ = fs::OpenLockFile(dir + kLockName);
    if (lock_ == fs::kInvalidFile || !fs::LockExclusive(lock_, kLockWaitMs)) {
      // A wait that ran out is no system error.
      error = errno == ETIMEDOUT ? 0 : errno;
      return error == 0 ? SaveFailure::Busy : SaveFailure::TempFolderUnusable;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      fs::FileHandle file = fs::OpenPrivate(path_);
      fs::FileInfo own;
      if (file == fs::kInvalidFile || !fs::Stat(file, own)) {
        error = errno;
        fs::Close(file);
        return SaveFailure::TempFolderUnusable;
      }
      if (!own.regular || own.owner != fs::CurrentUser() || own.links > 1) {
        fs::Close(file);
        error = EACCES;
        return SaveFailure::TempFolderUnusable;
      }
      // Emptying it would lose the data area of a source that is this file.
      fs::FileInfo read;
      if (source != nullptr && source->Describe(read) && SameFile(read, own)) {
        fs::Close(file);
        error = EBUSY;
        return SaveFailure::TempCopyFailed;
      }
      if ((own.permissions & 077) != 0) {
        // One left by an older program: others may hold it open to read
        // what comes next, so use a new one.
        fs::Close(file);
        if (!fs::Remove(path_)) {
          error = errno;
          return SaveFailure::TempFolderUnusable;
        }
        continue;
      }
      file_ = file;
      // A fresh file needs no emptying; truncating it anyway makes some
      // file systems write it out on close.
      if (own.size != 0 && !fs::Truncate(file_)) {
        error = errno;
        return SaveFailure::TempCopyFailed;
      }
      return SaveFailure::None;
    }
    error = EACCES;
    return SaveFailure::TempFolderUnusable;
  }

  // Copies the rest of reader's file into the temporary file; it must be
  // the whole data area as stamped, from a file that has not changed.
  SaveFailure Fill(SharedReader* reader, const DataAreaStamp& stamp, int& error) {
    // A source that changed is no system error.
    error = 0;
    if (reader == nullptr) return SaveFailure::None;
    // A file that could not be described when it was opened.
    if (stamp.length < 0) return SaveFailure::SourceChanged;
    // Within the system where it can: no more than the data area, so that
    // a file size limit at its length is no failure; a file that has grown
    // shows in its length below.
    const int64_t start = reader->Position();
    int64_t copied = fs::CopyRange(reader->Handle(), start, file_, stamp.length);
    if (copied >= 0) {
      reader->Seek(start + copied);
    } else if (errno != ENOTSUP) {
      error = errno;
      return SaveFailure::TempCopyFailed;
    } else {
      SaveFailure failure = FillThroughBuffer(reader, stamp, copied, error);
      if (failure != SaveFailure::None) return failure;
    }
    copied_ = copied;
    fs::FileInfo now;
    if (copied != stamp.length || !reader->Describe(now) || !Unchanged(stamp, now)) return SaveFailure::SourceChanged;
    return SaveFailure::None;
  }

  // Appends the copy, read back through our own handle, to target.
  bool CopyTo(fs::FileHandle target) {
    for (int64_t offset = 0; offset < copied_;) {
      const int64_t step = copied_ - offset < kWritebackStep ? copied_ - offset : kWritebackStep;
      int64_t n = fs::CopyRange(file_, offset, target, step);
      if (n < 0 && errno == ENOTSUP && offset == 0) return CopyThroughBuffer(target);
      if (n <= 0) {
        // Our own private copy came out short: it was cut under us.
        if (n == 0) errno = EIO;
        return false;
      }
      offset += n;
      // The target is flushed at the end: let the disk start on it now.
      fs::StartWriteback(target);
    }
    return true;
  }

  // Deletes the file, then lets go of the lock: for a copy that is done
  // with, or one that is worth nothing.
  void Remove() {
    if (file_ != fs::kInvalidFile) fs::Remove(path_);
    fs::Close(file_);
    file_ = fs::kInvalidFile;
  }

 private:
  // Fill where the system cannot copy between the two files itself.
  SaveFailure FillThroughBuffer(SharedReader* reader, const DataAreaStamp& stamp, int64_t& copied, int& error) {
    copied = 0;
    for (;;) {
      // One byte more than is left shows a file that has grown.
      int64_t left = stamp.length - copied + 1;
      size_t n = reader->Read(block_.get(), left < static_cast<int64_t>(kCopyBlockSize) ? static_cast<size_t>(left)
                                                                                        : kCopyBlockSize);
      if (n == 0) break;
      copied += static_cast<int64_t>(n);
      if (copied > stamp.length) return SaveFailure::SourceChanged;
      if (!fs::WriteAll(file_, block_.get(), n)) {
        error = errno;
        return SaveFailure::TempCopyFailed;
      }
    }
    if (reader->Failed()) {
      error = reader->Error();
      return SaveFailure::TempCopyFailed;
    }
    return SaveFailure::None;
  }

  // CopyTo where the system cannot copy between the two files itself.
  bool CopyThroughBuffer(fs::FileHandle target) {
    for (int64_t offset = 0;;) {
      int64_t n = fs::ReadAt(file_, block_.get(), kCopyBlockSize, offset);
      if (n == 0) return true;
      if (n < 0 || !fs::WriteAll(target, block_.get(), static_cast<size_t>(n))) return false;
      offset += n;
      if (offset % kWritebackStep < n) fs::StartWriteback(target);
    }
  }

  std::string path_;
  fs::FileHandle lock_ = fs::kInvalidFile;
  fs::FileHandle file_ = fs::kInvalidFile;
  int64_t copied_ = 0;  // bytes of the data area in the file
  std::unique_ptr<uint8_t[]> block_;
};

namespace {

// The target's folder, let go of at the end of a save.
class PlaceGuard {
 public:
  PlaceGuard() = default;
  ~PlaceGuard() { fs::ClosePlace(place); }
  PlaceGuard(const PlaceGuard&) = delete;
  PlaceGuard& operator=(const PlaceGuard&) = delete;
  fs::Place place;
};

// Whether the place is the temporary file or its lock: a save there would
// delete what it had just written, or let saves overlap.
bool NamesTempFile(const fs::Place& place) {
  if (place.name != kTempName && place.name != kLockName) return false;
  std::string tempDir = fs::TempDirectory();
  fs::FileInfo folder;
  fs::FileInfo temp;
  return !tempDir.empty() && fs::StatFolder(place, folder) && fs::StatPath(tempDir, temp) && SameFile(folder, temp);
}

// Whether place is where source was opened from: then a save there must
// replace the very file that source read.
bool IsSourcePlace(const fs::Place& place, const SharedReader* source) {
  if (source == nullptr) return false;
  PlaceGuard opened;
  return fs::OpenPlace(source->Path(), opened.place) == fs::PlaceResult::Found && fs::SamePlace(opened.place, place);
}

// Whether what stands at place now is the source as stamped. Another save
// may have put a new file there since (it was renamed over the path, which
// the open file never shows): replacing that would lose its edit.
bool StillTheSource(const fs::Place& place, const DataAreaStamp& stamp) {
  fs::FileInfo now;
  // Another failure is the target's to report.
  if (!fs::StatTarget(place, now)) return errno != ENOENT;
  return Unchanged(stamp, now);
}

// The lock that every save in place of one file takes, on that very file
// (a lock file in the temporary folder would be this user's and this
// TMPDIR's alone). Held from before the early check until the new file has
// taken its place: a second save in place of the file waits, then finds
// the first one's new file at the path and is refused as "source changed",
// never undoing the first one's edit. A new file renamed over the path
// carries no lock, which is why the path is checked again under it.
class TargetLock {
 public:
  TargetLock() = default;
  ~TargetLock() { fs::Close(file_); }
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  SaveFailure Take(const fs::Place& place, const DataAreaStamp& stamp, int& error) {
    error = 0;
    file_ = fs::OpenTarget(place);
    if (file_ == fs::kInvalidFile) {
      const int opened = errno;
      if (!StillTheSource(place, stamp)) return SaveFailure::SourceChanged;
      error = opened;
      return SaveFailure::Busy;
    }
    fs::FileInfo locked;
    if (!fs::Stat(file_, locked) || !SameFile(locked, stamp.file)) return SaveFailure::SourceChanged;
    if (!fs::LockExclusive(file_, kLockWaitMs)) {
      // A wait that ran out is no system error.
      error = errno == ETIMEDOUT ? 0 : errno;
      return SaveFailure::Busy;
    }
    return SaveFailure::None;
  }

 private:
  fs::FileHandle file_ = fs::kInvalidFile;
};

// Gives the new file the old target's owner, group, mode and extended
// attributes, as far as the caller may: a setuid or setgid bit goes only
// with the owner or group it belongs to.
SaveFailure CopyMetadata(const fs::Place& place, const fs::FileInfo& old, fs::FileHandle file) {
  fs::FileInfo mine;
  bool known = fs::Stat(file, mine);
  bool ownerKept = known && mine.owner == old.owner;
  bool groupKept = known && mine.group == old.group;
  if (!ownerKept || !groupKept) {
    if (fs::SetOwner(file, old.owner, old.group)) {
      ownerKept = groupKept = true;
    } else {
      groupKept = fs::SetOwner(file, fs::kKeepId, old.group);
    }
  }
  uint32_t mode = old.permissions;
  if (!ownerKept) mode &= ~04000u;
  if (!groupKept) mode &= ~02000u;
  if (!fs::SetPermissions(file, mode) || !fs::CopyExtendedAttributes(place, file)) return WriteFailure(errno);
  return SaveFailure::None;
}

// Replaces the file at place with header and what appendData writes: made
// in the target's folder without a name, made durable, then put in its
// place in one step. On failure nothing is left beside it. With source,
// the target must still be that file.
template <typename AppendData>
SaveFailure ReplaceTarget(const fs::Place& place, const std::string& header, AppendData appendData,
                          const DataAreaStamp* source, int& error) {
  fs::FileInfo old;
  bool exists = fs::StatTarget(place, old);
  if (!exists && errno != ENOENT) {
    error = errno;
    return SaveFailure::TargetFolderUnusable;
  }
  if (source != nullptr && (!exists || !Unchanged(*source, old))) {
    error = 0;
    return SaveFailure::SourceChanged;
  }
  // A link here appeared since the path was walked: it is not followed.
  if (exists && old.symlink) {
    error = 0;
    return SaveFailure::UnsafeTargetLink;
  }
  if (exists && !old.regular) {
    error = old.directory ? EISDIR : EINVAL;
    return SaveFailure::TargetFolderUnusable;
  }
  fs::NewFile fresh;
  if (!fs::CreateInPlace(place, exists ? 0600 : 0666, fresh)) {
    error = errno;
    return WriteFailure(error) == SaveFailure::DiskFull ? SaveFailure::DiskFull : SaveFailure::TargetFolderUnusable;
  }
  SaveFailure failure = SaveFailure::None;
  if (!fs::WriteAll(fresh.file, header.data(), header.size()) || !appendData(fresh.file)) {
    failure = WriteFailure(errno);
  } else if (exists) {
    failure = CopyMetadata(place, old, fresh.file);
  }
  if (failure == SaveFailure::None && !fs::Flush(fresh.file)) failure = WriteFailure(errno);
  // Another program may have put its file there while this one was
  // written: checked again at the last moment, with the lock held.
  fs::FileInfo now;
  if (failure == SaveFailure::None && source != nullptr && !fs::StatTarget(place, now)) {
    failure = errno == ENOENT ? SaveFailure::SourceChanged : SaveFailure::ReplaceFailed;
  } else if (failure == SaveFailure::None && source != nullptr && !Unchanged(*source, now)) {
    failure = SaveFailure::SourceChanged;
  }
  if (failure == SaveFailure::None && !fs::Publish(place, fresh)) failure = SaveFailure::ReplaceFailed;
  if (failure != SaveFailure::None) {
    error = failure == SaveFailure::SourceChanged ? 0 : errno;
    fs::Abandon(place, fresh);
  } else {
    // The data is durable already: a late error cannot undo the save.
    fs::Close(fresh.file);
    // The target is complete either way; this only hastens durability.
    fs::FlushPlace(place);
  }
  fs::RemoveLeftovers(place);
  return failure;
}

}  // namespace
}  // namespace detail
}  // namespace praxload

using praxload::detail::SharedReader;
using praxload::SaveFailure;
using praxload::detail::DataAreaStamp;
using praxload::detail::IsSourcePlace;
using praxload::detail::NamesTempFile;
using praxload::detail::StillTheSource;
using praxload::detail::PlaceGuard;
using praxload::detail::TempCopy;

class CServiceFile::OutputFile {
 public:
  OutputFile(fs::FileHandle file, TempCopy& source) : file(file), source(source) {}
  fs::FileHandle file;
  TempCopy& source;
};

std::string CServiceFile::GetTempFilename() {
  std::string dir = fs::TempDirectory();
  return dir.empty() ? std::string() : dir + kTempName;
}

std::string CServiceFile::GetTempFolder() { return fs::TempDirectoryName(); }

bool CServiceFile::RawDataInTempFile() {
  try {
    TempCopy temp;
    int error = 0;
    if (temp.Acquire(m_stream.get(), error) != SaveFailure::None) return false;
    SeekToData();
    if (temp.Fill(m_stream.get(), SourceStamp(), error) == SaveFailure::None) return true;
    temp.Remove();
    return false;
  } catch (...) {
    return false;
  }
}

bool CServiceFile::RawDataFromTempFile(OutputFile& target) { return target.source.CopyTo(target.file); }

praxload::detail::DataAreaStamp CServiceFile::SourceStamp() const {
  praxload::detail::DataAreaStamp stamp{m_sourceLength - m_headerLength, fs::FileInfo()};
  stamp.file.size = m_sourceLength;
  stamp.file.modified = m_sourceModified;
  stamp.file.device = m_sourceDevice;
  stamp.file.inode = m_sourceInode;
  return stamp;
}

bool CServiceFile::Save(const std::string& targetName) {
  m_saveFailure = SaveFailure::None;
  m_saveError = 0;
  auto fail = [this](SaveFailure failure, int error) {
    m_saveFailure = failure;
    m_saveError = error;
    return false;
  };
  try {
    // Without a whole header the data area's start is not known: what
    // would be saved is not this file with new fields.
    if (m_stream && !m_rawImage && !m_headerRead) return fail(SaveFailure::NotAServiceFile, 0);
    std::string header = m_comment + ':' + m_command + ':' + m_addressRange + ':' + m_orderNumber + ':' +
                         m_swRevision + ':' + m_deviceType + ':' + m_specials + ':';
    if (header.size() > kMaxHeaderLength) return fail(SaveFailure::HeaderTooLong, 0);
    // Refuse a header that a reader would take differently.
    std::string readBack[kFieldCount];
    std::string* const fields[kFieldCount] = {&readBack[0], &readBack[1], &readBack[2], &readBack[3],
                                              &readBack[4], &readBack[5], &readBack[6]};
    if (HeaderEnd(header.data(), header.size()) != header.size()) return fail(SaveFailure::FieldNotSavable, 0);
    CutFields(header, fields);
    if (readBack[0] != m_comment || readBack[1] != m_command || readBack[2] != m_addressRange ||
        readBack[3] != m_orderNumber || readBack[4] != m_swRevision || readBack[5] != m_deviceType ||
        readBack[6] != m_specials) {
      return fail(SaveFailure::FieldNotSavable, 0);
    }

    PlaceGuard target;
    fs::PlaceResult found = fs::OpenPlace(targetName, target.place);
    int placeError = errno;
    // A link that may not be followed is refused before anything is done.
    if (found == fs::PlaceResult::UnsafeLink) return fail(SaveFailure::UnsafeTargetLink, placeError);
    if (found == fs::PlaceResult::Found && NamesTempFile(target.place)) return fail(SaveFailure::TargetIsTempFile, 0);
    const DataAreaStamp stamp = SourceStamp();
    const bool ontoSource = found == fs::PlaceResult::Found && IsSourcePlace(target.place, m_stream.get());
    int error = 0;
    SaveFailure failure = SaveFailure::None;
    praxload::detail::TargetLock lock;
    if (ontoSource) failure = lock.Take(target.place, stamp, error);
    if (failure != SaveFailure::None) return fail(failure, error);
    if (ontoSource && !StillTheSource(target.place, stamp)) return fail(SaveFailure::SourceChanged, 0);

    TempCopy temp;
    failure = temp.Acquire(m_stream.get(), error);
    if (failure != SaveFailure::None) return fail(failure, error);
    SeekToData();
    failure = temp.Fill(m_stream.get(), stamp, error);
    if (failure != SaveFailure::None) {
      // A copy that is not the whole data area is worth nothing.
      temp.Remove();
      return fail(failure, error);
    }
    if (found != fs::PlaceResult::Found) return fail(SaveFailure::TargetFolderUnusable, placeError);
    auto appendData = [this, &temp](fs::FileHandle file) {
      OutputFile out(file, temp);
      return RawDataFromTempFile(out);
    };
    failure = praxload::detail::ReplaceTarget(target.place, header, appendData, ontoSource ? &stamp : nullptr, error);
    if (failure == SaveFailure::SourceChanged) temp.Remove();
    if (failure != SaveFailure::None) return fail(failure, error);
    m_stream.reset();
    m_rawImage = false;
    SetFilename(targetName);
    Open(m_filename, false);
    temp.Remove();
    return true;
  } catch (...) {
    return fail(SaveFailure::WriteFailed, ENOMEM);
  }
}

praxload::SaveFailure CServiceFile::LastSaveFailure() const { return m_saveFailure; }

int CServiceFile::LastSaveErrorNumber() const { return m_saveError; }
