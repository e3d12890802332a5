// The Windows implementation of platform/FileSystem.h: Win32 handles only,
// never the C runtime's POSIX emulation (its stat has a 32-bit size and no
// real inode). Names are UTF-8; one that is not valid UTF-8 is taken in the
// ANSI code page, so that callers passing ANSI names keep working.
//
// What POSIX has and Windows lacks: there are no mode bits (the read-only
// attribute is the owner's write bit, and others' read and write bits come
// from the ACL), no user ids (FileInfo::owner is CurrentUser() for a file
// of this user and another value otherwise), no groups, no unnamed files
// and no sticky folders, so no link is unsafe to follow.
#include "platform/FileSystem.h"

#include <windows.h>

#include <aclapi.h>
#include <errno.h>
#include <sddl.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/FaultSeam.h"
#include "platform/NewFileName.h"

namespace praxload {
namespace platform {

namespace {

using seam::Faulted;
using testing::FileOp;

// Other readers and writers may keep the file open, and a save may replace
// or delete it under them, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr uint32_t kThisUser = 0;
constexpr uint32_t kOtherUser = 1;

HANDLE Win(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle Own(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

// The errno that callers read after a failure: the save tells a full disk
// or a missing folder by it.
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
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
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

// Sets errno from the last Win32 error; false, for use in a return.
bool Failed() {
  errno = ErrnoOf(GetLastError());
  return false;
}

bool Fail(int error) {
  errno = error;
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

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = static_cast<int>(text.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &narrow[0], n, nullptr, nullptr);
  return narrow;
}

// A name that cannot be converted opens nothing.
HANDLE OpenWide(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                SECURITY_ATTRIBUTES* security = nullptr) {
  std::wstring wide = WidePath(path);
  if (wide.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide.c_str(), access, kShareAll, security, disposition, flags, nullptr);
}

FileHandle OpenFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                    SECURITY_ATTRIBUTES* security = nullptr) {
  if (Faulted(FileOp::Open)) return kInvalidFile;
  HANDLE handle = OpenWide(path, access, disposition, flags, security);
  if (handle == INVALID_HANDLE_VALUE) Failed();
  return Own(handle);
}

// Closes without counting, for handles the caller never sees.
void Discard(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  int saved = errno;
  CloseHandle(handle);
  errno = saved;
}

// The SIDs that stand for this user: the user, the token's default owner
// (Administrators for an elevated administrator), and those who may open
// anything anyway.
class OwnSids {
 public:
  OwnSids() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      if (GetTokenInformation(token, TokenUser, user_, sizeof user_, &size)) {
        userSid_ = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
      }
      if (GetTokenInformation(token, TokenOwner, owner_, sizeof owner_, &size)) {
        ownerSid_ = reinterpret_cast<TOKEN_OWNER*>(owner_)->Owner;
      }
      CloseHandle(token);
    }
    DWORD size = sizeof system_;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size)) system_[0] = 0;
    size = sizeof admins_;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size)) admins_[0] = 0;
  }
  bool IsMe(PSID sid) const {
    return (userSid_ != nullptr && EqualSid(sid, userSid_)) || (ownerSid_ != nullptr && EqualSid(sid, ownerSid_));
  }
  PSID User() const { return userSid_; }
  bool MayAnyway(PSID sid) const {
    // EqualSid only reads.
    return IsMe(sid) || (system_[0] != 0 && EqualSid(sid, const_cast<BYTE*>(system_))) ||
           (admins_[0] != 0 && EqualSid(sid, const_cast<BYTE*>(admins_)));
  }

 private:
  // Room for the largest SID after the structure's own fields.
  alignas(8) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  alignas(8) BYTE owner_[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE] = {};
  alignas(8) BYTE system_[SECURITY_MAX_SID_SIZE] = {};
  alignas(8) BYTE admins_[SECURITY_MAX_SID_SIZE] = {};
  PSID userSid_ = nullptr;
  PSID ownerSid_ = nullptr;
};

const OwnSids& Sids() {
  static const OwnSids sids;
  return sids;
}

// Security for files that only this user and the system may open, as mode
// 0600 gives.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    LPWSTR user = nullptr;
    if (Sids().User() == nullptr || !ConvertSidToStringSidW(Sids().User(), &user)) return;
    std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(user) + L")";
    LocalFree(user);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  SECURITY_ATTRIBUTES* Get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

SECURITY_ATTRIBUTES* Private() {
  static PrivateSecurity security;
  return security.Get();
}

