#include "tools/Reporter.h"

#include <algorithm>
#include <cstdio>

#include "tools/Escape.h"
#include "tools/Json.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

// Limits unforced redraws to about 12 a second, however often progress is reported.
const auto kRedrawInterval = std::chrono::milliseconds(80);
const int kBarWidth = 24;

// b is passed even when the format uses one number; printf ignores surplus arguments. Text beyond
// 63 characters is cut.
std::string Format(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string Duration(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounds to the nearest second before splitting, so 59.6 gives 1:00 and not 0:60. Minutes run on
  // past the hour: 3600 gives 60:00.
  long total = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string Resends(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " packet" : " packets") + " sent again";
}

}  // namespace

// Steps of 1024, with more decimals for larger units: 1536 gives 1.5 KiB, 1048576 gives 1.00 MiB.
std::string HumanBytes(double bytes) {
  const double kKiB = 1024;
  if (bytes < kKiB) return Format("%.0f B", bytes);
  if (bytes < kKiB * kKiB) return Format("%.1f KiB", bytes / kKiB);
  if (bytes < kKiB * kKiB * kKiB) return Format("%.2f MiB", bytes / (kKiB * kKiB));
  return Format("%.2f GiB", bytes / (kKiB * kKiB * kKiB));
}

Reporter::Reporter(OutputStyle style, std::vector<std::string> names, Verbosity verbosity)
    : style_(style), verbosity_(verbosity) {
  for (std::string& name : names) {
    Row row;
    // Must come before the name is moved from below. Text output uses this escaped form; JSON
    // events use the raw name, because JsonString does its own escaping.
    row.shown = Escaped(name);
    nameWidth_ = std::max(nameWidth_, row.shown.size());
    row.name = std::move(name);
    rows_.push_back(std::move(row));
  }
}

// Call this before the first Result: a JSON result event carries the digests only if they are set
// by then.
void Reporter::SetDigests(const std::string& crc32, const std::string& sha256) {
  std::lock_guard<std::mutex> lock(mutex_);
  crc32_ = crc32;
  sha256_ = sha256;
}

std::string Reporter::RowText(const Row& row) const {
  // Names padded to the longest, so that every row's columns line up.
  std::string text = row.shown + std::string(nameWidth_ - std::min(nameWidth_, row.shown.size()), ' ') + "  ";
  if (row.done) return text + row.result;
  text += row.phase;
  // Waiting sets the limit and Phase clears it, so this form shows only during a phase that waits.
  if (row.waitLimit > 0) {
    return text + "  " + Duration(row.waited) + " of at most " + Duration(row.waitLimit) + " ...";
  }
  // The bar depends on the phase being named exactly "transfer". A total of 0 would divide by zero
  // below.
  if (row.phase != "transfer" || row.total == 0) return text + " ...";
  const double share = static_cast<double>(row.bytes) / static_cast<double>(row.total);
  // Rounds to the nearest cell: a share of 0.5 gives 12.5, cut to 12 of 24. The cap keeps the
  // count of dots from going negative, which as a size_t would be huge.
  int filled = static_cast<int>(share * kBarWidth + 0.5);
  if (filled > kBarWidth) filled = kBarWidth;
  text += "  [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '.') + "]";
  text += Format(" %5.1f%%  ", share * 100.0) + HumanBytes(static_cast<double>(row.bytes)) + " / " +
          HumanBytes(static_cast<double>(row.total));
  // Without both, the rate would be undefined or zero, and the time left divides by it. With 1000
  // of 3000 bytes after 2 s, the rate is 500 B/s and 4 s are left.
  if (row.seconds > 0 && row.bytes > 0) {
    double rate = static_cast<double>(row.bytes) / row.seconds;
    double left = row.total > row.bytes ? static_cast<double>(row.total - row.bytes) / rate : 0;
    text += "  " + HumanBytes(rate) + "/s  " + Duration(left) + " left";
  }
  if (row.resends > 0) text += "  " + Resends(row.resends);
  return text;
}

