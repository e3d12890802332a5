#include "tools/Reporter.h"

#include <cstdio>

#include "tools/Json.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

const auto kRedrawInterval = std::chrono::milliseconds(80);
const int kBarWidth = 24;

std::string Format(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string Duration(double seconds) {
  if (seconds < 0) seconds = 0;
  long total = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

std::string HumanBytes(double bytes) {
  if (bytes < 1024) return Format("%.0f B", bytes);
  if (bytes < 1024 * 1024) return Format("%.1f KB", bytes / 1024);
  return Format("%.2f MB", bytes / (1024 * 1024));
}

Reporter::Reporter(OutputStyle style, std::vector<std::string> names) : style_(style) {
  for (std::string& name : names) {
    Row row;
    row.name = std::move(name);
    rows_.push_back(std::move(row));
  }
}

std::string Reporter::RowText(const Row& row) const {
  std::string text = row.name + "  ";
  if (row.done) return text + row.result;
  text += row.phase;
  if (row.phase != "transfer") return text + " ...";
  int filled = static_cast<int>(row.percent / 100.0 * kBarWidth + 0.5);
  if (filled > kBarWidth) filled = kBarWidth;
  if (filled < 0) filled = 0;
  text += "  [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '.') + "]";
  text += Format(" %5.1f%%  ", row.percent) + HumanBytes(static_cast<double>(row.bytes)) + " / " +
          HumanBytes(static_cast<double>(row.total));
  if (row.seconds > 0 && row.bytes > 0) {
    double rate = static_cast<double>(row.bytes) / row.seconds;
    double left = row.total > row.bytes ? static_cast<double>(row.total - row.bytes) / rate : 0;
    text += "  " + HumanBytes(rate) + "/s  " + Duration(left) + " left";
  }
  return text;
}

void Reporter::Draw(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  std::string out;
  if (drawn_ && rows_.size() > 1) out += "\x1b[" + std::to_string(rows_.size() - 1) + "A";
  for (size_t i = 0; i < rows_.size(); ++i) {
    out += "\r\x1b[2K" + RowText(rows_[i]);
    if (i + 1 < rows_.size()) out += "\n";
  }
  drawn_ = true;
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void Reporter::Emit(const std::string& json) {
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);
}

void Reporter::Phase(size_t row, const std::string& phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows_[row].phase = phase;
  switch (style_) {
    case OutputStyle::kTerminal:
      Draw(true);
      break;
    case OutputStyle::kPlain:
      std::printf("%s: %s\n", rows_[row].name.c_str(), phase.c_str());
      std::fflush(stdout);
      break;
    case OutputStyle::kJson:
      Emit(JsonObject().Add("event", "phase").Add("port", rows_[row].name).Add("phase", phase)
               .Add("time", WallSeconds()).Str());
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
  Note(row, text);
}

void Reporter::Progress(size_t row, uint64_t bytes, uint64_t total, double percent, double transferSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Row& r = rows_[row];
  r.bytes = bytes;
  r.total = total;
  r.percent = percent;
  r.seconds = transferSeconds;
  if (style_ == OutputStyle::kTerminal) {
    Draw(false);
  } else if (style_ == OutputStyle::kJson) {
    JsonObject event;
    event.Add("event", "progress").Add("port", r.name).Add("percent", percent).Add("bytes", bytes)
        .Add("total", total);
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
  if (result.ok) {
    r.result = "done: " + HumanBytes(static_cast<double>(result.dataSize)) + " in " +
               Format("%.1f s", result.seconds);
    if (result.transferSeconds > 0) {
      r.result += " (transfer " + Format("%.1f s, ", result.transferSeconds) +
                  HumanBytes(static_cast<double>(result.bytesSent) / result.transferSeconds) + "/s)";
    }
  } else {
    r.result = "FAILED: " + result.message + " (exit " + std::to_string(result.exitCode) + ")";
    if (!r.advice.empty()) r.advice += "\n";
    r.advice += r.name + ": " + result.message + (result.advice.empty() ? "" : "\n  " + result.advice);
  }
  switch (style_) {
    case OutputStyle::kTerminal:
      Draw(true);
      break;
    case OutputStyle::kPlain:
      std::printf("%s: %s\n", r.name.c_str(), r.result.c_str());
      std::fflush(stdout);
      break;
    case OutputStyle::kJson: {
      JsonObject event;
      event.Add("event", "result").Add("port", r.name).Add("ok", result.ok).Add("exit_code", result.exitCode);
      if (!result.ok) event.Add("error", result.message).Add("advice", result.advice);
      event.Add("seconds", result.seconds).Add("transfer_seconds", result.transferSeconds)
          .Add("data_size", result.dataSize).Add("bytes_sent", result.bytesSent)
          .Add("bytes_received", result.bytesReceived).Add("baud", result.baud);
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
  if (style_ == OutputStyle::kTerminal && drawn_) {
    // Keep the rows intact: the note waits for the end.
    rows_[row].advice += (rows_[row].advice.empty() ? "" : "\n") + rows_[row].name + ": " + text;
    return;
  }
  std::fprintf(stderr, "%s: %s\n", rows_[row].name.c_str(), text.c_str());
}

void Reporter::Trace(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Reporter::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (style_ == OutputStyle::kTerminal && drawn_) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  if (style_ == OutputStyle::kJson) return;
  for (const Row& row : rows_) {
    if (!row.advice.empty()) std::fprintf(stderr, "%s\n", row.advice.c_str());
  }
}

}  // namespace praxtool