// The group and other bits of a mode, from what the ACL lets anyone but
// this user do.
uint32_t OthersBits(PACL dacl) {
  constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
  if (dacl == nullptr) return 066;  // no ACL lets everyone in
  uint32_t bits = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return 066;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return 066;  // conditional or object entries: assume the worst
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (Sids().MayAnyway(reinterpret_cast<PSID>(&allowed->SidStart))) continue;
    if ((allowed->Mask & kRead) != 0) bits |= 044;
    if ((allowed->Mask & kWrite) != 0) bits |= 022;
  }
  return bits;
}

// Owner and others' bits from the file's security; a volume that keeps
// none (FAT) has no other user to keep out.
void DescribeSecurity(HANDLE handle, FileInfo& info) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    DWORD flags = 0;
    bool secured = !GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
                   (flags & FILE_PERSISTENT_ACLS) != 0;
    info.owner = secured ? kOtherUser : kThisUser;
    return;
  }
  info.owner = owner == nullptr || Sids().IsMe(owner) ? kThisUser : kOtherUser;
  info.permissions |= OthersBits(dacl);
  LocalFree(descriptor);
}

// FILETIME counts 100 ns from 1601.
int64_t Nanoseconds(const FILETIME& time) {
  constexpr int64_t kEpochDifference = 116444736000000000;
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - kEpochDifference) * 100;
}

bool Describe(HANDLE handle, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return Failed();
  info = FileInfo();
  info.device = data.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
  info.links = data.nNumberOfLinks;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.modified = Nanoseconds(data.ftLastWriteTime);
  // Symbolic links, junctions and mount points all redirect a name.
  info.symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.directory = !info.symlink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.symlink && !info.directory && GetFileType(handle) == FILE_TYPE_DISK;
  DescribeSecurity(handle, info);
  return true;
}

