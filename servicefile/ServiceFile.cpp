#include "praxload/ServiceFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "format/ServiceFileFormat.h"
#include "platform/FileSystem.h"

namespace fs = praxload::platform;

namespace {

using praxload::format::CutFields;
using praxload::format::HeaderEnd;
using praxload::format::kEscape;
using praxload::format::kFieldCount;
using praxload::format::kMaxHeaderLength;
using praxload::format::kTerminator;

constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kCopyBlockSize = 1024 * 1024;
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
constexpr size_t kAddressWidth = 8;
const char kTempName[] = "~dsttmp.prg";

bool SameFile(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

#ifdef _WIN32
// Also a drive letter's colon: C:name is in C:'s current folder.
constexpr char kSeparators[] = "/\\:";
#else
constexpr char kSeparators[] = "/";
#endif

// The directory part of path with its trailing separator, or "" for a bare
// name.
std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether targetName, after symbolic links, is the temporary file's path: a
// save there would delete what it had just written.
bool NamesTempFile(const std::string& targetName) {
  std::string target = fs::ResolveLinks(targetName);
  std::string tempDir = fs::TempDirectory();
  if (target.empty() || tempDir.empty()) return false;
  std::string dir = DirectoryOf(target);
  if (target.substr(dir.size()) != kTempName) return false;
  if (dir.empty()) dir = "./";
  fs::FileInfo targetDir;
  fs::FileInfo temp;
  return fs::StatPath(dir, targetDir) && fs::StatPath(tempDir, temp) && SameFile(targetDir, temp);
}

std::string PadLeft(std::string value) {
  if (value.size() < kAddressWidth) value.insert(0, kAddressWidth - value.size(), '0');
  return value;
}

}  // namespace

namespace praxload {
namespace detail {

// The open file of a service file and its one read position, shared by
// copies. Reads go through a buffer so that ReadByte is a pointer compare.
class SharedReader {
 public:
  explicit SharedReader(fs::FileHandle file) : file_(file), buffer_(new uint8_t[kReadBufferSize]) {
    cur_ = end_ = buffer_.get();
  }
  ~SharedReader() { fs::Close(file_); }
  SharedReader(const SharedReader&) = delete;
  SharedReader& operator=(const SharedReader&) = delete;

  uint8_t Next() { return cur_ != end_ ? *cur_++ : NextSlow(); }

  size_t Read(uint8_t* dest, size_t count) {
    size_t done = 0;
    while (done < count) {
      size_t buffered = static_cast<size_t>(end_ - cur_);
      if (buffered > 0) {
        size_t n = buffered < count - done ? buffered : count - done;
        std::memcpy(dest + done, cur_, n);
        cur_ += n;
        done += n;
      } else if (count - done >= kReadBufferSize) {
        // Large reads skip the buffer.
        if (eof_) break;
        int64_t n = fs::ReadAt(file_, dest + done, count - done, Position());
        if (n <= 0) {
          SetEnd(n < 0);
          break;
        }
        bufferStart_ = Position() + n;
        cur_ = end_ = buffer_.get();
        done += static_cast<size_t>(n);
      } else if (!Refill()) {
        break;
      }
    }
    return done;
  }

  // Clears the end-of-file and error state. Unless keepBuffer, the next
  // read sees the file as it is now, also if someone has changed it.
  void Seek(int64_t position, bool keepBuffer = false) {
    eof_ = failed_ = false;
    if (keepBuffer && position >= bufferStart_ && position <= bufferStart_ + (end_ - buffer_.get())) {
      cur_ = buffer_.get() + (position - bufferStart_);
      return;
    }
    bufferStart_ = position;
    cur_ = end_ = buffer_.get();
  }

  int64_t Length() const {
    fs::FileInfo info;
    return Describe(info) ? info.size : -1;
  }

  bool Describe(fs::FileInfo& info) const { return fs::Stat(file_, info); }

  // True once a read has failed for another reason than the end of file.
  bool Failed() const { return failed_; }

 private:
  int64_t Position() const { return bufferStart_ + (cur_ - buffer_.get()); }

  void SetEnd(bool failed) {
    eof_ = true;
    failed_ = failed_ || failed;
  }

  bool Refill() {
    if (eof_) return false;
    bufferStart_ = Position();
    cur_ = end_ = buffer_.get();
    int64_t n = fs::ReadAt(file_, buffer_.get(), kReadBufferSize, bufferStart_);
    if (n <= 0) {
      SetEnd(n < 0);
      return false;
    }
    end_ = buffer_.get() + n;
    return true;
  }

  uint8_t NextSlow() { return Refill() ? *cur_++ : 0; }

