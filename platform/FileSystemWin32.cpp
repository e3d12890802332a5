// The Windows implementation of platform/FileSystem.h: Win32 handles only,
// never the C runtime's POSIX emulation (its stat has a 32-bit size and no
// real inode). Names are UTF-8; one that is not valid UTF-8 is taken in the
// ANSI code page, so that callers passing ANSI names keep working.
#include "platform/FileSystem.h"

#include <windows.h>

#include <aclapi.h>
#include <errno.h>

#include <atomic>
#include <string>

#include "platform/FaultSeam.h"

namespace praxload {
namespace platform {

namespace {

using seam::Faulted;
using testing::FileOp;

// Other readers and writers may keep the file open, and a save may replace
// or delete it under them, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Win(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle Own(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

// The errno that callers read after a failure (save failure reasons tell a
// full disk from a missing folder by it).
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

// Sets errno from the last Win32 error; returns false for use in a return.
bool Failed() {
  errno = ErrnoOf(GetLastError());
  return false;
}

std::wstring Widen(const std::string& text, UINT codePage, DWORD flags) {
  if (text.empty()) return std::wstring();
  int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, flags, text.data(), size, &wide[0], n);
  return wide;
}

// A name that is not valid UTF-8 is an ANSI name.
std::wstring WidePath(const std::string& path) {
  std::wstring wide = Widen(path, CP_UTF8, MB_ERR_INVALID_CHARS);
  if (wide.empty() && !path.empty()) wide = Widen(path, CP_ACP, 0);
  return wide;
}

std::string Narrow(const wchar_t* text, size_t size) {
  if (size == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), &narrow[0], n, nullptr, nullptr);
  return narrow;
}

// A name that cannot be converted opens nothing.
HANDLE OpenWide(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  std::wstring wide = WidePath(path);
  if (wide.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

FileHandle OpenFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  if (Faulted(FileOp::Open)) return kInvalidFile;
  HANDLE handle = OpenWide(path, access, disposition, flags);
  if (handle == INVALID_HANDLE_VALUE) Failed();
  return Own(handle);
}

// Closes without counting, for handles the caller never sees.
void Discard(HANDLE handle) {
  int saved = errno;
  CloseHandle(handle);
  errno = saved;
}

// The SIDs that files this process creates get as owner: the user, or the
// token's default owner (Administrators for an elevated administrator).
class OwnSids {
 public:
  OwnSids() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, user_, sizeof user_, &size)) userSid_ = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
    if (GetTokenInformation(token, TokenOwner, owner_, sizeof owner_, &size)) ownerSid_ = reinterpret_cast<TOKEN_OWNER*>(owner_)->Owner;
    CloseHandle(token);
  }
  bool Includes(PSID sid) const {
    return (userSid_ != nullptr && EqualSid(sid, userSid_)) || (ownerSid_ != nullptr && EqualSid(sid, ownerSid_));
  }

 private:
  // Room for the largest SID after the structure's own fields.
  alignas(8) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  alignas(8) BYTE owner_[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE] = {};
  PSID userSid_ = nullptr;
  PSID ownerSid_ = nullptr;
};

// FileInfo::owner on Windows: CurrentUser() for a file of this user, any
// other value for a file of someone else.
constexpr uint32_t kThisUser = 0;
constexpr uint32_t kOtherUser = 1;

uint32_t OwnerOf(HANDLE handle) {
  static const OwnSids own;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             &descriptor);
  // A volume without security (FAT) has no owner to plant a file under.
  uint32_t result = kThisUser;
  if (rc != ERROR_SUCCESS) result = kOtherUser;
  else if (owner != nullptr && !own.Includes(owner)) result = kOtherUser;
  if (descriptor != nullptr) LocalFree(descriptor);
  return result;
}

bool Describe(HANDLE handle, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return Failed();
  info = FileInfo();
  info.device = data.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  // No mode bits: the read-only attribute is the owner's write bit.
  info.permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
  info.owner = OwnerOf(handle);
  info.links = data.nNumberOfLinks;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  // Symbolic links, junctions and mount points all redirect a name.
  info.symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.directory = !info.symlink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.symlink && !info.directory && GetFileType(handle) == FILE_TYPE_DISK;
  return true;
}

// The path's entry itself, also a directory or a link.
HANDLE OpenEntry(const std::string& path) {
  return OpenWide(path, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

std::wstring FullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, &full[0], nullptr);
  full.resize(n);
  return full;
}

// The name without the \\?\ prefix that GetFinalPathNameByHandleW adds.
std::wstring WithoutLongPrefix(std::wstring path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\" + path.substr(7);
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
  return path;
}

}  // namespace

FileHandle OpenForReading(const std::string& path) {
  FileHandle file = OpenFile(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == kInvalidFile) return kInvalidFile;
  // A directory does not open without backup semantics; a device, a pipe
  // or a console is no file type DISK.
  if (GetFileType(Win(file)) != FILE_TYPE_DISK) {
    Discard(Win(file));
    errno = EINVAL;
    return kInvalidFile;
  }
  return file;
}

