// The console's control events stop as the POSIX signals do on Linux, with
// their exit codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "serial/StopSignals.h"
#include "tools/Stop.h"

namespace {

struct EventCase {
  DWORD event;
  int exitCode;
  const char* name;
};

class ConsoleStopTest : public ::testing::TestWithParam<EventCase> {
 protected:
  void SetUp() override {
    praxtool::ClearStop();
    praxtool::InstallStopHandlers();
  }
  void TearDown() override { praxtool::ClearStop(); }
};

TEST_P(ConsoleStopTest, FirstEventStopsWithItsSignalsExitCode) {
  EXPECT_TRUE(praxserial::OnConsoleControl(GetParam().event));
  EXPECT_TRUE(praxtool::StopRequested());
  EXPECT_EQ(praxtool::StopExitCode(), GetParam().exitCode);
  EXPECT_EQ(praxtool::StopName(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleStopTest,
                         ::testing::Values(EventCase{CTRL_C_EVENT, 130, "Ctrl-C"},
                                           EventCase{CTRL_BREAK_EVENT, 149, "Ctrl-Break"},
                                           EventCase{CTRL_CLOSE_EVENT, 129, "the console closing"}),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Through the console itself, where there is one to send Ctrl-C to.
TEST(ConsoleCtrlCTest, ReachesTheHandler) {
  if (GetConsoleWindow() == nullptr && !AllocConsole()) GTEST_SKIP() << "no console (Wine without a display)";
  praxtool::ClearStop();
  praxtool::InstallStopHandlers();
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) GTEST_SKIP() << "this console takes no Ctrl-C event";
  // The handler runs in a thread of its own.
  for (int i = 0; i < 200 && !praxtool::StopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(praxtool::StopExitCode(), 130);
  praxtool::ClearStop();
}

}  // namespace
