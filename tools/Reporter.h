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

enum class Verbosity { kQuiet, kNormal, kVerbose };

struct DeviceResult {
  bool ok = false;
  bool stopped = false;  // by a signal
  int exitCode = 0;
  std::string message;  // what went wrong, one line
  std::string advice;   // what to check
  double seconds = 0;
  double transferSeconds = 0;  // from the transfer's start to the last answer
  uint64_t bytesSent = 0;      // in the transfer, resends included
  uint64_t bytesReceived = 0;  // answers in the transfer
  uint64_t bytesAcknowledged = 0;
  uint64_t resends = 0;        // packets sent again after a NAK
  uint64_t dataSize = 0;
  uint64_t flashSize = 0;      // the data area through its final segment
  uint32_t baud = 0;           // the line rate of the transfer
  // Once the handshake has passed: the line setting the erase and the
  // transfer ran at ("9600,7,E,1"), why that one, and whether it is the
  // download rate asked for.
  std::string line;
  std::string lineReason;
  bool atDownloadRate = true;
};

class Reporter {
 public:
  // One row per device, named by its port.
  Reporter(OutputStyle style, std::vector<std::string> names, Verbosity verbosity = Verbosity::kNormal);

  // The data area's checksums, shown with each finished download.
  void SetDigests(const std::string& crc32, const std::string& sha256);
  void Phase(size_t row, const std::string& phase);
  void Probe(size_t row, bool heard, bool oldBootloader, const std::string& line);
  // A phase that waits for the device (the erase): seconds so far of limit.
  void Waiting(size_t row, double seconds, uint32_t limit);
  // Bytes the device acknowledged so far, of total; the seconds since the
  // transfer and since the download started.
  void Progress(size_t row, uint64_t bytes, uint64_t total, uint64_t resends, double transferSeconds,
                double seconds);
  void Result(size_t row, const DeviceResult& result);
  // A remark that is no result (stderr, or a JSON "note" event).
  void Note(size_t row, const std::string& text);
  // A trace line (stderr).
  void Trace(const std::string& line);
  // The row's port name as text shows it (escaped).
  const std::string& Name(size_t row) const { return rows_[row].shown; }
  // After the last result: each device's deferred notes and the advice for
  // each failure (stderr), then the checksums and, with several devices, a
  // summary table.
  void Finish();

 private:
  struct Row {
    std::string name;   // as given: JSON escapes it itself
    std::string shown;  // escaped, for text
    std::string phase = "waiting";
    double phaseStart = 0;
    double waited = 0;
    uint32_t waitLimit = 0;
    uint64_t bytes = 0;
    uint64_t total = 0;
    uint64_t resends = 0;
    double seconds = 0;
    bool done = false;
    std::string result;
    std::string advice;
    DeviceResult outcome;
  };
  std::string RowText(const Row& row) const;
  void Draw(bool force);
  void Emit(const std::string& json);
  void PrintLine(const Row& row, const std::string& text);
  std::string SummaryTable() const;

  OutputStyle style_;
  Verbosity verbosity_;
  std::vector<Row> rows_;
  size_t nameWidth_ = 0;  // of the longest shown name
  std::mutex mutex_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::string crc32_;
  std::string sha256_;
};

// Sizes in binary units: "512 B", "12.3 KiB", "1.05 MiB", "2.00 GiB".
std::string HumanBytes(double bytes);

}  // namespace praxtool

#endif
