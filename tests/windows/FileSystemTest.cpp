// Saves as Windows makes them: a target that other programs hold open, the
// lock between saves (LockFileEx), a lock file with an open ACL, saves in
// several processes and saves killed by TerminateProcess, the temporary
// folder from GetTempPathW, UTF-8 and ANSI names, sizes past 4 GiB.
#include <windows.h>

#include <errno.h>
#include <sddl.h>
#include <winioctl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "platform/FileSystem.h"
#include "praxload/Clock.h"

namespace {

namespace fs = praxload::platform;
namespace seam = praxload::platform::testing;
using praxload::SaveFailure;

std::wstring Wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

HANDLE Open(const std::string& path, DWORD access, DWORD share) {
  return CreateFileW(Wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string ReadHandle(HANDLE handle) {
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  LARGE_INTEGER start{};
  SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

uint64_t FileIndex(const std::string& path) {
  HANDLE handle = Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// This test program again, as the other process, with arguments: see
// Main.cpp.
PROCESS_INFORMATION StartSelf(const std::wstring& arguments) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    process.hProcess = nullptr;
  }
  return process;
}

PROCESS_INFORMATION StartSaver(const std::string& path, char tag, int rounds) {
  return StartSelf(L"--save-repeatedly \"" + Wide(path) + L"\" " + std::wstring(1, static_cast<wchar_t>(tag)) + L" " +
                   std::to_wstring(rounds));
}

DWORD WaitFor(PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code;
}

// A clock that moves only when the library sleeps.
uint32_t g_now = 0;
void VirtualSleep(uint32_t ms) { g_now += ms; }
uint32_t VirtualTick() { return g_now; }

class WindowsSaveTest : public ServiceFileTest {
 protected:
  void TearDown() override {
    seam::ResetFileOps();
    seam::SetLockWaitLimit(0);
  }
  std::string LockFile() const { return TempFile() + ".lock"; }
};

TEST_F(WindowsSaveTest, ReadersOfTheTargetKeepTheOldFileWhileItIsReplaced) {
  std::string path = File("f.prg", kHeader + Data());
  CServiceFile file(path);
  // Another program reads it, and one writes it, while the object has it open.
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE writer = Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  file.SetComment("new");
  ASSERT_TRUE(file.Save(path)) << praxload::SaveFailureText(file.LastSaveFailure());
  EXPECT_EQ(ReadHandle(reader), kHeader + Data());
  CloseHandle(reader);
  EXPECT_EQ(testfiles::ReadFile(path), kNewHeader + Data());
  EXPECT_EQ(file.Comment(), "new");
  file.SeekToData();
  EXPECT_EQ(file.ReadByte(), static_cast<uint8_t>(Data()[0]));
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp"}));
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
}

// A program that opened the target without delete sharing keeps it as it is.
TEST_F(WindowsSaveTest, TargetHeldWithoutDeleteSharingIsNotReplaced) {
  std::string path = File("f.prg", kHeader + Data());
  CServiceFile file(path);
  HANDLE holder = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  file.SetComment("new");
  EXPECT_FALSE(file.Save(path));
  CloseHandle(holder);
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::ReplaceFailed);
  EXPECT_EQ(testfiles::ReadFile(path), kHeader + Data());
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp"}));
  EXPECT_EQ(testfiles::ReadFile(TempFile()), Data());
  EXPECT_TRUE(file.Save(path));
}

// Read-only keeps its Windows meaning: the file is not replaced.
TEST_F(WindowsSaveTest, ReadOnlyTargetIsNotReplaced) {
  std::string path = File("f.prg", kHeader + Data());
  ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
  CServiceFile file(path);
  file.SetComment("new");
  bool saved = file.Save(path);
  SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(saved);
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::ReplaceFailed);
  EXPECT_EQ(testfiles::ReadFile(path), kHeader + Data());
  EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"f.prg", "tmp"}));
}

TEST_F(WindowsSaveTest, SaveWaitsThirtySecondsForTheLockThenFailsBusy) {
  std::string path = File("f.prg", kHeader + Data());
  // Held as another save holds it.
  fs::FileHandle holder = fs::OpenLockFile(LockFile());
  ASSERT_NE(holder, fs::kInvalidFile);
  ASSERT_TRUE(fs::LockExclusive(holder, 0));
  CServiceFile file(path);
  file.SetComment("new");
  g_now = 0;
  seam::SetLockClock(&VirtualSleep, &VirtualTick);
  bool saved = file.Save(path);
  seam::SetLockClock(nullptr, nullptr);
  EXPECT_FALSE(saved);
  EXPECT_EQ(file.LastSaveFailure(), SaveFailure::Busy);
  // A wait that ran out is no system error.
  EXPECT_EQ(file.LastSaveErrorNumber(), 0);
  EXPECT_EQ(g_now, 30000u);
  EXPECT_EQ(testfiles::ReadFile(path), kHeader + Data());
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
  fs::Close(holder);
  EXPECT_TRUE(file.Save(path));
}

