// `praxload station` as a production line meets it: real processes, a
// tray of simulated boards on pseudo-terminals (`simulate --after-download
// run`, the next board plugged in by SIGUSR1), its record log and signals.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "ToolProcess.h"
#include "serial/SerialLine.h"
#include "sim/Device.h"

namespace {

using namespace std::chrono_literals;
using testfiles::DataArea;
using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WriteFile;
using tooltest::Child;
using tooltest::Output;
using tooltest::RunTool;

// Protocol time 20 times faster on both sides: "No Program" every 10 ms,
// the erase in 75 ms, the settle time of 3 s in 150 ms.
const char kScale[] = "20";
const std::string kHeader = "st:[DL(4)]:0-1FFFF:ORD-1:V2:Board:S:";

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// For each complete line of path, whether it is one valid JSON object.
std::vector<bool> JsonLines(const std::string& path) {
  const std::string command =
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1], \"rb\").read().split(b\"\\n\")[:-1]:\n"
      "  try: ok = isinstance(json.loads(line), dict)\n"
      "  except ValueError: ok = False\n"
      "  print(1 if ok else 0)' " + path;
  std::vector<bool> valid;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return valid;
  for (int c = fgetc(out); c != EOF; c = fgetc(out)) {
    if (c == '0' || c == '1') valid.push_back(c == '1');
  }
  pclose(out);
  return valid;
}

std::string Fnv1a64(const std::string& bytes) {
  praxsim::Checksum sum(praxsim::ChecksumKind::kFnv1a64);
  sum.Update(bytes);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, sum.Value());
  return text;
}

// A simulated board on a pseudo-terminal.
struct Board {
  explicit Board(std::vector<std::string> args) {
    std::vector<std::string> all = {"simulate", "--time-scale", kScale};
    all.insert(all.end(), args.begin(), args.end());
    server = std::make_unique<Child>(all);
    path = server->FirstLine();
  }
  std::unique_ptr<Child> server;
  std::string path;
};

class StationTest : public ::testing::Test {
 protected:
  std::string File(const std::string& data) {
    const std::string file = dir_ / "fw.prg";
    WriteFile(file, kHeader + data);
    return file;
  }
  std::unique_ptr<Child> Station(std::vector<std::string> args) {
    std::vector<std::string> all = {"station", "--json", "--time-scale", kScale};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>(all);
  }
  // Reads the child's output for a while.
  static void Pump(Child& child, std::chrono::milliseconds duration) { child.WaitForOut("\x01", duration); }
  // Waits until what holds for the child's output so far.
  template <typename What>
  static bool WaitUntil(Child& child, What what, std::chrono::seconds timeout = 30s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
      if (what(child.SoFar().out)) return true;
      Pump(child, 20ms);
    }
    return what(child.SoFar().out);
  }
  static std::string Event(const std::string& port, const char* state) {
    return "{\"event\":\"station\",\"port\":\"" + port + "\",\"state\":\"" + state + "\"";
  }
  static std::string Record(const std::string& port) {
    return "{\"event\":\"record\",\"port\":\"" + port + "\"";
  }

  TempDir dir_;
};

