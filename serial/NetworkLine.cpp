#include "serial/NetworkLine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "line/LineSetting.h"
#include "platform/Socket.h"
#include "serial/ComPortCodec.h"
#include "serial/SerialLine.h"

namespace praxserial {

namespace {

namespace net = praxload::platform::net;
using net::Io;
using namespace comport;

constexpr size_t kSchemeLength = kNetworkScheme.size();
constexpr size_t kReceiveChunk = 4096;
// Socket reads between two waits: past them ReadNow says nothing has
// come, so that a flood cannot hold a caller that reads until nothing is
// there.
constexpr int kReadsPerWait = 64;
// Data held for the caller, at most: beyond it a flood is dropped, as a
// UART's overrun drops it.
constexpr size_t kMaxHeld = 64 * 1024;
// How long a server may take to answer a setting, and to take our data.
constexpr std::chrono::milliseconds kAnswerTime{2000};
constexpr std::chrono::milliseconds kSendTime{2000};
// The settings a session is opened at; the ones that are waited for.
constexpr ComPortCommand kSettings[] = {ComPortCommand::kSetBaudRate, ComPortCommand::kSetDataSize,
                                        ComPortCommand::kSetParity, ComPortCommand::kSetStopSize};

std::string Millis(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// What a server said as it turned us away, fit to quote.
std::string Quoted(const std::string& said) {
  std::string text;
  for (char c : said) {
    if (text.size() == 80) break;
    if (c == '\r' || c == '\n') c = ' ';
    if (std::isprint(static_cast<unsigned char>(c))) text += c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "" : " (\"" + text + "\")";
}

class NetworkBackend final : public LineBackend {
 public:
  ~NetworkBackend() override { Close(); }

  bool Open(const std::string& path, std::string* error, bool* busy) override;
  void Close() override;
  bool Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) override;
  long ReadNow(char* chunk, size_t size, std::string* failure) override;
  WaitResult WaitForInput(std::chrono::nanoseconds duration, std::string* failure) override;
  bool Send(const uint8_t* data, size_t count, std::string* failure) override;
  bool Drain(std::string* failure) override;
  void DropInput() override;
  bool DrainReturnsEarly() const override { return true; }

 private:
  size_t Held() const { return decoded_.size() - decodedAt_; }
  // Reads once what the socket holds and feeds it to the codec; its
  // replies go back. False with *failure once the session cannot go on.
  bool Pump(std::string* failure);
  bool SendAll(const char* data, size_t size, LineClock::time_point deadline, std::string* failure);
  // Waits, pumping, until done() or the deadline; false with *failure.
  template <typename Done>
  bool AwaitServer(LineClock::time_point deadline, Done done, std::string* failure);
  // Sends the commands in wire_ and waits until every setting asked has
  // its answer.
  bool Exchange(LineClock::time_point deadline, std::string* failure);
  void Ask(ComPortCommand command) { ++asked_[static_cast<size_t>(command)]; }
  bool AllAnswered() const;
  uint32_t Answer(ComPortCommand command) const { return codec_.LastAnswer(command).value; }
  // Forgets the last session.
  void Reset();
  // Opens the session on the connected socket; false with *error, *busy.
  bool Start(LineClock::time_point deadline, std::string* error, bool* busy);

  net::SocketHandle socket_ = net::kNoSocket;
  std::string name_;
  ComPortCodec codec_;
  std::string decoded_;  // data from the server not yet read, from decodedAt_
  size_t decodedAt_ = 0;
  std::string wire_;   // the bytes of the next send
  std::string reply_;  // the codec's answers to the server's requests
  uint32_t asked_[kComPortCommands] = {};
  bool closed_ = false;
  std::string closedText_;  // how it was closed
  // The connection went: closed or reset by the server.
  bool lost_ = false;
  // The port's settings as Open found them, put back by Close.
  bool found_ = false;
  uint32_t foundBaud_ = 0;
  uint8_t foundValues_[3] = {};  // data size, parity, stop size
  uint8_t foundControl_ = 0;
  uint32_t baud_ = 0;  // in force at the server
  LineClock::time_point sentBy_{};
  LineClock::time_point lastHeard_{};
  // An unanswered question to the server, and when its answer is overdue.
  bool probing_ = false;
  LineClock::time_point probeDue_{};
  int readsSinceWait_ = 0;
  std::string held_;  // a failure met while dropping input, for the next step
};

bool NetworkBackend::Pump(std::string* failure) {
  if (closed_) {
    *failure = closedText_;
    return false;
  }
  if (!codec_.Fault().empty()) {
    *failure = codec_.Fault();
    return false;
  }
  char raw[kReceiveChunk];
  size_t got = 0;
  std::string why;
  const Io io = net::Receive(socket_, raw, sizeof raw, &got, &why);
  if (io == Io::kWouldBlock) return true;
  if (io == Io::kClosed) {
    closed_ = true;
    lost_ = true;
    *failure = why.empty() ? "the server closed the connection" : "the server reset the connection (" + why + ")";
    closedText_ = *failure;
    return false;
  }
  if (io == Io::kFailed) {
    *failure = why;
    return false;
  }
  lastHeard_ = Now();
  if (decodedAt_ == decoded_.size()) {
    decoded_.clear();
    decodedAt_ = 0;
  }
  reply_.clear();
  codec_.Feed(reinterpret_cast<const uint8_t*>(raw), got, &decoded_, &reply_);
  if (Held() > kMaxHeld) decoded_.resize(decodedAt_ + kMaxHeld);
  if (!codec_.Fault().empty()) {
    *failure = codec_.Fault();
    return false;
  }
  if (!reply_.empty() && !SendAll(reply_.data(), reply_.size(), Now() + kSendTime, failure)) return false;
  if (probing_ && AllAnswered()) probing_ = false;
  return true;
}

bool NetworkBackend::SendAll(const char* data, size_t size, LineClock::time_point deadline, std::string* failure) {
  size_t sent = 0;
  while (sent < size) {
    size_t count = 0;
    const Io io = net::Send(socket_, data + sent, size - sent, &count, failure);
    if (io == Io::kClosed) {
      lost_ = true;
      *failure = "the server closed the connection (" + *failure + ")";
      return false;
    }
    if (io == Io::kFailed) return false;
    if (io == Io::kDone) {
      sent += count;
      continue;
    }
    const auto left = deadline - Now();
    const net::Ready ready = left.count() > 0 ? net::WaitFor(socket_, true, left, failure) : net::Ready::kTimeUp;
    if (ready == net::Ready::kFailed) return false;
    if (ready == net::Ready::kTimeUp) {
      *failure = "the server took no data for " + Millis(kSendTime);
      return false;
    }
  }
  return true;
}

template <typename Done>
bool NetworkBackend::AwaitServer(LineClock::time_point deadline, Done done, std::string* failure) {
  while (!done()) {
    const auto left = deadline - Now();
    const net::Ready ready = left.count() > 0 ? net::WaitFor(socket_, false, left, failure) : net::Ready::kTimeUp;
    if (ready == net::Ready::kFailed) return false;
    if (ready == net::Ready::kTimeUp) {
      *failure = "the server has not answered for " + Millis(Now() - lastHeard_);
      return false;
    }
    if (!Pump(failure)) return false;
  }
  return true;
}

bool NetworkBackend::AllAnswered() const {
  for (ComPortCommand command : kSettings) {
    if (codec_.LastAnswer(command).count < asked_[static_cast<size_t>(command)]) return false;
  }
  return true;
}

bool NetworkBackend::Exchange(LineClock::time_point deadline, std::string* failure) {
  if (!SendAll(wire_.data(), wire_.size(), deadline, failure)) return false;
  if (AwaitServer(deadline, [this] { return AllAnswered(); }, failure)) return true;
  // Still unanswered: the next wait fails at once unless the answer came.
  probing_ = true;
  probeDue_ = deadline;
  return false;
}

bool NetworkBackend::Start(LineClock::time_point deadline, std::string* error, bool* busy) {
  std::string why;
  const auto turnedAway = [&] {
    if (!lost_) {
      *error = "cannot set up " + name_ + ": " + why;
      return false;
    }
    *busy = true;
    *error = name_ + " is busy: the server turned the connection away" + Quoted(decoded_);
    return false;
  };
  wire_.clear();
  codec_.Start(&wire_);
  if (!SendAll(wire_.data(), wire_.size(), deadline, &why)) return turnedAway();
  if (!AwaitServer(deadline, [this] { return codec_.Ready(); }, &why)) return turnedAway();

  // How the port is, then how it is to be; each answer in order.
  wire_.clear();
  ComPortCodec::AppendValue(ComPortCommand::kSetControl, kAsk, &wire_);
  ComPortCodec::AppendBaudRate(0, &wire_);
  for (size_t i = 1; i < std::size(kSettings); ++i) ComPortCodec::AppendValue(kSettings[i], kAsk, &wire_);
  for (ComPortCommand command : kSettings) Ask(command);
  if (!Exchange(deadline, &why)) return turnedAway();
  found_ = true;
  foundBaud_ = Answer(ComPortCommand::kSetBaudRate);
  for (size_t i = 1; i < std::size(kSettings); ++i) foundValues_[i - 1] = static_cast<uint8_t>(Answer(kSettings[i]));
  foundControl_ = codec_.LastAnswer(ComPortCommand::kSetControl).count > 0
                      ? static_cast<uint8_t>(Answer(ComPortCommand::kSetControl))
                      : 0;

  const praxline::LineSetting boot = praxline::kBoot8N1;
  const uint8_t values[] = {8, kParityNone, kStopOne};
  wire_.clear();
  ComPortCodec::AppendBaudRate(boot.baud, &wire_);
  for (size_t i = 1; i < std::size(kSettings); ++i) ComPortCodec::AppendValue(kSettings[i], values[i - 1], &wire_);
  ComPortCodec::AppendValue(ComPortCommand::kSetControl, kFlowNone, &wire_);
  ComPortCodec::AppendValue(ComPortCommand::kPurgeData, kPurgeBoth, &wire_);
  for (ComPortCommand command : kSettings) Ask(command);
  if (!Exchange(deadline, &why)) return turnedAway();
  baud_ = Answer(ComPortCommand::kSetBaudRate);
  for (size_t i = 1; i < std::size(kSettings); ++i) {
    if (Answer(kSettings[i]) != values[i - 1]) {
      *error = "cannot set up " + name_ + ": the server does not set 8 data bits, no parity, 1 stop bit";
      return false;
    }
  }
  if (baud_ != boot.baud) {
    *error = "cannot set up " + name_ + ": the server set " + std::to_string(baud_) + " baud instead of " +
             std::to_string(boot.baud);
    return false;
  }
  // A banner and whatever came before the purge are not the device's.
  decoded_.clear();
  decodedAt_ = 0;
  return true;
}

void NetworkBackend::Reset() {
  codec_ = ComPortCodec();
  decoded_.clear();
  decodedAt_ = 0;
  std::fill(std::begin(asked_), std::end(asked_), 0);
  closed_ = false;
  lost_ = false;
  found_ = false;
  baud_ = 0;
  sentBy_ = {};
  probing_ = false;
  readsSinceWait_ = 0;
  held_.clear();
}

bool NetworkBackend::Open(const std::string& path, std::string* error, bool* busy) {
  *busy = false;
  Close();
  Reset();
  NetworkAddress address;
  if (!ParseNetworkPortName(path, &address, error)) return false;
  name_ = path;
  const LineClock::time_point deadline = Now() + kOpenTime;
  net::ConnectFailure kind = net::ConnectFailure::kNone;
  std::string why;
  socket_ = net::Connect(address.host, address.port, kOpenTime, &kind, &why);
  if (socket_ == net::kNoSocket) {
    *error = "cannot connect to " + path + ": " + why;
    return false;
  }
  lastHeard_ = Now();
  if (!Start(deadline, error, busy)) {
    net::Close(socket_);
    socket_ = net::kNoSocket;
    return false;
  }
  return true;
}

void NetworkBackend::Close() {
  if (socket_ == net::kNoSocket) return;
  if (!lost_ && codec_.Fault().empty() && codec_.Ready()) {
    // Unsent data goes; then the port as it was found.
    wire_.clear();
    ComPortCodec::AppendValue(ComPortCommand::kPurgeData, kPurgeTransmit, &wire_);
    if (found_) {
      if (foundBaud_ != 0) ComPortCodec::AppendBaudRate(foundBaud_, &wire_);
      for (size_t i = 1; i < std::size(kSettings); ++i) {
        if (foundValues_[i - 1] != 0) ComPortCodec::AppendValue(kSettings[i], foundValues_[i - 1], &wire_);
      }
      if (foundControl_ != 0) ComPortCodec::AppendValue(ComPortCommand::kSetControl, foundControl_, &wire_);
    }
    std::string ignored;
    SendAll(wire_.data(), wire_.size(), Now() + std::chrono::milliseconds(100), &ignored);
  }
  net::Close(socket_);
  socket_ = net::kNoSocket;
}

bool NetworkBackend::Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) {
  // The server's port stays at 8N1; 7E1 frames are their 8N1 form.
  *softwareParity = setting.framing == praxline::Framing::k7E1;
  if (setting.baud == baud_) return true;
  if (setting.baud == 0) {
    // 0 would ask the server for its rate instead of setting one.
    *error = name_ + " does not allow the baud rate 0";
    return false;
  }
  wire_.clear();
  ComPortCodec::AppendBaudRate(setting.baud, &wire_);
  Ask(ComPortCommand::kSetBaudRate);
  std::string why;
  if (!Exchange(Now() + kAnswerTime, &why)) {
    *error = "cannot set " + praxline::ToString(setting) + " on " + name_ + ": " + why;
    return false;
  }
  baud_ = Answer(ComPortCommand::kSetBaudRate);
  if (baud_ != setting.baud) {
    *error = "cannot set " + praxline::ToString(setting) + " on " + name_ + ": the server set " +
             std::to_string(baud_) + " baud instead";
    return false;
  }
  return true;
}

long NetworkBackend::ReadNow(char* chunk, size_t size, std::string* failure) {
  if (!held_.empty()) {
    *failure = held_;
    return -1;
  }
  if (Held() == 0 && readsSinceWait_ < kReadsPerWait) {
    ++readsSinceWait_;
    if (!Pump(failure)) return -1;
  }
  const size_t n = std::min(size, Held());
  std::memcpy(chunk, decoded_.data() + decodedAt_, n);
  decodedAt_ += n;
  return static_cast<long>(n);
}

WaitResult NetworkBackend::WaitForInput(std::chrono::nanoseconds duration, std::string* failure) {
  readsSinceWait_ = 0;
  if (Held() > 0 || !held_.empty()) return WaitResult::kInput;
  const LineClock::time_point deadline = Now() + duration;
  for (;;) {
    const LineClock::time_point now = Now();
    if (probing_ && now >= probeDue_) {
      *failure = "the server has not answered for " + Millis(now - lastHeard_);
      return WaitResult::kFailed;
    }
    if (!probing_ && now >= lastHeard_ + kProbeQuiet) {
      // Silence from the device is common; from the server it is asked
      // about: it must answer a question for its baud rate.
      wire_.clear();
      ComPortCodec::AppendBaudRate(0, &wire_);
      Ask(ComPortCommand::kSetBaudRate);
      if (!SendAll(wire_.data(), wire_.size(), now + kSendTime, failure)) return WaitResult::kFailed;
      probing_ = true;
      probeDue_ = now + kProbeAnswerTime;
    }
    if (now >= deadline) return WaitResult::kTimeUp;
    const LineClock::time_point until = std::min(deadline, probing_ ? probeDue_ : lastHeard_ + kProbeQuiet);
    const net::Ready ready = net::WaitFor(socket_, false, until - now, failure);
    if (ready == net::Ready::kFailed) return WaitResult::kFailed;
    if (ready == net::Ready::kReady) {
      if (!Pump(failure)) return WaitResult::kFailed;
      if (Held() > 0) return WaitResult::kInput;
    }
  }
}

bool NetworkBackend::Send(const uint8_t* data, size_t count, std::string* failure) {
  if (!held_.empty()) {
    *failure = held_;
    return false;
  }
  const LineClock::time_point deadline = Now() + kSendTime;
  if (codec_.Suspended() &&
      !AwaitServer(deadline, [this] { return !codec_.Suspended(); }, failure)) {
    *failure = "the server held our data back for " + Millis(kSendTime) + " (flow control)";
    return false;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t size = count;
  if (ComPortCodec::NeedsEscape(data, count)) {
    wire_.clear();
    ComPortCodec::AppendData(data, count, &wire_);
    bytes = wire_.data();
    size = wire_.size();
  }
  if (!SendAll(bytes, size, deadline, failure)) return false;
  const LineClock::time_point now = Now();
  sentBy_ = std::max(now, sentBy_) + std::chrono::nanoseconds(static_cast<int64_t>(count) * kBitsPerCharacter *
                                                              1'000'000'000LL / std::max<uint32_t>(baud_, 1));
  return true;
}

bool NetworkBackend::Drain(std::string*) {
  // The server's port sends what it has in its own time: the bytes are
  // out once their wire time has passed since they left here.
  SleepUntil(sentBy_);
  return true;
}

void NetworkBackend::DropInput() {
  decodedAt_ = decoded_.size();
  std::string failure;
  for (int i = 0; i < kReadsPerWait; ++i) {
    if (!Pump(&failure)) {
      // Told by the next wait or read: here there is no one to tell.
      held_ = failure;
      return;
    }
    if (Held() == 0) return;
    decodedAt_ = decoded_.size();
  }
}

}  // namespace

bool ParseNetworkPortName(const std::string& path, NetworkAddress* address, std::string* error) {
  const auto refuse = [&](const char* why) {
    *error = path + " is not a network port (rfc2217://HOST:PORT): " + why;
    return false;
  };
  if (!IsNetworkPortName(path)) return refuse("another scheme");
  const std::string rest = path.substr(kSchemeLength);
  size_t colon = std::string::npos;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return refuse("no ] after the IPv6 address");
    address->host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') colon = close + 1;
    else if (close + 1 < rest.size()) return refuse("no :PORT after the IPv6 address");
  } else {
    colon = rest.rfind(':');
    address->host = rest.substr(0, colon);
    if (address->host.find(':') != std::string::npos) return refuse("an IPv6 address goes in brackets");
  }
  if (address->host.empty()) return refuse("no host");
  if (colon == std::string::npos) return refuse("no port");
  const std::string port = rest.substr(colon + 1);
  const std::optional<uint32_t> number = praxline::ParseDecimal(port);
  if (!number || *number == 0 || *number > 65535) return refuse("the port is not a number from 1 to 65535");
  address->port = static_cast<uint16_t>(*number);
  return true;
}

std::unique_ptr<LineBackend> MakeNetworkBackend() { return std::make_unique<NetworkBackend>(); }

}  // namespace praxserial
