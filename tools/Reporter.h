// What a download shows: a progress bar per device on a terminal, one plain
// line per phase otherwise, or one JSON object per event for scripts. All
// output of the download goes through here, from any device's thread.
#ifndef PRAXLOAD_TOOLS_REPORTER_H
#define PRAXLOAD_TOOLS_REPORTER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace praxtool {

enum class OutputStyle { kTerminal, kPlain, kJson };

struct DeviceResult {
  bool ok = false;
  int exitCode = 0;
  std::string message;  // what went wrong, one line
  std::string advice;   // what to check
  double seconds = 0;
  double transferSeconds = 0;  // from the transfer's start to the last answer
  uint64_t bytesSent = 0;      // in the transfer, resends included
  uint64_t bytesReceived = 0;  // answers in the transfer
  uint64_t dataSize = 0;
  uint32_t baud = 0;           // the line rate of the transfer
};

class Reporter {
 public:
  // One row per device, named by its port.
  Reporter(OutputStyle style, std::vector<std::string> names);

  void Phase(size_t row, const std::string& phase);
  void Probe(size_t row, bool heard, bool oldBootloader, const std::string& line);
  void Progress(size_t row, uint64_t bytes, uint64_t total, double percent, double transferSeconds);
  void Result(size_t row, const DeviceResult& result);
  // A remark that is no result (stderr, or a JSON "note" event).
  void Note(size_t row, const std::string& text);
  // A trace line (stderr).
  void Trace(const std::string& line);
  const std::string& Name(size_t row) const { return rows_[row].name; }
  // After the last result: the advice for each failure, on stderr.
  void Finish();

 private:
  struct Row {
    std::string name;
    std::string phase = "waiting";
    uint64_t bytes = 0;
    uint64_t total = 0;
    double percent = 0;
    double seconds = 0;
    bool done = false;
    std::string result;
    std::string advice;
  };
  std::string RowText(const Row& row) const;
  void Draw(bool force);
  void Emit(const std::string& json);

  OutputStyle style_;
  std::vector<Row> rows_;
  std::mutex mutex_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Formats like "12.3 KB", "1.05 MB".
std::string HumanBytes(double bytes);

}  // namespace praxtool

#endif