// A host's virtual clock paces the protocol, not the wait for another
// save: a lock held for 200 ms in real time is waited for.
TEST_F(WindowsSaveTest, HostClockDoesNotShortenTheLockWait) {
  std::string path = File("f.prg", kHeader + Data());
  fs::FileHandle holder = fs::OpenLockFile(LockFile());
  ASSERT_NE(holder, fs::kInvalidFile);
  ASSERT_TRUE(fs::LockExclusive(holder, 0));
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::Close(holder);
  });
  CServiceFile file(path);
  file.SetComment("new");
  g_now = 0;
  praxload::SetClock(&VirtualSleep, &VirtualTick);
  bool saved = file.Save(path);
  praxload::SetClock(nullptr, nullptr);
  release.join();
  EXPECT_TRUE(saved) << praxload::SaveFailureText(file.LastSaveFailure());
}

// One that others may open is not waited on: a save takes a fresh one.
TEST_F(WindowsSaveTest, LockFileOthersCouldOpenIsReplaced) {
  std::string path = File("f.prg", kHeader + Data());
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  SECURITY_ATTRIBUTES everyone{sizeof(SECURITY_ATTRIBUTES), open, FALSE};
  HANDLE loose = CreateFileW(Wide(LockFile()).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &everyone, CREATE_NEW, 0, nullptr);
  LocalFree(open);
  ASSERT_NE(loose, INVALID_HANDLE_VALUE);
  fs::FileInfo looseInfo;
  ASSERT_TRUE(fs::Stat(reinterpret_cast<fs::FileHandle>(loose), looseInfo));
  if ((looseInfo.permissions & 077) == 0) {
    CloseHandle(loose);
    GTEST_SKIP() << "this file system does not keep an ACL that lets everyone in";
  }
  ASSERT_TRUE(fs::LockExclusive(reinterpret_cast<fs::FileHandle>(loose), 0));
  uint64_t before = FileIndex(LockFile());
  seam::SetLockWaitLimit(200);
  CServiceFile file(path);
  file.SetComment("new");
  EXPECT_TRUE(file.Save(path)) << praxload::SaveFailureText(file.LastSaveFailure());
  CloseHandle(loose);
  EXPECT_NE(FileIndex(LockFile()), before);
  fs::FileInfo now;
  ASSERT_TRUE(fs::StatPath(LockFile(), now));
  EXPECT_EQ(now.permissions & 077, 0u);
}

TEST_F(WindowsSaveTest, OverlappingProcessesSaveByteExact) {
  std::vector<PROCESS_INFORMATION> others;
  for (char tag : {'B', 'C', 'D'}) {
    std::string path = Path(std::string(1, tag) + ".prg");
    testfiles::WriteFile(path, kHeader + RepeatedData(tag));
    others.push_back(StartSaver(path, tag, 30));
    ASSERT_NE(others.back().hProcess, nullptr);
  }
  int ownFailures = SaveRepeatedly(Path("A.prg"), 'A', 30);
  int failedOthers = 0;
  for (PROCESS_INFORMATION& other : others) failedOthers += WaitFor(other) == 0 ? 0 : 1;
  EXPECT_EQ(ownFailures, 0);
  EXPECT_EQ(failedOthers, 0);
  EXPECT_FALSE(testfiles::FileExists(TempFile()));
}