// Two ports, a tray of boards on each: every board that left is followed
// by the next (SIGUSR1) until the batch of six is done. Every board holds
// the checked bytes, though the file on disk changes after the first.
TEST_F(StationTest, ServesTwoPortsUntilTheBatchIsDoneWithTheBytesCheckedAtTheStart) {
  const std::string data = DataArea({3000, 1024, 1});
  const std::string file = File(data);
  Board a({"--after-download", "run"});
  Board b({"--after-download", "run"});
  ASSERT_FALSE(a.path.empty());
  ASSERT_FALSE(b.path.empty());
  const std::string log = dir_ / "records.jsonl";
  auto station = Station({file, "-p", a.path, "-p", b.path, "--count", "6", "--log", log});
  std::map<std::string, size_t> swapped;
  bool changed = false;
  const auto done = [&](const std::string& out) {
    if (!changed && Count(out, "{\"event\":\"record\"") > 0) {
      // The shift's file is fixed: what happens on disk changes nothing.
      WriteFile(file, kHeader + DataArea({5}));
      changed = true;
    }
    for (Board* board : {&a, &b}) {
      // A board that left is taken off; the next one is put on.
      if (Count(out, Event(board->path, "left")) > swapped[board->path]) {
        board->server->Signal(SIGUSR1);
        ++swapped[board->path];
      }
    }
    return Count(out, "\"event\":\"summary\"") > 0;
  };
  ASSERT_TRUE(WaitUntil(*station, done, 60s)) << station->SoFar().out << station->SoFar().err;
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("\"event\":\"summary\",\"ok\":6,"), std::string::npos) << result.out;

  std::vector<std::string> records = Lines(ReadFile(log));
  EXPECT_EQ(JsonLines(log), std::vector<bool>(records.size(), true));
  // A loaded machine can make the simulator's answer to the download
  // command miss the host's reads (the host's pauses shrink at
  // --time-scale 20, the answer's 60 real ms do not): that board is
  // recorded as failed, nothing erased, and the next one comes.
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const std::string& record) {
                                 return record.find("\"result\":2,\"result_text\":\"no download command answered\"") !=
                                        std::string::npos;
                               }),
                records.end());
  ASSERT_EQ(records.size(), 6u);
  for (const std::string& record : records) {
    for (const std::string& key :
         {std::string("\"result\":0,\"result_text\":\"ok\""), std::string("\"file\":\"") + file + "\"",
          std::string("\"bootloader\":\"new\",\"baud\":57600"),
          "\"bytes_acknowledged\":" + std::to_string(data.size()) + ",\"bytes_total\":" + std::to_string(data.size()),
          std::string("\"OrderNumber\":\"ORD-1\",\"SWRevision\":\"V2\",\"DeviceType\":\"Board\""),
          std::string("\"time\":\"20"), std::string("\"sha256\":\""), std::string("\"seconds\":")}) {
      EXPECT_NE(record.find(key), std::string::npos) << key << "\n" << record;
    }
  }
  // Each board took the very bytes of the data area.
  size_t complete = 0;
  for (Board* board : {&a, &b}) {
    const Output served = board->server->Finish(true);
    complete += Count(served.out, " complete: ");
    EXPECT_EQ(Count(served.out, " complete: "), Count(served.out, std::to_string(data.size()) + " bytes, ") ) << served.out;
    EXPECT_EQ(Count(served.out, " complete: "), Count(served.out, "fnv1a64 " + Fnv1a64(data))) << served.out;
  }
  EXPECT_EQ(complete, 6u);
}

// A board that stays in its bootloader after a complete download is not
// flashed again: the station says so until it is taken off.
TEST_F(StationTest, ABoardStillInItsBootloaderIsFlashedOnce) {
  Board board({});
  auto station = Station({File(DataArea({2000})), "-p", board.path});
  ASSERT_TRUE(station->WaitForOut("still in its bootloader after a complete download: take it off", 30s))
      << station->SoFar().out;
  // Six settle times and more, while it announces itself every 10 ms.
  Pump(*station, 1s);
  const Output result = station->Finish(true);
  EXPECT_EQ(result.exitCode, 143);
  EXPECT_EQ(Count(result.out, "{\"event\":\"record\""), 1u) << result.out;
  EXPECT_EQ(Count(board.server->Finish(true).out, " complete: "), 1u);
}

// Ctrl-C mid-transfer cancels the download, records it so and ends with
// the summary.
TEST_F(StationTest, CtrlCMidTransferLeavesACancelledRecord) {
  Board board({"--line-rate"});
  const std::string log = dir_ / "records.jsonl";
  auto station = Station({File(DataArea({60000, 60000})), "-p", board.path, "--log", log, "-b", "9600"});
  ASSERT_TRUE(station->WaitForOut("\"phase\":\"transfer\"", 30s)) << station->SoFar().out;
  station->Signal(SIGINT);
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_NE(result.out.find("\"event\":\"summary\",\"ok\":0,\"failed\":1,\"failures\":{\"stopped\":1}"),
            std::string::npos)
      << result.out;
  const std::vector<std::string> records = Lines(ReadFile(log));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"result\":9,\"result_text\":\"cancelled\",\"ok\":false"), std::string::npos)
      << records[0];
  EXPECT_NE(records[0].find("\"cancelled\":true"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("stopped by Ctrl-C (SIGINT) during the transfer"), std::string::npos) << records[0];
}