FileHandle OpenPrivate(const std::string& path) {
  // A link at path is opened as itself; the caller's check of the entry
  // then refuses it. The per-user temporary folder keeps it private.
  return OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

FileHandle CreateExclusive(const std::string& path, uint32_t mode) {
  // Only the write bit has a Windows meaning, and a file that is read-only
  // from its creation could not be renamed over an existing one.
  (void)mode;
  return OpenFile(path, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

int64_t ReadAt(FileHandle file, void* buffer, size_t count, int64_t offset) {
  if (Faulted(FileOp::Read)) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // A read at an offset moves a synchronous handle's file pointer, which
  // WriteAll appends at: keep it where it was, as pread does.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(Win(file), zero, &position, FILE_CURRENT)) {
    Failed();
    return -1;
  }
  DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  BOOL ok = ReadFile(Win(file), buffer, chunk, &got, &at);
  DWORD error = GetLastError();
  SetFilePointerEx(Win(file), position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (error == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoOf(error);
    return -1;
  }
  return static_cast<int64_t>(got);
}

bool WriteAll(FileHandle file, const void* buffer, size_t count) {
  if (Faulted(FileOp::Write)) return false;
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(Win(file), p, chunk, &written, nullptr)) return Failed();
    if (written == 0) {
      errno = EIO;
      return false;
    }
    p += written;
    count -= written;
  }
  return true;
}

bool Truncate(FileHandle file) {
  if (Faulted(FileOp::Write)) return false;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(Win(file), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(Win(file))) return Failed();
  return true;
}

bool Flush(FileHandle file) {
  if (Faulted(FileOp::Flush)) return false;
  return FlushFileBuffers(Win(file)) ? true : Failed();
}

void StartWriteback(FileHandle file) { (void)file; }

bool Close(FileHandle file) {
  if (file == kInvalidFile) return true;
  if (Faulted(FileOp::Close)) {
    Discard(Win(file));
    return false;
  }
  return CloseHandle(Win(file)) ? true : Failed();
}

bool LockExclusive(FileHandle file) {
  if (Faulted(FileOp::Lock)) return false;
  // Windows locks are mandatory for the bytes they cover: one byte far past
  // any data keeps the lock advisory, as flock is.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  return LockFileEx(Win(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ? true : Failed();
}

bool SetPermissions(FileHandle file, uint32_t permissions) {
  if (Faulted(FileOp::Write)) return false;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(Win(file), FileBasicInfo, &basic, sizeof basic)) return Failed();
  DWORD attributes = basic.FileAttributes;
  if ((permissions & 0200) != 0) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == basic.FileAttributes) return true;
  basic.FileAttributes = attributes;
  return SetFileInformationByHandle(Win(file), FileBasicInfo, &basic, sizeof basic) ? true : Failed();
}

bool Stat(FileHandle file, FileInfo& info) { return Describe(Win(file), info); }

bool StatPath(const std::string& path, FileInfo& info) {
  HANDLE entry = OpenEntry(path);
  if (entry == INVALID_HANDLE_VALUE) return Failed();
  bool ok = Describe(entry, info);
  Discard(entry);
  return ok;
}

bool Remove(const std::string& path) {
  if (Faulted(FileOp::Delete)) return false;
  std::wstring wide = WidePath(path);
  if (wide.empty()) {
    errno = ENOENT;
    return false;
  }
  return DeleteFileW(wide.c_str()) ? true : Failed();
}

bool Rename(const std::string& from, const std::string& to) {
  if (Faulted(FileOp::Rename)) return false;
  std::wstring source = FullPath(WidePath(from));
  std::wstring target = FullPath(WidePath(to));
  if (source.empty() || target.empty()) {
    errno = ENOENT;
    return false;
  }
  // One rename: the target is the old file or the new one, never missing.
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  DWORD error = GetLastError();
  // A target that readers hold open (with delete sharing, as this library
  // opens files) cannot be renamed over; replacing it is allowed.
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
    errno = ErrnoOf(error);
    return false;
  }
  if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return true;
  }
  error = GetLastError();
  // The old file is gone and the new one still has its own name: finish.
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
      MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  errno = ErrnoOf(error);
  return false;
}

bool FlushDirectory(const std::string& directory) {
  // Counted as on POSIX, so that a fault sweep sees the same operations.
  // Renames were written through; a folder has nothing more to flush.
  (void)directory;
  return !Faulted(FileOp::Flush);
}

std::string ResolveLinks(const std::string& path) {
  FileInfo entry;
  if (!StatPath(path, entry) || !entry.symlink) return path;
  // Let the system follow the whole chain; one that leads nowhere, or in a
  // loop, opens nothing.
  HANDLE handle = OpenWide(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    Failed();
    return std::string();
  }
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (n >= final.size()) {
    final.resize(n);
    n = GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= final.size()) {
    Failed();
    Discard(handle);
    return std::string();
  }
  Discard(handle);
  final.resize(n);
  final = WithoutLongPrefix(final);
  return Narrow(final.data(), final.size());
}

std::string TempDirectory() {
  // The per-user temporary folder, ending in a backslash.
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) {
    Failed();
    return std::string();
  }
  std::string dir = Narrow(buffer, n);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

std::string ProcessTag() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

uint32_t CurrentUser() { return kThisUser; }

}  // namespace platform
}  // namespace praxload