// Whatever moment TerminateProcess hits, the target is the old file or a
// complete new one, and the next save removes what the killed one left.
// The target is not held open, so the new file goes in with one rename; a
// save in place under Wine or before Windows 10 goes through ReplaceFileW,
// which is not atomic against a kill.
TEST_F(WindowsSaveTest, KilledSavesLeaveOldOrCompleteNewFileAndNothingBeside) {
  const std::string source = File("s.prg", kHeader + Data(5000));
  const std::string target = Path("k.prg");
  testfiles::WriteFile(target, kHeader + Data(5000));
  std::mt19937 random(12345);
  int leftBeside = 0;
  const int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    PROCESS_INFORMATION saver = StartSelf(L"--save-over \"" + Wide(source) + L"\" \"" + Wide(target) + L"\"");
    ASSERT_NE(saver.hProcess, nullptr);
    Sleep(20 + random() % 150);
    TerminateProcess(saver.hProcess, 9);
    WaitFor(saver);
    std::string now = testfiles::ReadFile(target);
    std::string::size_type colon = now.find(':');
    std::string comment = now.substr(0, colon);
    bool known = comment == "c" || (comment.size() > 1 && comment[0] == 'K' &&
                                    comment.find_first_not_of("0123456789", 1) == std::string::npos);
    EXPECT_TRUE(known && colon != std::string::npos && now.substr(colon) == ":cmd:0-1:o:s:d:sp:" + Data(5000))
        << "round " << round << ": " << now.size() << " bytes, comment " << comment;
    if (testfiles::Entries(dir_.path()).size() > 3) ++leftBeside;
    CServiceFile file(source);
    ASSERT_TRUE(file.Save(target)) << praxload::SaveFailureText(file.LastSaveFailure());
    EXPECT_EQ(testfiles::Entries(dir_.path()), (std::set<std::string>{"k.prg", "s.prg", "tmp"})) << "round " << round;
  }
  printf("[ kills    ] %d saves terminated, %d left a new file beside the target, all removed\n", rounds, leftBeside);
}

TEST(WindowsTempFileTest, ComesFromTmpWithOneSeparator) {
  testfiles::ScopedTmpdir plain("C:\\some\\dir");
  EXPECT_EQ(CServiceFile::GetTempFilename(), "C:\\some\\dir\\~dsttmp.prg");
  testfiles::ScopedTmpdir slash("C:\\some\\dir\\");
  EXPECT_EQ(CServiceFile::GetTempFilename(), "C:\\some\\dir\\~dsttmp.prg");
}

// The library's names are UTF-8; one that is not valid UTF-8 is ANSI.
TEST_F(WindowsSaveTest, Utf8AndAnsiNamesReachTheSameFile) {
  const std::wstring wide = L"Gr\u00FC\u00DF.prg";
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F.prg";
  HANDLE made = CreateFileW(Wide(dir_.path() + "\\").append(wide).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                            nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  std::string bytes = kHeader + Data();
  DWORD written = 0;
  WriteFile(made, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(made);

  CServiceFile byUtf8(Path(utf8));
  EXPECT_TRUE(byUtf8.IsValid());
  byUtf8.SetComment("new");
  const std::string euro = "\xE2\x82\xAC-neu.prg";
  ASSERT_TRUE(byUtf8.Save(Path(euro)));
  EXPECT_EQ(byUtf8.Filename(), Path(euro));
  HANDLE saved = Open(dir_.path() + "\\" + euro, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(saved, INVALID_HANDLE_VALUE) << "not saved under the UTF-16 name";
  EXPECT_EQ(ReadHandle(saved), kNewHeader + Data());
  CloseHandle(saved);

  char ansi[64] = {};
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, ansi, sizeof ansi, nullptr, &lossy);
  if (n == 0 || lossy || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ansi, -1, nullptr, 0) != 0) {
    GTEST_SKIP() << "the ANSI code page " << GetACP() << " spells the name as UTF-8 or not at all";
  }
  CServiceFile byAnsi(Path(ansi));
  EXPECT_TRUE(byAnsi.IsValid());
  EXPECT_EQ(byAnsi.Comment(), "c");
}

// No 32-bit size anywhere: a data area past 4 GiB has its length.
TEST_F(WindowsSaveTest, SizesAndOffsetsPast4GiB) {
  const int64_t size = (int64_t{5} << 30) + 123;
  std::string path = Path("big.bin");
  HANDLE big = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  DWORD ignored = 0;
  // Sparse, so that it takes no disk space where the file system allows.
  DeviceIoControl(big, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = size;
  ASSERT_TRUE(SetFilePointerEx(big, end, nullptr, FILE_BEGIN) && SetEndOfFile(big));
  LARGE_INTEGER last{};
  last.QuadPart = size - 1;
  SetFilePointerEx(big, last, nullptr, FILE_BEGIN);
  WriteFile(big, "Z", 1, &ignored, nullptr);
  CloseHandle(big);

  CServiceFile image(path, true);
  EXPECT_TRUE(image.IsValid());
  EXPECT_EQ(image.DataAreaLength(), size);
  fs::FileHandle file = fs::OpenForReading(path);
  ASSERT_NE(file, fs::kInvalidFile);
  char tail[8] = {};
  EXPECT_EQ(fs::ReadAt(file, tail, sizeof tail, size - 1), 1);
  EXPECT_EQ(tail[0], 'Z');
  fs::FileInfo info;
  ASSERT_TRUE(fs::Stat(file, info));
  EXPECT_EQ(info.size, size);
  fs::Close(file);
}

}  // namespace