  fs::FileHandle file_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* cur_;
  uint8_t* end_;
  int64_t bufferStart_ = 0;  // file offset of buffer_[0]
  bool eof_ = false;
  bool failed_ = false;
};

// The temporary file of one save, opened safely and locked against other
// saves until it is removed or let go.
class TempCopy {
 public:
  TempCopy() = default;
  ~TempCopy() { fs::Close(file_); }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;

  // Takes the temporary file for a copy of source's data area.
  bool Acquire(const SharedReader* source) {
    path_ = CServiceFile::GetTempFilename();
    if (path_.empty()) return false;
    block_.reset(new uint8_t[kCopyBlockSize]);
    // A save that held the lock before us deletes the file we waited on;
    // then the name is open again.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      fs::FileHandle file = fs::OpenPrivate(path_);
      if (file == fs::kInvalidFile) return false;
      fs::FileInfo own;
      if (!fs::Stat(file, own) || Planted(own) || !fs::LockExclusive(file)) {
        fs::Close(file);
        return false;
      }
      // The path must still name the file we locked (and nothing more).
      fs::FileInfo atPath;
      if (fs::StatPath(path_, atPath) && SameFile(atPath, own) && fs::Stat(file, own) && own.links == 1) {
        // Emptying it would lose the data area of a source that is this file.
        fs::FileInfo read;
        bool isSource = source != nullptr && source->Describe(read) && SameFile(read, own);
        // One left by an older program may be readable by others.
        bool usable = !isSource && !Planted(own) && (own.permissions == 0600 || fs::SetPermissions(file, 0600));
        // A fresh file needs no emptying; truncating it anyway makes some
        // file systems write it out on close.
        if (!usable || (own.size != 0 && !fs::Truncate(file))) {
          fs::Close(file);
          return false;
        }
        file_ = file;
        return true;
      }
      fs::Close(file);
    }
    return false;
  }

  // Copies the rest of reader's file into the temporary file.
  bool Fill(SharedReader* reader) {
    if (reader == nullptr) return true;
    for (;;) {
      size_t n = reader->Read(block_.get(), kCopyBlockSize);
      if (n == 0) return !reader->Failed();
      if (!fs::WriteAll(file_, block_.get(), n)) return false;
    }
  }

  // Appends the copy, read back through our own handle, to target.
  bool CopyTo(fs::FileHandle target) {
    for (int64_t offset = 0;;) {
      int64_t n = fs::ReadAt(file_, block_.get(), kCopyBlockSize, offset);
      if (n == 0) return true;
      if (n < 0 || !fs::WriteAll(target, block_.get(), static_cast<size_t>(n))) return false;
      offset += n;
      // The target is flushed at the end: let the disk start on it now.
      if (offset % kWritebackStep < n) fs::StartWriteback(target);
    }
  }

  // Deletes the file, then lets go of the lock.
  void Remove() {
    fs::Remove(path_);
    fs::Close(file_);
    file_ = fs::kInvalidFile;
  }

 private:
  // Not plain, not ours, or linked elsewhere too. No links at all is fine
  // here: a save that finished has just deleted it.
  static bool Planted(const fs::FileInfo& info) {
    return !info.regular || info.owner != fs::CurrentUser() || info.links > 1;
  }

  std::string path_;
  fs::FileHandle file_ = fs::kInvalidFile;
  std::unique_ptr<uint8_t[]> block_;
};

namespace {

// Replaces the file that targetName names (after symbolic links) with
// header and what appendData writes: written beside it, made durable,
// renamed over it. On failure nothing is left beside it.
template <typename AppendData>
bool ReplaceTarget(const std::string& targetName, const std::string& header, AppendData appendData) {
  std::string target = fs::ResolveLinks(targetName);
  if (target.empty()) return false;
  fs::FileInfo old;
  bool exists = fs::StatPath(target, old);
  if (exists && !old.regular) return false;
  std::string dir = DirectoryOf(target);
  std::string base = target.substr(dir.size());
  if (base.empty()) return false;
  std::string fresh = dir + "." + base + ".new-" + fs::ProcessTag();
  fs::FileHandle file = fs::CreateExclusive(fresh, exists ? 0600 : 0666);
  if (file == fs::kInvalidFile) return false;
  bool ok = fs::WriteAll(file, header.data(), header.size()) && appendData(file) &&
            (!exists || fs::SetPermissions(file, old.permissions)) && fs::Flush(file);
  ok = fs::Close(file) && ok;
  ok = ok && fs::Rename(fresh, target);
  if (!ok) {
    // A second try, for a delete that failed by chance.
    if (!fs::Remove(fresh)) fs::Remove(fresh);
    return false;
  }
  // The target is complete either way; this only hastens durability.
  fs::FlushDirectory(dir.empty() ? std::string(".") : dir);
  return true;
}

}  // namespace
}  // namespace detail
}  // namespace praxload

