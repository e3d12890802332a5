// A small bootloader on the master side of a pseudo-terminal, for the
// host side of the line: it answers the download command and the erase,
// takes packets of known lengths, and can double every answer, refuse a
// packet, fall silent in a phase or hang up there. What it took is kept
// byte for byte.
#ifndef PRAXLOAD_TESTS_SERIAL_PTYDEVICE_H
#define PRAXLOAD_TESTS_SERIAL_PTYDEVICE_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testdevice {

enum class Stage { kHandshake, kErase, kTransfer, kDone };

struct Behaviour {
  bool doubleAnswers = false;  // every answer sent twice in one write
  uint32_t refusePacket = 0;   // NAK this packet (from 1) once
  Stage silentFrom = Stage::kDone;  // answers nothing from this stage on
  Stage hangUpIn = Stage::kDone;    // closes its side on entering this stage
  int hangUpAfterMs = 0;
};

class PtyDevice {
 public:
  // packets: the lengths the host sends, in order (the data area's walk).
  PtyDevice(Behaviour behaviour, std::vector<size_t> packets)
      : behaviour_(behaviour), packets_(std::move(packets)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    // Held open so that the port does not hang up before the host opens it.
    keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~PtyDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }
  Stage CurrentStage() const { return stage_.load(); }
  // Bytes of every packet answered ACK, and how often each packet came.
  std::string Flashed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return flashed_;
  }
  std::vector<int> Arrivals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrivals_;
  }
  // Packets that came beyond the data area's walk.
  size_t Extra() {
    std::lock_guard<std::mutex> hold(mutex_);
    return extra_;
  }

 private:
  void Answer(const std::string& answer) {
    const std::string bytes = behaviour_.doubleAnswers ? answer + answer : answer;
    if (write(master_, bytes.data(), bytes.size()) < 0) return;
  }
  void Enter(Stage stage) {
    stage_ = stage;
    if (stage == behaviour_.hangUpIn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(behaviour_.hangUpAfterMs));
      // The adapter is pulled: no side of the port stays open.
      close(keeper_);
      keeper_ = -1;
      close(master_);
      master_ = -1;
    }
  }
  bool Silent() const { return stage_.load() >= behaviour_.silentFrom; }
  void Took(const std::string& bytes) {
    std::string clean;
    // A 7E1 host's bytes on an 8N1 pty carry the parity bit.
    for (char c : bytes) clean.push_back(stage_ == Stage::kTransfer ? c : static_cast<char>(c & 0x7F));
    input_ += clean;
    for (;;) {
      if (master_ < 0) return;
      switch (stage_.load()) {
        case Stage::kHandshake: {
          const size_t end = input_.find(')');
          if (end == std::string::npos) return;
          input_.erase(0, end + 1);
          if (Silent()) break;
          Answer("NOW IN DOWNLOAD MODE");
          Enter(Stage::kErase);
          break;
        }
        case Stage::kErase: {
          const size_t end = input_.find('\r');
          if (end == std::string::npos) return;
          input_.erase(0, end + 1);
          if (Silent()) break;
          Answer("\x06\r");
          Enter(Stage::kTransfer);
          break;
        }
        case Stage::kTransfer: {
          std::lock_guard<std::mutex> hold(mutex_);
          if (next_ >= packets_.size()) {
            extra_ += input_.empty() ? 0 : 1;
            input_.clear();
            return;
          }
          if (input_.size() < packets_[next_]) return;
          const std::string packet = input_.substr(0, packets_[next_]);
          input_.erase(0, packets_[next_]);
          if (arrivals_.size() <= next_) arrivals_.resize(next_ + 1);
          const int seen = ++arrivals_[next_];
          if (Silent()) break;
          if (next_ + 1 == behaviour_.refusePacket && seen == 1) {
            Answer("\x15\r");
            break;
          }
          flashed_ += packet;
          ++next_;
          Answer("\x06\r");
          break;
        }
        case Stage::kDone:
          return;
      }
    }
  }
  void Run() {
    while (!stop_ && master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got > 0) Took(std::string(buffer, static_cast<size_t>(got)));
    }
  }

  Behaviour behaviour_;
  std::vector<size_t> packets_;
  int master_ = -1;
  int keeper_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<Stage> stage_{Stage::kHandshake};
  std::string input_;
  std::mutex mutex_;
  size_t next_ = 0;
  std::vector<int> arrivals_;
  std::string flashed_;
  size_t extra_ = 0;
};

// The packet lengths of a data area of segments with these lengths and
// its final segment, as the downloader cuts them.
inline std::vector<size_t> PacketsOf(const std::vector<uint32_t>& lengths) {
  std::vector<size_t> packets;
  for (uint32_t length : lengths) {
    size_t head = 9;
    uint32_t left = length;
    do {
      const size_t chunk = left >= 1024 ? 1025 : left + 1;
      packets.push_back(head + chunk);
      head = 0;
      left -= static_cast<uint32_t>(chunk - 1);
    } while (left > 0);
  }
  packets.push_back(10);
  return packets;
}

}  // namespace testdevice

#endif