// The path's entry itself, also a directory or a link.
HANDLE OpenEntry(const std::string& path) {
  return OpenWide(path, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring FullPath(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, &full[0], nullptr);
  full.resize(n);
  return full;
}

// The name without the \\?\ prefix that GetFinalPathNameByHandleW adds.
std::wstring WithoutLongPrefix(const std::wstring& path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\" + path.substr(7);
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
  return path;
}

// Where the link at path leads, all the way; empty when it leads nowhere
// or round in a loop.
std::wstring FinalPath(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (n >= final.size()) {
    final.resize(n);
    n = GetFinalPathNameByHandleW(handle, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  DWORD error = GetLastError();
  CloseHandle(handle);
  if (n == 0 || n >= final.size()) {
    SetLastError(error);
    return std::wstring();
  }
  final.resize(n);
  return WithoutLongPrefix(final);
}

// Random digits for names no one can guess.
uint64_t RandomNumber() {
  uint64_t value = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
  try {
    std::random_device random;
    value ^= (static_cast<uint64_t>(random()) << 32) ^ random();
  } catch (...) {
  }
  return ScrambledNumber(value);
}

// A fresh name for a new file, which carries the process id.
std::string LeftoverName() { return NewFileName(GetCurrentProcessId(), RandomNumber()); }

bool ProcessGone(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Windows locks are mandatory for the bytes they cover: one byte far past
// any data keeps a lock advisory, as flock is.
OVERLAPPED LockByte() {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  return at;
}

bool TryLock(HANDLE handle) {
  OVERLAPPED at = LockByte();
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

std::wstring PlacePath(const Place& place, const std::string& name) { return WidePath(place.folderPath + name); }

bool Move(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Renames the open file within its folder (a bare name is taken there).
// With posix, replaces a target that others hold open (Windows 10 and
// later, NTFS), atomic like POSIX rename.
bool RenameByHandle(HANDLE file, const std::wstring& name, bool posix) {
  constexpr int kRenameInfoEx = 22;  // FileRenameInfoEx
  constexpr DWORD kReplaceIfExists = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  if (posix) {
    // The Ex structure's flag word overlays the BOOLEAN ReplaceIfExists.
    DWORD flags = kReplaceIfExists | kPosixSemantics;
    std::memcpy(info, &flags, sizeof flags);
  }
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  FILE_INFO_BY_HANDLE_CLASS kind = posix ? static_cast<FILE_INFO_BY_HANDLE_CLASS>(kRenameInfoEx) : FileRenameInfo;
  return SetFileInformationByHandle(file, kind, info, static_cast<DWORD>(bytes)) != 0;
}

bool DeleteByHandle(HANDLE handle) {
  FILE_DISPOSITION_INFO gone{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone) != 0;
}

// Renames the open file to a fresh name in its own folder.
bool RenameAway(HANDLE handle) { return RenameByHandle(handle, Widen(LeftoverName(), CP_UTF8, 0), false); }

// Whether the file at path can be renamed or deleted: false while someone
// holds it open without delete sharing.
bool MayDelete(const std::wstring& path) {
  HANDLE probe = CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  return true;
}

}  // namespace

FileHandle OpenForReading(const std::string& path) {
  FileHandle file = OpenFile(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == kInvalidFile) return kInvalidFile;
  // A directory does not open without backup semantics; a device, a pipe
  // or a console is no disk file.
  if (GetFileType(Win(file)) != FILE_TYPE_DISK) {
    Discard(Win(file));
    errno = EINVAL;
    return kInvalidFile;
  }
  return file;
}

FileHandle OpenPrivate(const std::string& path) {
  // A link at path is opened as itself; the caller's check of the entry
  // then refuses it.
  return OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, Private());
}

FileHandle OpenLockFile(const std::string& path) {
  if (Faulted(FileOp::Open)) return kInvalidFile;
  for (int attempt = 0; attempt < 3; ++attempt) {
    HANDLE handle = OpenWide(path, GENERIC_READ | GENERIC_WRITE | DELETE, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, Private());
    if (handle == INVALID_HANDLE_VALUE) {
      Failed();
      return kInvalidFile;
    }
    FileInfo info;
    if (!Describe(handle, info)) {
      Discard(handle);
      return kInvalidFile;
    }
    if (info.regular && info.owner == CurrentUser() && info.links == 1) {
      if ((info.permissions & 077) == 0) return Own(handle);
      // Someone else may hold it open already: start a new one. A file in
      // use keeps its name until its last handle goes, so it is renamed
      // out of the way first; both go through this handle, so they meet
      // the very file looked at.
      bool gone = RenameAway(handle) && DeleteByHandle(handle);
      DWORD error = GetLastError();
      CloseHandle(handle);
      if (!gone) {
        errno = ErrnoOf(error);
        return kInvalidFile;
      }
      continue;
    }
    Discard(handle);
    errno = EACCES;
    return kInvalidFile;
  }
  errno = EACCES;
  return kInvalidFile;
}

int64_t ReadAt(FileHandle file, void* buffer, size_t count, int64_t offset) {
  if (Faulted(FileOp::Read, file)) return -1;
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
  if (Faulted(FileOp::Write, file)) return false;
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(Win(file), p, chunk, &written, nullptr)) return Failed();
    if (written == 0) return Fail(EIO);
    p += written;
    count -= written;
  }
  return true;
}

int64_t CopyRange(FileHandle from, int64_t offset, FileHandle to, int64_t count) {
  // No copy of a range within the system: the caller's buffer does it.
  (void)from;
  (void)offset;
  (void)to;
  (void)count;
  errno = ENOTSUP;
  return -1;
}

bool Truncate(FileHandle file) {
  if (Faulted(FileOp::Write, file)) return false;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(Win(file), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(Win(file))) return Failed();
  return true;
}

bool Flush(FileHandle file) {
  if (Faulted(FileOp::Flush, file)) return false;
  return FlushFileBuffers(Win(file)) ? true : Failed();
}

void StartWriteback(FileHandle file) { (void)file; }

bool Close(FileHandle file) {
  if (file == kInvalidFile) return true;
  if (Faulted(FileOp::Close, file)) {
    Discard(Win(file));
    return false;
  }
  return CloseHandle(Win(file)) ? true : Failed();
}

bool LockExclusive(FileHandle file, uint32_t maxWaitMs) {
  if (Faulted(FileOp::Lock, file)) return false;
  return seam::WaitForLock(file, maxWaitMs, [](FileHandle held) {
    if (TryLock(Win(held))) return seam::LockTry::Taken;
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return seam::LockTry::Busy;
    Fail(ErrnoOf(error));
    return seam::LockTry::Failed;
  });
}

bool SetPermissions(FileHandle file, uint32_t permissions) {
  if (Faulted(FileOp::Write, file)) return false;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(Win(file), FileBasicInfo, &basic, sizeof basic)) return Failed();
  DWORD attributes = basic.FileAttributes;
  if ((permissions & 0200) != 0) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == basic.FileAttributes) return true;
  basic.FileAttributes = attributes;
  return SetFileInformationByHandle(Win(file), FileBasicInfo, &basic, sizeof basic) ? true : Failed();
}