using praxload::detail::SharedReader;
using praxload::detail::TempCopy;

class CServiceFile::OutputFile {
 public:
  OutputFile(fs::FileHandle file, TempCopy& source) : file(file), source(source) {}
  fs::FileHandle file;
  TempCopy& source;
};

CServiceFile::CServiceFile(const std::string& fileName, bool rawImage) { Open(fileName, rawImage); }

CServiceFile::CServiceFile(const CServiceFile& other) = default;

CServiceFile& CServiceFile::operator=(const CServiceFile& other) = default;

CServiceFile::~CServiceFile() = default;

bool CServiceFile::Open(const std::string& fileName, bool rawImage) {
  try {
    m_filename = fileName;
    if (m_stream) {
      m_stream.reset();
      return false;
    }
    fs::FileHandle file = fs::OpenForReading(fileName);
    if (file == fs::kInvalidFile) return false;
    try {
      m_stream = std::make_shared<SharedReader>(file);
    } catch (...) {
      fs::Close(file);
      return false;
    }
    for (std::string* field : {&m_comment, &m_command, &m_addressRange, &m_orderNumber, &m_swRevision, &m_deviceType,
                               &m_specials}) {
      field->clear();
    }
    m_rawImage = rawImage;
    if (rawImage) {
      // The whole file is the data area.
      m_headerLength = 0;
      m_dataSize = 0;
      return true;
    }
    return ReadHeader();
  } catch (...) {
    return false;
  }
}

bool CServiceFile::IsValid() {
  if (!m_stream) return false;
  if (m_rawImage) return true;
  return ReadHeader();
}

bool CServiceFile::ReadHeader() {
  m_headerLength = 0;
  SharedReader* reader = m_stream.get();
  if (reader == nullptr) return false;
  int64_t fileLength = reader->Length();
  reader->Seek(0);
  char bytes[kMaxHeaderLength];
  size_t got = reader->Read(reinterpret_cast<uint8_t*>(bytes), sizeof bytes);
  praxload::format::HeaderScan scan = praxload::format::ScanHeader(bytes, got, fileLength);
  size_t length = scan.length;
  m_headerLength = static_cast<int32_t>(length);
  if (!praxload::format::HeaderComplete(scan.status)) return false;
  reader->Seek(static_cast<int64_t>(length), true);
  if (scan.status == praxload::format::HeaderStatus::DataTooLarge) return false;
  int64_t dataSize = fileLength - static_cast<int64_t>(length);
  m_dataSize = dataSize < 0 ? 0 : static_cast<int32_t>(dataSize);
  try {
    std::string* const fields[kFieldCount] = {&m_comment,    &m_command,    &m_addressRange, &m_orderNumber,
                                              &m_swRevision, &m_deviceType, &m_specials};
    CutFields(std::string(bytes, length), fields);
  } catch (...) {
    return false;
  }
  if (m_command.empty()) return false;
  SpecialsUpdate();
  return true;
}

void CServiceFile::SeekToData() {
  if (m_stream) m_stream->Seek(m_headerLength);
}

uint8_t CServiceFile::ReadByte() {
  SharedReader* reader = m_stream.get();
  return reader != nullptr ? reader->Next() : 0;
}

size_t CServiceFile::ReadDataBytes(uint8_t* dest, size_t count) {
  return m_stream ? m_stream->Read(dest, count) : 0;
}

int64_t CServiceFile::DataAreaLength() const {
  if (!m_stream) return -1;
  int64_t length = m_stream->Length() - m_headerLength;
  return length < 0 ? 0 : length;
}

int32_t CServiceFile::PraxFileSize() const { return m_dataSize; }

std::string CServiceFile::Filename() const { return m_filename; }
const char* CServiceFile::FilenameText() const { return m_filename.c_str(); }
std::string CServiceFile::Prefix() const { return m_prefix; }
std::string CServiceFile::Comment() const { return TokenRemoveEscape(m_comment); }
std::string CServiceFile::Command() const { return TokenRemoveEscape(m_command); }
std::string CServiceFile::AddressRange() const { return m_addressRange; }
std::string CServiceFile::OrderNumber() const { return TokenRemoveEscape(m_orderNumber); }
std::string CServiceFile::SWRevision() const { return TokenRemoveEscape(m_swRevision); }
std::string CServiceFile::DeviceType() const { return TokenRemoveEscape(m_deviceType); }
std::string CServiceFile::Specials() const { return TokenRemoveEscape(m_specials); }

