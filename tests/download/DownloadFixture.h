// A downloader wired to a recording host, with service files written to a
// private folder.
#ifndef PRAXLOAD_TESTS_DOWNLOAD_DOWNLOADFIXTURE_H
#define PRAXLOAD_TESTS_DOWNLOAD_DOWNLOADFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "RecordingHost.h"
#include "TestFiles.h"

namespace testhost {

// Scripted as the host's answer, this text lets SwitchToDownloadMode succeed.
inline const char kAnswer[] = "NOW IN DOWNLOAD MODE";
inline const char kAck[] = "\x06";

class DownloadFixture : public ::testing::Test {
 protected:
  DownloadFixture() : dl(host.MakeDownloader()) { host.Watch(&dl); }

  std::string WriteServiceFile(const std::string& command, const std::string& data,
                               const std::string& name = "fw.prg") {
    std::string path = dir / name;
    // Seven header fields, each ended by a colon, then the data. command goes in unescaped, so a
    // colon in it would start a new field.
    testfiles::WriteFile(path, "note:" + command + ":0-1FFFF:123:V1:T:S:" + data);
    return path;
  }
  bool Open(const std::string& command, const std::string& data = std::string()) {
    return dl.OpenDownloadFile(WriteServiceFile(command, data).c_str(), false);
  }

  // The order matters: dl is built from host, so host comes first, and destruction runs in
  // reverse, dl before host and the folder.
  testfiles::TempDir dir;
  RecordingHost host;
  TestDownload dl;
};

}  // namespace testhost

#endif