// A station killed with SIGKILL leaves only whole records; one started
// again on the same log ends a torn last line first and appends after it.
TEST_F(StationTest, TheLogSurvivesAKillAndARestartAppends) {
  Board board({"--after-download", "run"});
  const std::string file = File(DataArea({1500}));
  const std::string log = dir_ / "records.jsonl";
  {
    auto station = Station({file, "-p", board.path, "--log", log});
    ASSERT_TRUE(WaitUntil(*station, [&](const std::string& out) { return Count(out, Record(board.path)) == 1; }));
    station->Signal(SIGKILL);
    EXPECT_EQ(station->Finish(false).exitCode, 128 + SIGKILL);
  }
  EXPECT_EQ(JsonLines(log), std::vector<bool>{true});
  // As a write cut short would leave it.
  const std::string torn = "{\"time\":\"2027-01-0";
  {
    FILE* out = fopen(log.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    fputs(torn.c_str(), out);
    fclose(out);
  }
  board.server->Signal(SIGUSR1);
  auto station = Station({file, "-p", board.path, "--log", log, "--count", "1"});
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::vector<std::string> lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(log);
  EXPECT_EQ(lines[1], torn);
  EXPECT_EQ(JsonLines(log), (std::vector<bool>{true, false, true}));
  EXPECT_NE(lines[2].find("\"ok\":true"), std::string::npos) << lines[2];
}

// Two stations on one machine share one log: every record lands whole,
// on a line of its own, none overwrites another.
TEST_F(StationTest, TwoStationsShareOneLog) {
  const std::string file = File(DataArea({1500}));
  const std::string log = dir_ / "shared.jsonl";
  Board a({"--after-download", "run"});
  Board b({"--after-download", "run"});
  auto first = Station({file, "-p", a.path, "--count", "5", "--log", log});
  auto second = Station({file, "-p", b.path, "--count", "5", "--log", log});
  std::map<Child*, size_t> swapped;
  const auto serve = [&](Child& station, Board& board) {
    if (Count(station.SoFar().out, Event(board.path, "left")) > swapped[&station]) {
      board.server->Signal(SIGUSR1);
      ++swapped[&station];
    }
    return Count(station.SoFar().out, "\"event\":\"summary\"") > 0;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    Pump(*first, 10ms);
    Pump(*second, 10ms);
    // Both looked at every time: each may have a board to swap.
    const bool firstDone = serve(*first, a);
    const bool secondDone = serve(*second, b);
    if (firstDone && secondDone) break;
  }
  EXPECT_EQ(first->Finish(false).exitCode, 0);
  EXPECT_EQ(second->Finish(false).exitCode, 0);
  const std::vector<std::string> lines = Lines(ReadFile(log));
  EXPECT_EQ(JsonLines(log), std::vector<bool>(lines.size(), true));
  size_t ok = 0;
  for (const std::string& line : lines) ok += line.find("\"ok\":true") != std::string::npos;
  EXPECT_EQ(ok, 10u) << ReadFile(log);
}

// A port whose boards fail and a port that cannot be opened hold up no
// other: the good port completes its batch.
TEST_F(StationTest, AFailingPortDoesNotStopTheOther) {
  Board bad({"--fault", "garbage:2", "--quiet-ms", "200"});
  Board good({"--after-download", "run"});
  const std::string missing = dir_ / "no-such-port";
  const std::string log = dir_ / "records.jsonl";
  auto station = Station({File(DataArea({3000})), "-p", bad.path, "-p", missing, "-p", good.path, "--count", "2",
                          "--log", log});
  size_t swaps = 0;
  const auto done = [&](const std::string& out) {
    if (Count(out, Event(good.path, "left")) > swaps) {
      good.server->Signal(SIGUSR1);
      ++swaps;
    }
    return Count(out, "\"event\":\"summary\"") > 0;
  };
  ASSERT_TRUE(WaitUntil(*station, done, 60s)) << station->SoFar().out;
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find(Event(missing, "cannot-open")), std::string::npos) << result.out;
  const std::string records = ReadFile(log);
  size_t goodOk = 0;
  for (const std::string& record : Lines(records)) {
    goodOk += record.find("\"port\":\"" + good.path + "\",") != std::string::npos &&
              record.find("\"ok\":true") != std::string::npos;
  }
  EXPECT_EQ(goodOk, 2u) << records;
  EXPECT_GE(Count(records, "\"port\":\"" + bad.path + "\",\"file\""), 1u) << records;
  EXPECT_NE(records.find("\"result\":6,\"result_text\":\"" + std::string("answer neither ACK nor NAK")), std::string::npos)
      << records;
}

// --all-usb serves the USB serial ports that are there and those that
// come, and stops serving one that goes: here a made-up sysfs whose
// ports' /dev nodes lead to simulated boards.
TEST_F(StationTest, AllUsbServesThePortsThatComeAndStopsServingThoseThatGo) {
  namespace fs = std::filesystem;
  const fs::path sys = dir_ / "sys";
  const fs::path dev = dir_ / "dev";
  fs::create_directories(sys / "class/tty");
  fs::create_directories(dev);
  const auto plug = [&](const std::string& name, const std::string& pty) {
    const fs::path adapter = sys / "devices/usb1" / name;
    fs::create_directories(adapter / "tty" / name);
    WriteFile((adapter / "idVendor").string(), "0403\n");
    WriteFile((adapter / "idProduct").string(), "6001\n");
    fs::create_directory_symlink("../..", adapter / "tty" / name / "device");
    fs::create_directory_symlink("../../devices/usb1/" + name + "/tty/" + name, sys / "class/tty" / name);
    fs::create_symlink(pty, dev / name);
  };
  const auto unplug = [&](const std::string& name) {
    fs::remove(sys / "class/tty" / name);
    fs::remove(dev / name);
  };
  Board first({"--after-download", "run"});
  plug("ttyUSB0", first.path);
  auto station = Station({File(DataArea({2000})), "--all-usb", "--count", "2", "--sys-root", sys.string(),
                          "--dev-root", dev.string()});
  const std::string port0 = (dev / "ttyUSB0").string();
  const std::string port1 = (dev / "ttyUSB1").string();
  ASSERT_TRUE(station->WaitForOut(Record(port0), 30s)) << station->SoFar().out;
  // The adapter goes with its board.
  unplug("ttyUSB0");
  first.server->Finish(true);
  ASSERT_TRUE(station->WaitForOut(Event(port0, "gone"), 30s)) << station->SoFar().out;
  Board second({"--after-download", "run"});
  plug("ttyUSB1", second.path);
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(Count(result.out, Record(port0)), 1u) << result.out;
  EXPECT_EQ(Count(result.out, Record(port1)), 1u) << result.out;
  EXPECT_NE(result.out.find("\"event\":\"summary\",\"ok\":2,"), std::string::npos) << result.out;
}

