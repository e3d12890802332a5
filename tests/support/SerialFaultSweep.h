// The driver of a sweep that fails each system call of the serial line in
// turn: the N-th call of each kind, once or from then on, through the call
// table. A run opens the port, makes three line settings, sends a packet
// and reads its answer, and closes. Each failure must stop the run with a
// text that names the port, the call and the system's reason (or be one
// the line rightly rides over). After every run nothing is left open, the
// port has the settings it had (unless the failed call is the one that
// puts them back), and no write that did not reach the other side whole
// counted as sent. Each call must be reached, and a failure of each call
// that matters noticed.
//
// A system's sweep derives from FaultSweep and gives what differs: the
// port and its far side, the table whose calls fail, what counts as left
// open, how the port's settings read, the system's text for an error.
#ifndef PRAXLOAD_TESTS_SERIALFAULTSWEEP_H
#define PRAXLOAD_TESTS_SERIALFAULTSWEEP_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "line/LineSetting.h"
#include "platform/SerialCalls.h"
#include "serial/SerialLine.h"

namespace serialsweep {

// The fault to inject: the nth call of kind (from 1) fails with error,
// and every later one too when sticky.
template <typename Call, typename Error>
struct Fault {
  Call kind{};
  int nth = 0;
  Error error{};
  bool sticky = false;
  int seen = 0;
  bool fired = false;

  // Counts a call; true where this one is to fail (the caller then fails
  // it with error as the system would).
  bool Fires(Call call) {
    if (call != kind) return false;
    ++seen;
    if (seen < nth || (!sticky && seen > nth)) return false;
    fired = true;
    return true;
  }
};

template <typename Call, typename Error>
struct Kind {
  const char* name;
  Call call;
  Error error;
  // What a failure's text holds; null where the line goes on without the
  // call.
  const char* named;
  // The call puts the port's settings back in Close, which can only try.
  bool putsBack = false;
};

template <typename Call, typename Error>
struct Sweep {
  Kind<Call, Error> kind;
  bool sticky;
};

template <typename Call, typename Error>
void PrintTo(const Sweep<Call, Error>& sweep, std::ostream* out) {
  *out << sweep.kind.name << (sweep.sticky ? " from then on" : " once");
}

// Each kind failed once and from then on.
template <typename Call, typename Error, size_t N>
std::vector<Sweep<Call, Error>> Sweeps(const Kind<Call, Error> (&kinds)[N]) {
  std::vector<Sweep<Call, Error>> sweeps;
  for (const Kind<Call, Error>& kind : kinds) {
    sweeps.push_back({kind, false});
    sweeps.push_back({kind, true});
  }
  return sweeps;
}

template <typename Call, typename Error>
class FaultSweep : public ::testing::TestWithParam<Sweep<Call, Error>> {
 public:
  using SweepFault = Fault<Call, Error>;

  // The case's name: the kind, then Once or FromThenOn.
  static std::string Name(const ::testing::TestParamInfo<Sweep<Call, Error>>& info) {
    return std::string(info.param.kind.name) + (info.param.sticky ? "FromThenOn" : "Once");
  }

 protected:
  void TearDown() override { praxload::platform::RestoreSerialCalls(); }

  // The port's name, as the line opens it and its texts give it.
  virtual std::string Port() const = 0;
  // The line settings a run makes after the open.
  virtual std::vector<praxline::LineSetting> LineSettings() const = 0;
  // The table whose calls fail as the fault in force says.
  virtual praxload::platform::SerialCalls FaultyCalls() const = 0;
  // Makes the port as a run should find it.
  virtual void FreshPort() {}
  // Forgets what the far side took so far.
  virtual void ForgetOutput() = 0;
  // What the far side took since, waiting up to a generous bound for count
  // bytes.
  virtual std::string Output(size_t count) = 0;
  // The far side sends bytes; false where it could not.
  virtual bool Answer(const std::string& bytes) = 0;
  // The port's settings as the system holds them, in words.
  virtual std::string PortSettings() const = 0;
  // How many of the descriptors or handles the run was given it still holds.
  virtual long LeftOpen() const = 0;
  // The system's text for error, as a failure's text holds it; empty where
  // it gives none.
  virtual std::string Reason(Error error) const = 0;

  // Sweeps every point of the parameter's kind, with fault the one the
  // faulty table's calls count and fail.
  void SweepEveryPoint(SweepFault& fault) {
    const Sweep<Call, Error> sweep = this->GetParam();
    int failures = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth));
      FreshPort();
      const std::string found = PortSettings();
      fault = SweepFault{sweep.kind.call, nth, sweep.kind.error, sweep.sticky};
      praxload::platform::Serial() = FaultyCalls();
      bool wroteWhole = true;
      const std::string failure = Run(&wroteWhole);
      praxload::platform::RestoreSerialCalls();
      EXPECT_TRUE(wroteWhole) << "a write counted as sent that the far side did not get whole";
      EXPECT_EQ(LeftOpen(), 0) << "left open: " << failure;
      if (!sweep.kind.putsBack) {
        EXPECT_EQ(PortSettings(), found) << "the port's settings not put back after "
                                         << (failure.empty() ? "a whole run" : failure);
      }
      if (!failure.empty()) {
        ++failures;
        EXPECT_TRUE(fault.fired) << "failed without a fault: " << failure;
        ASSERT_NE(sweep.kind.named, nullptr) << "a failure of a call the line rides over: " << failure;
        EXPECT_NE(failure.find(Port()), std::string::npos) << failure;
        EXPECT_NE(failure.find(sweep.kind.named), std::string::npos) << failure;
        const std::string reason = Reason(sweep.kind.error);
        if (!reason.empty()) {
          EXPECT_NE(failure.find(reason), std::string::npos) << failure;
        }
      }
      if (!fault.fired || nth > 200) break;
    }
    EXPECT_GT(fault.seen, 0) << "the run never made this call";
    if (sweep.kind.named != nullptr) {
      EXPECT_GT(failures, 0) << "no fault of this call was noticed";
    }
  }

 private:
  // One run; the first step that fails ends it and gives its text, empty
  // when none failed.
  std::string Run(bool* wroteWhole) {
    *wroteWhole = true;
    praxserial::SerialLine line;
    std::string error;
    if (!line.Open(Port(), &error)) return error.empty() ? "(no text)" : error;
    for (const praxline::LineSetting& setting : LineSettings()) {
      if (!line.Configure(setting, &error)) return error.empty() ? "(no text)" : error;
    }
    const std::string packet("\x02packet\x00\xff\x03", 11);
    ForgetOutput();
    const bool sent = line.Write(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    if (!sent) return line.Failed() ? line.FailureText() : "(a write failed without a text)";
    *wroteWhole = Output(packet.size()) == packet;
    const std::string answer = "OK\r";
    if (!Answer(answer)) return "(the far side could not answer)";
    uint8_t buffer[16];
    const size_t count = line.Read(buffer, sizeof buffer, '\r', std::chrono::seconds(2));
    if (std::string(reinterpret_cast<char*>(buffer), count) != answer) {
      return line.Failed() ? line.FailureText() : "(the answer was lost without a text)";
    }
    line.Close();
    return std::string();
  }
};

}  // namespace serialsweep

#endif