bool SetOwner(FileHandle file, uint32_t owner, uint32_t group) {
  if (Faulted(FileOp::Write, file)) return false;
  (void)file;
  // A file this process creates is this user's; giving it to another
  // takes a privilege that a save does not use. There are no groups.
  if ((owner == kKeepId || owner == kThisUser) && (group == kKeepId || group == 0)) return true;
  return Fail(EPERM);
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
  if (wide.empty()) return Fail(ENOENT);
  return DeleteFileW(wide.c_str()) ? true : Failed();
}

PlaceResult OpenPlace(const std::string& path, Place& place) {
  ClosePlace(place);
  if (Faulted(FileOp::Open)) return PlaceResult::Failed;
  std::wstring full = FullPath(WidePath(path));
  if (full.empty()) {
    errno = ENOENT;
    return PlaceResult::Failed;
  }
  // A link at the last name is followed to the file it leads to, which is
  // then replaced; one that leads nowhere cannot be followed.
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    full = FinalPath(full);
    if (full.empty()) {
      Failed();
      return PlaceResult::Failed;
    }
  }
  if (IsSeparator(full.back())) {
    errno = EISDIR;
    return PlaceResult::Failed;
  }
  std::wstring::size_type cut = full.find_last_of(L"\\/");
  if (cut == std::wstring::npos) {
    errno = ENOENT;
    return PlaceResult::Failed;
  }
  std::wstring folder = full.substr(0, cut + 1);
  // A file where a folder should be.
  DWORD folderAttributes = GetFileAttributesW(full.substr(0, cut == 0 || full[cut - 1] == L':' ? cut + 1 : cut).c_str());
  if (folderAttributes != INVALID_FILE_ATTRIBUTES && (folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return PlaceResult::Failed;
  }
  HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Failed();
    return PlaceResult::Failed;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Discard(handle);
    errno = ENOTDIR;
    return PlaceResult::Failed;
  }
  place.folder = Own(handle);
  place.folderPath = Narrow(folder);
  place.name = Narrow(full.substr(cut + 1));
  return PlaceResult::Found;
}

void ClosePlace(Place& place) {
  if (place.folder != kInvalidFile) Discard(Win(place.folder));
  place.folder = kInvalidFile;
}

bool StatFolder(const Place& place, FileInfo& info) { return Describe(Win(place.folder), info); }

bool SamePlace(const Place& a, const Place& b) {
  std::wstring one = WidePath(a.name);
  std::wstring other = WidePath(b.name);
  FileInfo first;
  FileInfo second;
  return !one.empty() &&
         CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(), static_cast<int>(other.size()),
                              TRUE) == CSTR_EQUAL &&
         StatFolder(a, first) && StatFolder(b, second) && first.device == second.device && first.inode == second.inode;
}

bool StatTarget(const Place& place, FileInfo& info) {
  if (Faulted(FileOp::Inspect, place.folder)) return false;
  return StatPath(place.folderPath + place.name, info);
}