// A port another program holds is said busy and tried again, a few
// times a second, until it is let go; then its board is served.
TEST_F(StationTest, ABusyPortIsTriedAgainUntilItIsFree) {
  Board board({"--after-download", "run"});
  praxserial::SerialLine other;
  std::string error;
  ASSERT_TRUE(other.Open(board.path, &error)) << error;
  auto station = Station({File(DataArea({500})), "-p", board.path, "--count", "1"});
  ASSERT_TRUE(station->WaitForOut(Event(board.path, "busy"), 30s)) << station->SoFar().out;
  Pump(*station, 1s);
  other.Close();
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Said once, not at every try.
  EXPECT_EQ(Count(result.out, Event(board.path, "busy")), 1u) << result.out;
  EXPECT_EQ(Count(result.out, Record(board.path)), 1u) << result.out;
}

// What `check` refuses is refused before any port is opened.
TEST_F(StationTest, AFileThatWouldNotFlashIsRefusedAndNothingIsSent) {
  struct Case {
    std::string content;
    int exitCode;
    const char* says;
  };
  Board board({"--trace"});
  for (const Case& c : {Case{"::0-1:1:2:3:4:" + DataArea({}), 3, "is not a valid service file"},
                        Case{kHeader + testfiles::Segment(100), 13, "would not flash"}}) {
    const std::string file = dir_ / "bad.prg";
    WriteFile(file, c.content);
    const Output result = RunTool({"station", file, "-p", board.path});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was sent"), std::string::npos) << result.err;
  }
  EXPECT_EQ(board.server->Finish(true).err.find("a host opened the line"), std::string::npos);
}

// A log that is a link, a FIFO, not a file or another user's is refused
// as edit refuses such an output: nothing is sent.
TEST_F(StationTest, ALogThatIsNoPlainFileOfThisUserIsRefused) {
  const std::string file = File(DataArea({10}));
  const std::string target = dir_ / "target.jsonl";
  WriteFile(target, "");
  const std::string link = dir_ / "link.jsonl";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ / "fifo.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string foreign = dir_ / "foreign.jsonl";
  WriteFile(foreign, "");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    const char* says;
  };
  std::vector<Case> cases = {{link, "is a symbolic link: not followed"},
                             {fifo, "is a FIFO (named pipe), not a regular file"},
                             {dir_.path(), "is a directory, not a regular file"}};
  // Only root can give a file away.
  if (root) cases.push_back({foreign, "belongs to another user (uid 65534)"});
  for (const Case& c : cases) {
    const Output result = RunTool({"station", file, "-p", dir_ / "no-port", "--log", c.path});
    EXPECT_EQ(result.exitCode, 14) << c.path;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was sent"), std::string::npos) << result.err;
  }
  EXPECT_EQ(ReadFile(target), "");
}

// A log that cannot take the record (a full disk: here the file size
// limit) stops the station before its next device, with the record said
// on stderr.
TEST_F(StationTest, ALogThatCannotBeWrittenStopsTheStation) {
  Board board({"--after-download", "run"});
  const std::string log = dir_ / "records.jsonl";
  const std::string filled(100000, 'x');
  WriteFile(log, filled + "\n");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = filled.size() + 101;
  // Taken by the child when it is made; this process writes nothing meanwhile.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto station = Station({File(DataArea({2000})), "-p", board.path, "--log", log});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  const Output result = station->Finish(false);
  EXPECT_EQ(result.exitCode, 14) << result.out << result.err;
  EXPECT_NE(result.err.find("cannot append to the log"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("disk full"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("the record not written: {\"time\""), std::string::npos) << result.err;
  EXPECT_EQ(Count(result.out, "{\"event\":\"record\""), 1u);
  EXPECT_EQ(ReadFile(log).substr(0, filled.size() + 1), filled + "\n");
}

}  // namespace