bool CServiceFile::IsServiceFile(const std::string& fileName) {
  if (fileName.size() < 3) return false;
  std::string tail = fileName.substr(fileName.size() - 3);
  for (char& c : tail) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return tail == "PRG" || tail == "DLD";
}

std::string CServiceFile::TokenRemoveEscape(const std::string& value) {
  std::string result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == kEscape && i + 1 < value.size() && value[i + 1] == kTerminator) continue;
    result.push_back(value[i]);
  }
  return result;
}

std::string CServiceFile::TokenPrependEscape(const std::string& value) {
  std::string result;
  result.reserve(value.size() + 8);
  for (char c : value) {
    if (c == kTerminator) result.push_back(kEscape);
    result.push_back(c);
  }
  return result;
}

void CServiceFile::SpecialsUpdate() {
  if (m_specials.empty()) return;
  std::string s = TokenRemoveEscape(m_specials);
  std::string::size_type i = s.find("PREFIX");
  if (i == std::string::npos || s.size() < i + 9) return;
  m_prefix.assign(1, s[i + 7]);
}

void CServiceFile::SetFilename(const std::string& fileName) { m_filename = fileName; }
void CServiceFile::SetComment(const std::string& value) { m_comment = TokenPrependEscape(value); }
void CServiceFile::SetCommand(const std::string& value) { m_command = TokenPrependEscape(value); }
void CServiceFile::SetOrderNumber(const std::string& value) { m_orderNumber = TokenPrependEscape(value); }
void CServiceFile::SetSWRevision(const std::string& value) { m_swRevision = TokenPrependEscape(value); }
void CServiceFile::SetDeviceType(const std::string& value) { m_deviceType = TokenPrependEscape(value); }

void CServiceFile::SetSpecials(const std::string& value) {
  m_specials = TokenPrependEscape(value);
  SpecialsUpdate();
}

void CServiceFile::SetAddressRange(const std::string& value) {
  std::string::size_type dash = value.find('-');
  if (dash == std::string::npos) {
    m_addressRange = PadLeft(TokenPrependEscape(value));
    return;
  }
  m_addressRange =
      PadLeft(TokenPrependEscape(value.substr(0, dash))) + "-" + PadLeft(TokenPrependEscape(value.substr(dash + 1)));
}

std::string CServiceFile::GetTempFilename() {
  std::string dir = fs::TempDirectory();
  return dir.empty() ? std::string() : dir + kTempName;
}

bool CServiceFile::RawDataInTempFile() {
  try {
    TempCopy temp;
    if (!temp.Acquire(m_stream.get())) return false;
    SeekToData();
    return temp.Fill(m_stream.get());
  } catch (...) {
    return false;
  }
}

bool CServiceFile::RawDataFromTempFile(OutputFile& target) { return target.source.CopyTo(target.file); }

bool CServiceFile::Save(const std::string& targetName) {
  try {
    std::string header = m_comment + ':' + m_command + ':' + m_addressRange + ':' + m_orderNumber + ':' +
                         m_swRevision + ':' + m_deviceType + ':' + m_specials + ':';
    // Refuse a header that a reader would take differently.
    std::string readBack[kFieldCount];
    std::string* const fields[kFieldCount] = {&readBack[0], &readBack[1], &readBack[2], &readBack[3],
                                              &readBack[4], &readBack[5], &readBack[6]};
    if (HeaderEnd(header.data(), header.size()) != header.size()) return false;
    CutFields(header, fields);
    if (readBack[0] != m_comment || readBack[1] != m_command || readBack[2] != m_addressRange ||
        readBack[3] != m_orderNumber || readBack[4] != m_swRevision || readBack[5] != m_deviceType ||
        readBack[6] != m_specials) {
      return false;
    }
    if (NamesTempFile(targetName)) return false;

    TempCopy temp;
    if (!temp.Acquire(m_stream.get())) return false;
    SeekToData();
    if (!temp.Fill(m_stream.get())) return false;
    auto appendData = [this, &temp](fs::FileHandle file) {
      OutputFile out(file, temp);
      return RawDataFromTempFile(out);
    };
    if (!praxload::detail::ReplaceTarget(targetName, header, appendData)) return false;
    m_stream.reset();
    m_rawImage = false;
    SetFilename(targetName);
    Open(m_filename, false);
    temp.Remove();
    return true;
  } catch (...) {
    return false;
  }
}

// Stubs until the save reports its reasons.
praxload::SaveFailure CServiceFile::LastSaveFailure() const { return praxload::SaveFailure::None; }
int CServiceFile::LastSaveErrorNumber() const { return 0; }