void Reporter::Draw(bool force) {
  auto now = std::chrono::steady_clock::now();
  // Phase changes and results pass force, so they show at once; a skipped progress update appears
  // with the next draw.
  if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  std::string out;
  // The cursor rests on the last row, so with 3 rows it goes up 2. A single row needs no move, and
  // terminals take a count of 0 as 1.
  if (drawn_ && rows_.size() > 1) out += "\x1b[" + std::to_string(rows_.size() - 1) + "A";
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Erases the whole line first, or the tail of a longer earlier text would stay visible.
    out += "\r\x1b[2K" + RowText(rows_[i]);
    // No newline after the last row: the move up at the next draw counts on the cursor still being
    // there.
    if (i + 1 < rows_.size()) out += "\n";
  }
  drawn_ = true;
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void Reporter::Emit(const std::string& json) {
  std::printf("%s\n", json.c_str());
  // Into a pipe or a file stdout is fully buffered; the flush lets a reading script see the event
  // now.
  std::fflush(stdout);
}

void Reporter::PrintLine(const Row& row, const std::string& text) {
  std::printf("%s: %s\n", row.shown.c_str(), text.c_str());
  std::fflush(stdout);
}

void Reporter::Phase(size_t row, const std::string& phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& r = rows_[row];
  const double now = WallSeconds();
  // The wait that ends here is worth a line: how long it took of its
  // limit; with -v every phase's time is.
  if (style_ == OutputStyle::kPlain && r.phaseStart > 0 &&
      (r.waitLimit > 0 || verbosity_ == Verbosity::kVerbose) && verbosity_ != Verbosity::kQuiet) {
    std::string took = r.phase + " took " + Format("%.2f s", now - r.phaseStart);
    if (r.waitLimit > 0) took += " of at most " + std::to_string(r.waitLimit) + " s";
    PrintLine(r, took);
  }
  r.phase = phase;
  r.phaseStart = now;
  // Cleared before drawing, so the new phase does not show the old limit. A waited of 0 also makes
  // the next Waiting send its JSON event at once.
  r.waitLimit = 0;
  r.waited = 0;
  // Quiet silences both text styles here, but JSON events go out whatever the verbosity.
  switch (style_) {
    case OutputStyle::kTerminal:
      if (verbosity_ != Verbosity::kQuiet) Draw(true);
      break;
    case OutputStyle::kPlain:
      if (verbosity_ != Verbosity::kQuiet) PrintLine(r, phase);
      break;
    case OutputStyle::kJson:
      Emit(JsonObject().Add("event", "phase").Add("port", r.name).Add("phase", phase).Add("time", now).Str());
      break;
  }
}

void Reporter::Probe(size_t row, bool heard, bool oldBootloader, const std::string& line) {
  std::string text = heard ? std::string("heard the ") + (oldBootloader ? "old" : "new") + " bootloader at " + line
                           : "no bootloader heard at " + line + "; trying the download anyway";
  if (style_ == OutputStyle::kJson) {
    std::lock_guard<std::mutex> lock(mutex_);
    JsonObject event;
    event.Add("event", "probe").Add("port", rows_[row].name).Add("heard", heard);
    if (heard) event.Add("bootloader", oldBootloader ? "old" : "new");
    Emit(event.Add("line", line).Str());
    return;
  }
  // Called without the lock: Note takes mutex_ itself, and a std::mutex must not be locked twice
  // by one thread.
  Note(row, text);
}

