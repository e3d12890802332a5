// `praxload ports` over a made-up sysfs and /dev (FakeSysfs.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FakeSysfs.h"
#include "TestFiles.h"
#include "ToolProcess.h"

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;
using tooltest::Output;
using tooltest::RunTool;

// Runs the real tool as a child process against a device tree built afresh for each test, and
// checks its exit code, stdout and stderr. The fixture keeps the tree's two roots, which reach the
// tool as --sys-root and --dev-root, so the machine's own ports play no part. Tests change the
// tree between runs to stage one adapter, two or none. Where a port must answer, its device node
// is replaced by a link to a simulator's pseudo-terminal.
class PortsTest : public ::testing::Test {
 protected:
  Output Ports(std::vector<std::string> args) {
    std::vector<std::string> all = {"ports", "--sys-root", sys_.string(), "--dev-root", dev_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }

  TempDir dir_;
  // Members are initialised in the order declared: the tree needs dir_ to exist, and sys_ and dev_
  // copy their paths from the finished tree.
  testfiles::FakeSysfs sysfs_{fs::path(dir_.path())};
  fs::path sys_ = sysfs_.sys;
  fs::path dev_ = sysfs_.dev;
};

TEST_F(PortsTest, ListsEachPortWithItsDriverUsbIdentityAndStableNames) {
  Output result = Ports({});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string dev = dev_.string();
  // Compared whole, so a slot without a UART, such as ttyS1, would fail the test if it were listed
  // without --all.
  EXPECT_EQ(result.out, dev + "/ttyUSB0  driver ftdi_sio  USB 0403:6001 FTDI FT232R USB UART  serial A50285BI\n"
                        "  " + dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
                        "  " + dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n");
}

TEST_F(PortsTest, AllAddsPortSlotsWithoutAUartAndJsonSaysTheSame) {
  Output result = Ports({"--all", "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string dev = dev_.string();
  EXPECT_NE(result.out.find("{\"port\":\"" + dev + "/ttyS1\",\"driver\":\"serial8250\",\"uart\":false,"
                            "\"stable_names\":[]}"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"usb_vendor\":\"0403\",\"usb_product\":\"6001\",\"manufacturer\":\"FTDI\""),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("tty0"), std::string::npos) << result.out;
}

TEST_F(PortsTest, NoPortIsSaidOnStderr) {
  // The class directory itself goes, not just its entries, and an empty result still exits 0.
  fs::remove_all(sys_ / "class/tty");
  Output result = Ports({});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no serial port found"), std::string::npos) << result.err;
}

// A download or a probe that names no port takes the one USB adapter
// there is and says so; with none or several it says what there is
// (exit 2), instead of printing the whole help.
TEST_F(PortsTest, DownloadWithNoPortUsesTheOneUsbPortPresent) {
  const std::string file = (dir_ / "fw.prg");
  testfiles::WriteFile(file, "x:[DL(4)]:0-1:::::" + testfiles::DataArea({5}));
  tooltest::Child server({"simulate", "--time-scale", "20"});
  const std::string pty = server.FirstLine();
  // create_symlink throws if the name exists, so the made-up node is removed first. The tool then
  // opens the simulator through the adapter's name, and its messages show that name, not the
  // pseudo-terminal's.
  fs::remove(dev_ / "ttyUSB0");
  fs::create_symlink(pty, dev_ / "ttyUSB0");
  auto download = [&] {
    return RunTool({"download", file, "--time-scale", "20", "--sys-root", sys_.string(), "--dev-root", dev_.string()});
  };
  Output one = download();
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_NE(one.err.find("no port given: using " + (dev_ / "ttyUSB0").string() + ", the one USB serial port present"),
            std::string::npos)
      << one.err;
  Output probe = RunTool({"probe", "--time-scale", "20", "--sys-root", sys_.string(), "--dev-root", dev_.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  // Matched exactly, so a probe that succeeds may say nothing else on stderr.
  EXPECT_EQ(probe.err, "praxload probe: no port given: using " + (dev_ / "ttyUSB0").string() +
                           ", the one USB serial port present\n");
  EXPECT_EQ(probe.out, (dev_ / "ttyUSB0").string() + ": new bootloader, line 9600,8,N,1\n");

  // A second adapter: both are listed, nothing is opened.
  sysfs_.AddSecondAdapter();
  Output several = download();
  EXPECT_EQ(several.exitCode, 2);
  EXPECT_NE(several.err.find("no port given, and 2 USB serial ports are present; give one with -p:\n  " +
                             dev_.string() + "/ttyUSB0  driver ftdi_sio  USB 0403:6001"),
            std::string::npos)
      << several.err;
  EXPECT_NE(several.err.find("\n  " + dev_.string() + "/ttyUSB1  USB 067b:2303"), std::string::npos) << several.err;
  EXPECT_EQ(several.out, "");

  // The links in /dev stay, yet no port may be found: presence is decided by sysfs, not by the
  // device nodes.
  fs::remove_all(sys_ / "class/tty");
  Output none = download();
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.err, "praxload download: no port given, and no USB serial port is present: give -p PORT (praxload "
                      "ports lists the ports), set PRAXLOAD_PORT, or give --simulate\n");
  Output noProbe = RunTool({"probe", "--sys-root", sys_.string(), "--dev-root", dev_.string()});
  EXPECT_EQ(noProbe.exitCode, 2);
  // Unlike download's message, this one does not offer --simulate.
  EXPECT_EQ(noProbe.err, "praxload probe: no port given, and no USB serial port is present: give -p PORT (praxload "
                         "ports lists the ports), or set PRAXLOAD_PORT\n");
  server.Finish(true);
}

// Completion offers the ports `praxload ports` lists, stable names too.
TEST_F(PortsTest, CompletionOffersThePortsTheToolLists) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  // A praxload that reads the made-up sysfs.
  const std::string tool = dir_ / "praxload";
  // The roots come after "$@", so the subcommand passed by the completion stays the first
  // argument.
  testfiles::WriteFile(tool, "#!/bin/sh\nexec " PRAXLOAD_TOOL " \"$@\" --sys-root " + sys_.string() +
                                 " --dev-root " + dev_.string() + "\n");
  fs::permissions(tool, fs::perms::owner_all);
  // The single quotes keep the outer shell from expanding ${COMPREPLY[*]}. COMP_CWORD=4 points at
  // the empty word after -p, counting the tool as 0. The spaces echoed around the list let its
  // first and last entries match " name " too.
  const std::string command = "bash -c 'source " PRAXLOAD_COMPLETION "; COMP_WORDS=(" + tool +
                              " download fw.prg -p \"\"); COMP_CWORD=4; _praxload; echo \" ${COMPREPLY[*]} \"'";
  std::string offered;
  // If popen fails, offered stays empty and the checks below fail.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) offered.append(buffer, got);
    pclose(pipe);
  }
  for (const std::string name : {"/ttyUSB0", "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}) {
    // The space on either side demands a whole entry, so a longer path that merely contains the
    // name does not count.
    EXPECT_NE(offered.find(" " + dev_.string() + name + " "), std::string::npos) << name << ":" << offered;
  }
  EXPECT_EQ(offered.find("ttyS1"), std::string::npos) << offered;  // no UART: not listed
}

}  // namespace
