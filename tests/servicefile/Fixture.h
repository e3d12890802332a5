// A private folder per test, with $TMPDIR pointed at a folder inside it.
#ifndef PRAXLOAD_TESTS_SERVICEFILE_FIXTURE_H
#define PRAXLOAD_TESTS_SERVICEFILE_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestFiles.h"
#include "praxload/ServiceFile.h"

// The header that most save tests start from, and that header after
// SetComment("new").
inline const std::string kHeader = "c:cmd:0-1:o:s:d:sp:";
inline const std::string kNewHeader = "new:cmd:0-1:o:s:d:sp:";

// The six escaped fields, each as its setter and getter.
using FieldSetter = void (CServiceFile::*)(const std::string&);
using FieldGetter = std::string (CServiceFile::*)() const;
struct FieldAccess {
  FieldSetter set;
  FieldGetter get;
};
inline const FieldAccess kEscapedFields[] = {
    {&CServiceFile::SetComment, &CServiceFile::Comment},         {&CServiceFile::SetCommand, &CServiceFile::Command},
    {&CServiceFile::SetOrderNumber, &CServiceFile::OrderNumber}, {&CServiceFile::SetSWRevision, &CServiceFile::SWRevision},
    {&CServiceFile::SetDeviceType, &CServiceFile::DeviceType},   {&CServiceFile::SetSpecials, &CServiceFile::Specials},
};

class ServiceFileTest : public ::testing::Test {
 protected:
  ServiceFileTest() : tmpdirPath_(MakeTmp(dir_)), tmpdir_(tmpdirPath_) {}

  // Writes bytes to a file of that name in the test's folder; its path.
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    testfiles::WriteFile(path, bytes);
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string TempFile() const { return tmpdirPath_ + "/~dsttmp.prg"; }

  // Header fields and data bytes, 100 of them, shared by many tests.
  static std::string Data(size_t n = 100) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return s;
  }

  testfiles::TempDir dir_;
  std::string tmpdirPath_;
  testfiles::ScopedTmpdir tmpdir_;

 private:
  static std::string MakeTmp(const testfiles::TempDir& dir) {
    std::string path = dir / "tmp";
    std::filesystem::create_directory(path);
    return path;
  }
};

// The data area that SaveRepeatedly's file of that tag holds.
inline std::string RepeatedData(char tag) {
  std::string data = testfiles::DataArea({static_cast<uint32_t>(200000 + tag), 700});
  for (char& c : data) c = static_cast<char>(c ^ tag);
  return data;
}

// Saves of different files through one temporary file, run side by side;
// each checks its own result right away. Unless it finds the file there,
// writes it first with the comment c.
inline int SaveRepeatedly(const std::string& path, char tag, int rounds, bool fileThere = false) {
  std::string data = RepeatedData(tag);
  if (!fileThere) testfiles::WriteFile(path, kHeader + data);
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    CServiceFile file(path);
    std::string comment = std::string(1, tag) + std::to_string(i);
    file.SetComment(comment);
    if (!file.Save(path)) ++failures;
    else if (testfiles::ReadFile(path) != comment + ":cmd:0-1:o:s:d:sp:" + data) ++failures;
  }
  return failures;
}

#endif