void Reporter::Waiting(size_t row, double seconds, uint32_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& r = rows_[row];
  // Set in every style: plain output prints nothing here, but Phase needs the limit to report how
  // long the wait took.
  r.waitLimit = limit;
  if (style_ == OutputStyle::kTerminal && verbosity_ != Verbosity::kQuiet) {
    r.waited = seconds;
    Draw(false);
  } else if (style_ == OutputStyle::kJson && (r.waited == 0 || seconds - r.waited >= 1.0)) {
    // Once a second: enough for a script to show the wait.
    r.waited = seconds;
    // waited holds the time of the last event sent: after one at 0.5 s, the next goes out at 1.5 s
    // or later.
    Emit(JsonObject().Add("event", "waiting").Add("port", r.name).Add("phase", r.phase).Add("seconds", seconds)
             .Add("limit", limit).Str());
  }
}

void Reporter::Progress(size_t row, uint64_t bytes, uint64_t total, uint64_t resends, double transferSeconds,
                        double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& r = rows_[row];
  r.bytes = bytes;
  r.total = total;
  r.resends = resends;
  r.seconds = transferSeconds;
  // Plain style only stores the numbers. JSON sends one event per call, without the redraw limit,
  // once there are bytes to report.
  if (style_ == OutputStyle::kTerminal) {
    if (verbosity_ != Verbosity::kQuiet) Draw(false);
  } else if (style_ == OutputStyle::kJson && bytes > 0) {
    JsonObject event;
    const double percent = total > 0 ? static_cast<double>(bytes) * 100.0 / static_cast<double>(total) : 0.0;
    event.Add("event", "progress").Add("port", r.name).Add("percent", percent).Add("bytes", bytes)
        .Add("total", total).Add("resends", resends).Add("seconds", seconds)
        .Add("transfer_seconds", transferSeconds);
    // Rate and eta are left out until transfer time has passed. bytes is above 0 here, so the rate
    // is too. The comparison with total matters because the unsigned subtraction would wrap if
    // bytes were larger.
    if (transferSeconds > 0) {
      double rate = static_cast<double>(bytes) / transferSeconds;
      event.Add("rate", rate).Add("eta", total > bytes ? static_cast<double>(total - bytes) / rate : 0.0);
    }
    Emit(event.Str());
  }
}

void Reporter::Result(size_t row, const DeviceResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& r = rows_[row];
  r.done = true;
  r.outcome = result;
  if (result.ok) {
    r.result = "done: " + HumanBytes(static_cast<double>(result.flashSize)) + " in " +
               Format("%.1f s", result.seconds) + " at " + result.line;
    if (result.transferSeconds > 0) {
      r.result += " (transfer " + Format("%.1f s, ", result.transferSeconds) +
                  HumanBytes(static_cast<double>(result.bytesAcknowledged) / result.transferSeconds) + "/s";
      if (result.resends > 0) r.result += ", " + Resends(result.resends);
      r.result += ")";
    }
  } else {
    r.result = (result.stopped ? "STOPPED: " : "FAILED: ") + result.message + " (exit " +
               std::to_string(result.exitCode) + ")";
    if (!r.advice.empty()) r.advice += "\n";
    r.advice += r.shown + ": " + result.message + (result.advice.empty() ? "" : "\n  " + result.advice);
  }
  // A line the rate given does not set is worth saying, beside the result.
  if (!result.line.empty() && !result.atDownloadRate && style_ != OutputStyle::kJson) {
    if (!r.advice.empty()) r.advice += "\n";
    r.advice += r.shown + ": the download ran at " + result.line + ": " + result.lineReason;
  }
  switch (style_) {
    case OutputStyle::kTerminal:
      Draw(true);
      break;
    case OutputStyle::kPlain:
      PrintLine(r, r.result);
      break;
    case OutputStyle::kJson: {
      JsonObject event;
      event.Add("event", "result").Add("port", r.name).Add("ok", result.ok).Add("exit_code", result.exitCode);
      if (!result.ok) event.Add("error", result.message).Add("advice", result.advice);
      if (result.stopped) event.Add("stopped", true);
      event.Add("seconds", result.seconds).Add("transfer_seconds", result.transferSeconds)
          .Add("data_size", result.dataSize).Add("total", result.flashSize)
          .Add("bytes_acknowledged", result.bytesAcknowledged).Add("resends", result.resends)
          .Add("bytes_sent", result.bytesSent).Add("bytes_received", result.bytesReceived).Add("baud", result.baud);
      if (!result.line.empty()) event.Add("line", result.line).Add("line_reason", result.lineReason);
      if (result.ok && !crc32_.empty()) event.Add("crc32", crc32_).Add("sha256", sha256_);
      Emit(event.Str());
      break;
    }
  }
}

