// A host for the downloader's callbacks that logs every call in order,
// answers ReceiveData from a script, and runs the clock on virtual time.
#ifndef PRAXLOAD_TESTS_DOWNLOAD_RECORDINGHOST_H
#define PRAXLOAD_TESTS_DOWNLOAD_RECORDINGHOST_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "praxload/Clock.h"
#include "praxload/PraxDownload.h"
#include "sim/VirtualClock.h"

namespace testhost {

// What one ReceiveData call hands back: the bytes, the count it returns
// (by default the number of bytes), and virtual time the call takes.
struct Reply {
  std::string bytes;
  int32_t count = 0;
  uint64_t costMs = 0;

  Reply() : count(0) {}
  Reply(std::string b) : bytes(std::move(b)), count(static_cast<int32_t>(bytes.size())) {}
  Reply(const char* b) : Reply(std::string(b)) {}
  // Bytes with a count of its own, which may exceed what was asked for.
  static Reply Claiming(std::string b, int32_t count) {
    Reply r(std::move(b));
    r.count = count;
    return r;
  }
  static Reply Nothing(uint64_t costMs = 0) {
    Reply r;
    r.costMs = costMs;
    return r;
  }
};

inline std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// An expected log with each "sleep N" written as the library pauses: in
// slices of at most 20 ms, after each of which it looks for a cancel.
inline std::vector<std::string> InSlices(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& event : log) {
    if (event.rfind("sleep ", 0) != 0) {
      out.push_back(event);
      continue;
    }
    for (unsigned long left = std::stoul(event.substr(6)); left > 0;) {
      unsigned long slice = std::min(left, 20ul);
      out.push_back("sleep " + std::to_string(slice));
      left -= slice;
    }
  }
  return out;
}

class RecordingHost {
 public:
  RecordingHost() {
    clockHost_ = this;
    praxsim::VirtualClock::Reset();
    praxload::SetClock(&Sleep, &praxsim::VirtualClock::Tick);
  }
  ~RecordingHost() {
    praxload::SetClock(nullptr, nullptr);
    clockHost_ = nullptr;
  }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  // A downloader whose callbacks reach this host through their context.
  CPraxDownload MakeDownloader() {
    return CPraxDownload(CPraxDownload::ContextCallbacks{this, &SendData, &ReceiveData, &ShowProgress,
                                                         &ReportError, &SetDriverMode});
  }
  // The downloader whose GetBootModePara() the host reads on DriverModeBoot,
  // as a real host would.
  void Watch(const CPraxDownload* downloader) { watched_ = downloader; }

  void Script(std::vector<Reply> replies) { replies_.insert(replies_.end(), replies.begin(), replies.end()); }
  // Used once the script has run out.
  void SetFallback(Reply reply) { fallback_ = std::move(reply); }
  // Runs inside every ReceiveData call, as a host reacting to the line would.
  std::function<void()> onReceive;
  // Runs inside every callback and pause, once its event is logged.
  std::function<void(const std::string& event)> onEvent;

  // Every callback and pause in order, e.g. "send DL(4,57600)", "recv 50 0",
  // "mode boot 9600,8,N,1", "sleep 100", "progress Downloading 100",
  // "error -1". Sends longer than 32 bytes are logged by length only.
  std::vector<std::string> log;
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, double>> progress;
  std::vector<int32_t> errors;
  int receives = 0;
  TyDriverMode lastMode = static_cast<TyDriverMode>(0);

  std::vector<double> ProgressValues(const std::string& text) const {
    std::vector<double> values;
    for (const auto& p : progress)
      if (p.first == text) values.push_back(p.second);
    return values;
  }

 private:
  void Add(std::string event) {
    log.push_back(std::move(event));
    if (onEvent) onEvent(log.back());
  }

  static RecordingHost& Of(void* context) { return *static_cast<RecordingHost*>(context); }

  static bool SendData(void* context, const uint8_t* data, uint32_t count) {
    RecordingHost& host = Of(context);
    std::string bytes(reinterpret_cast<const char*>(data), count);
    host.sent.push_back(bytes);
    host.Add(count <= 32 ? "send " + Printable(bytes) : "send [" + std::to_string(count) + " bytes]");
    return true;
  }

  static int32_t ReceiveData(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
    RecordingHost& host = Of(context);
    ++host.receives;
    if (host.onReceive) host.onReceive();
    host.Add("recv " + std::to_string(maxCount) + " " + std::to_string(endChar));
    Reply reply = host.fallback_;
    if (!host.replies_.empty()) {
      reply = host.replies_.front();
      host.replies_.pop_front();
    }
    praxsim::VirtualClock::Advance(reply.costMs);
    // The buffer holds maxCount bytes and one more for the library's NUL;
    // a count above maxCount is a lie the library has to survive without
    // reading further. Such a reply fills that spare byte too, so that a
    // library that believed the count would see one byte more.
    const size_t room = reply.count > static_cast<int32_t>(maxCount) ? maxCount + 1 : maxCount;
    std::memcpy(buffer, reply.bytes.data(), std::min<size_t>(reply.bytes.size(), room));
    return reply.count;
  }

  static void ShowProgress(void* context, const char* text, double value) {
    RecordingHost& host = Of(context);
    host.progress.emplace_back(text, value);
    char number[32];
    std::snprintf(number, sizeof number, "%g", value);
    host.Add(std::string("progress ") + text + " " + number);
  }

  static void ReportError(void* context, int32_t code) {
    RecordingHost& host = Of(context);
    host.errors.push_back(code);
    host.Add("error " + std::to_string(code));
  }

  static void SetDriverMode(void* context, TyDriverMode mode) {
    RecordingHost& host = Of(context);
    host.lastMode = mode;
    if (mode == DriverModeBoot) {
      const char* para = host.watched_ != nullptr ? host.watched_->GetBootModePara() : "?";
      host.Add(std::string("mode boot ") + para);
    } else {
      host.Add(mode == DriverModeDownload ? "mode download" : "mode " + std::to_string(mode));
    }
  }

  // The library's clock is process-wide and has no context: the one host
  // that set it logs its pauses.
  static void Sleep(uint32_t milliseconds) {
    clockHost_->Add("sleep " + std::to_string(milliseconds));
    praxsim::VirtualClock::Sleep(milliseconds);
  }

  static inline RecordingHost* clockHost_ = nullptr;
  std::deque<Reply> replies_;
  Reply fallback_;
  const CPraxDownload* watched_ = nullptr;
};

// Reaches the downloader's protected steps.
class TestDownload : public CPraxDownload {
 public:
  explicit TestDownload(const CPraxDownload& d) : CPraxDownload(d) {}
  using CPraxDownload::Erase;
  using CPraxDownload::EraseFlash;
  using CPraxDownload::ExtractCommand;
  using CPraxDownload::Handshake;
  using CPraxDownload::RemoveBrackets;
  using CPraxDownload::SwitchToDownloadMode;
};

}  // namespace testhost

#endif