FileHandle OpenTarget(const Place& place) {
  // Shared for reading, writing and deletion like every handle here, so
  // that the save can still replace the file it locks.
  return OpenFile(place.folderPath + place.name, GENERIC_READ, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

bool CreateInPlace(const Place& place, uint32_t mode, NewFile& fresh) {
  fresh = NewFile();
  if (Faulted(FileOp::Open, place.folder)) return false;
  // The folder's inherited ACL, as for any new file there; the target's
  // own follows with CopyExtendedAttributes. Only the write bit of mode
  // has a meaning here, and it is set afterwards.
  (void)mode;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    std::string name = LeftoverName();
    handle = CreateFileW(PlacePath(place, name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, kShareAll,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) fresh.tempName = name;
    else if (GetLastError() != ERROR_FILE_EXISTS) return Failed();
  }
  if (handle == INVALID_HANDLE_VALUE) return Fail(EEXIST);
  // Marks it as its maker's while open. Nobody else can have opened it yet.
  TryLock(handle);
  fresh.file = Own(handle);
  return true;
}

bool Publish(const Place& place, NewFile& fresh) {
  if (Faulted(FileOp::Rename, fresh.file)) return false;
  std::wstring from = PlacePath(place, fresh.tempName);
  std::wstring to = PlacePath(place, place.name);
  // One rename: the target is the old file or the new one, never missing.
  if (!Move(from, to)) {
    DWORD error = GetLastError();
    // A target that others hold open (with delete sharing, as this library
    // opens files) cannot be renamed over with the old semantics.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return Fail(ErrnoOf(error));
    if (!RenameByHandle(Win(fresh.file), WidePath(place.name), true)) {
      // One that is held without delete sharing cannot be replaced at all;
      // do not let ReplaceFileW try and leave its own files behind.
      if (!MayDelete(to)) return Failed();
      // Before Windows 10, on FAT and under Wine: ReplaceFileW, the way
      // to replace a file in use, which needs the new one closed. It moves
      // the old file aside first, so a kill in its midst can leave the
      // target missing.
      Discard(Win(fresh.file));
      fresh.file = kInvalidFile;
      if (!ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        error = GetLastError();
        // The old file is gone and the new one keeps its own name: finish.
        if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT || !Move(from, to)) return Fail(ErrnoOf(error));
      }
      fresh.file = Own(CreateFileW(to.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    }
  }
  fresh.tempName.clear();
  return true;
}

void Abandon(const Place& place, NewFile& fresh) {
  if (!fresh.tempName.empty()) {
    std::wstring path = PlacePath(place, fresh.tempName);
    // A second try, for a delete that failed by chance.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!Faulted(FileOp::Delete, fresh.file) && DeleteFileW(path.c_str())) break;
    }
    fresh.tempName.clear();
  }
  Close(fresh.file);
  fresh.file = kInvalidFile;
}

bool FlushPlace(const Place& place) {
  // MoveFileExW wrote the rename through; a folder handle has nothing to
  // flush. No operation, so that the log shows what Windows really does.
  (void)place;
  return true;
}

void RemoveLeftovers(const Place& place) {
  int saved = errno;
  if (Faulted(FileOp::Inspect, place.folder)) return;
  WIN32_FIND_DATAW entry{};
  std::wstring pattern = PlacePath(place, kNewFilePattern);
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    errno = saved;
    return;
  }
  std::vector<std::string> stale;
  do {
    std::string name = Narrow(entry.cFileName);
    uint64_t maker = NewFileMaker(name);
    if (maker != 0 && maker != GetCurrentProcessId() && maker <= MAXDWORD && ProcessGone(static_cast<DWORD>(maker))) {
      stale.push_back(name);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  for (const std::string& name : stale) {
    HANDLE handle = CreateFileW(PlacePath(place, name).c_str(), GENERIC_READ | DELETE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    FileInfo info;
    // Ours, and held by no one; deleting through the handle deletes the
    // very file looked at.
    if (Describe(handle, info) && info.regular && info.owner == CurrentUser() && TryLock(handle) &&
        !Faulted(FileOp::Delete, place.folder)) {
      DeleteByHandle(handle);
    }
    CloseHandle(handle);
  }
  errno = saved;
}

bool CopyExtendedAttributes(const Place& place, FileHandle file) {
  if (Faulted(FileOp::Write, file)) return false;
  // The Windows counterparts: the target's ACL and its hidden, system and
  // not-indexed attributes.
  HANDLE from = CreateFileW(PlacePath(place, place.name).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (from == INVALID_HANDLE_VALUE) return true;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // An ACL this user may not set, or a volume without ACLs, is not
    // carried.
    SetSecurityInfo(Win(file), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
  }
  FILE_BASIC_INFO old{};
  bool ok = true;
  if (GetFileInformationByHandleEx(from, FileBasicInfo, &old, sizeof old)) {
    constexpr DWORD kCarried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO mine{};
    if ((old.FileAttributes & kCarried) != 0 &&
        GetFileInformationByHandleEx(Win(file), FileBasicInfo, &mine, sizeof mine)) {
      mine.FileAttributes |= old.FileAttributes & kCarried;
      ok = SetFileInformationByHandle(Win(file), FileBasicInfo, &mine, sizeof mine) != 0;
      if (!ok) Failed();
    }
  }
  int error = errno;
  CloseHandle(from);
  errno = error;
  return ok;
}

std::string TempDirectory() {
  // The per-user temporary folder (TMP, TEMP or the profile's), ending in a
  // backslash.
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) {
    Failed();
    return std::string();
  }
  std::string dir = Narrow(std::wstring(buffer, n));
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

// GetTempPathW's folder is used as it is: the name is the folder.
std::string TempDirectoryName() { return TempDirectory(); }

uint32_t CurrentUser() { return kThisUser; }

}  // namespace platform
}  // namespace praxload