void Reporter::Note(size_t row, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (style_ == OutputStyle::kJson) {
    Emit(JsonObject().Add("event", "note").Add("port", rows_[row].name).Add("text", text).Str());
    return;
  }
  // Tested after the JSON branch, so quiet drops notes in the text styles only.
  if (verbosity_ == Verbosity::kQuiet) return;
  if (style_ == OutputStyle::kTerminal && drawn_) {
    // Keep the rows intact: the note waits for the end.
    rows_[row].advice += (rows_[row].advice.empty() ? "" : "\n") + rows_[row].shown + ": " + text;
    return;
  }
  std::fprintf(stderr, "%s: %s\n", rows_[row].shown.c_str(), text.c_str());
}

void Reporter::Trace(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Goes to stderr in every style, so that stdout holds nothing but events when JSON is chosen.
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string Reporter::SummaryTable() const {
  // Starts at the length of the heading "port", so that short names do not push the columns out of
  // line.
  size_t width = 4;
  for (const Row& row : rows_) width = std::max(width, row.shown.size());
  char line[512];
  // The time heading is 9 wide to match the rows below, where 7 for the number and 2 for " s" make
  // the same.
  std::snprintf(line, sizeof line, "%-*s  %-16s %9s  %-24s %s\n", static_cast<int>(width), "port", "result", "time",
                "bytes", "resends");
  std::string table = line;
  for (const Row& row : rows_) {
    const DeviceResult& r = row.outcome;
    // The std::string in the middle makes the joins work on strings, not on pointers: "FAILED
    // (exit 2)".
    const std::string result = r.ok ? "done" : (r.stopped ? "stopped" : "FAILED") + std::string(" (exit ") +
                                                  std::to_string(r.exitCode) + ")";
    const std::string bytes = HumanBytes(static_cast<double>(r.bytesAcknowledged)) + " of " +
                              HumanBytes(static_cast<double>(r.flashSize));
    std::snprintf(line, sizeof line, "%-*s  %-16s %7.1f s  %-24s %llu\n", static_cast<int>(width), row.shown.c_str(),
                  result.c_str(), r.seconds, bytes.c_str(), static_cast<unsigned long long>(r.resends));
    table += line;
  }
  return table;
}

void Reporter::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (style_ == OutputStyle::kTerminal && drawn_) {
    // Draw left the cursor at the end of the last row; what follows must start on a fresh line.
    std::fputs("\n", stdout);
  }
  if (style_ == OutputStyle::kJson) return;
  // Every line about a port (its notes, what to check) before the lines
  // about them all.
  std::fflush(stdout);
  for (const Row& row : rows_) {
    if (!row.advice.empty()) std::fprintf(stderr, "%s\n", row.advice.c_str());
  }
  // stdout and stderr have separate buffers, so each is flushed before the other is written;
  // otherwise the order could change where both reach the same terminal.
  std::fflush(stderr);
  bool anyDone = false;
  for (const Row& row : rows_) anyDone = anyDone || row.outcome.ok;
  // One success is enough to print the digests, once for all ports; if every port failed they are
  // left out.
  if (anyDone && !crc32_.empty()) {
    std::printf("data area: CRC-32 %s, SHA-256 %s\n", crc32_.c_str(), sha256_.c_str());
  }
  // With a single port its result line already says it all.
  if (rows_.size() > 1) std::fputs(SummaryTable().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace praxtool
