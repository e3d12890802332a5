// A device for line-efficiency figures: on a new pseudo-terminal it takes a
// download as fast as the line allows and answers each packet with a bare
// ACK the moment the packet's last byte (and the ACK itself) would have
// crossed a line at the given rate. Unlike `praxload simulate --line-rate`
// it models nothing else and paces nothing but that, so that what a host
// loses shows. It prints the slave's path, and after each download one
// line of figures measured on the device side: the transfer's wire time
// over its elapsed time, and per packet the host's turnaround (from the
// ACK's arrival to the next packet's first byte) and how late this device
// itself answered.
//
//   ack_responder RATE [DOWNLOADS]     (DOWNLOADS: 1 by default)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t NowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A device answers on time: a sleep wakes up late on a busy machine, so
// the last stretch is spun.
constexpr int64_t kSpinNanos = 300'000;

void SleepUntil(int64_t nanos) {
  const int64_t wake = nanos - kSpinNanos;
  timespec at{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
  while (NowNanos() < wake && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
  while (NowNanos() < nanos) {
  }
}

bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, data, count);
    if (n < 0) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int64_t Percentile(std::vector<int64_t> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// One download: command, erase, packets. The packet boundaries follow from
// the segment heads.
class Responder {
 public:
  Responder(int master, uint32_t rate) : master_(master), charNanos_(10'000'000'000LL / rate) {}

  // Serves one download; false when the host went away before its end.
  bool Serve() {
    std::string frame;
    // The command: up to its ")". The host changes its line 25 ms after
    // its last write; answer after that.
    while (frame.find(')') == std::string::npos) {
      if (!Take(&frame)) return false;
    }
    SleepUntil(NowNanos() + 60'000'000);
    WriteAll(master_, "NOW IN DOWNLOAD MODE", 20);
    // The erase command, up to its CR.
    frame.clear();
    while (frame.find('\r') == std::string::npos) {
      if (!Take(&frame)) return false;
    }
    WriteAll(master_, "\x06", 1);
    return Transfer();
  }

 private:
  // Appends what the host wrote next; false on a hang-up.
  bool Take(std::string* bytes) {
    char chunk[4096];
    for (;;) {
      ssize_t got = read(master_, chunk, sizeof chunk);
      if (got > 0) {
        lastSeen_ = NowNanos();
        bytes->append(chunk, static_cast<size_t>(got));
        return true;
      }
      if (got < 0 && errno != EAGAIN) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0 || (p.revents & POLLIN) == 0) return false;
    }
  }

  bool Transfer() {
    std::string in;
    std::vector<int64_t> turnaround, late;
    int64_t start = 0, ackArrived = 0, end = 0;
    uint64_t bytesIn = 0, packets = 0;
    uint64_t remaining = 0;  // of the current segment's length
    bool headNext = true, final = false;
    for (;;) {
      // Its first byte: the host's turnaround ends here.
      while (in.empty()) {
        if (!Take(&in)) return false;
      }
      const int64_t first = lastSeen_;
      if (packets == 0) start = first;
      if (packets > 0) turnaround.push_back(first - ackArrived);
      // Its size, once its head (if it starts a segment) is in.
      while (headNext && in.size() < 9) {
        if (!Take(&in)) return false;
      }
      if (headNext) {
        remaining = (static_cast<uint64_t>(static_cast<uint8_t>(in[1])) << 24) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(in[2])) << 16) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(in[3])) << 8) | static_cast<uint8_t>(in[4]);
        final = remaining == 0;
      }
      const size_t size = (headNext ? 9 : 0) + (remaining >= 1024 ? 1025 : remaining + 1);
      while (in.size() < size) {
        if (!Take(&in)) return false;
      }
      // The packet crossed the line in size character times from its first
      // byte, and the ACK one more.
      const int64_t due = std::max(first, ackArrived) + static_cast<int64_t>(size + 1) * charNanos_;
      SleepUntil(due);
      WriteAll(master_, "\x06", 1);
      const int64_t wrote = NowNanos();
      late.push_back(wrote - due);
      ackArrived = wrote;
      end = wrote;
      in.erase(0, size);
      bytesIn += size;
      ++packets;
      const uint64_t taken = size - (headNext ? 9 : 0) - 1;
      remaining -= std::min(remaining, taken);
      headNext = remaining == 0;
      if (headNext && final) break;
    }
    const double seconds = static_cast<double>(end - start) / 1e9;
    const double wire = static_cast<double>((bytesIn + packets) * static_cast<uint64_t>(charNanos_)) / 1e9;
    // What the host alone costs: the wire time and its turnarounds, without
    // this device's own lateness.
    const double hostOnly = wire / (wire + Mean(turnaround) * static_cast<double>(turnaround.size()) / 1e9);
    std::printf("device_side efficiency %.4f (without this device's lateness %.4f: wire %.3f s, elapsed %.3f s,"
                " %llu packets, %llu bytes in;"
                " host turnaround per packet median %.0f us, p90 %.0f us, mean %.0f us;"
                " this device late median %.0f us, p90 %.0f us)\n",
                wire / seconds, hostOnly, wire, seconds, static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(bytesIn), Percentile(turnaround, 0.5) / 1e3,
                Percentile(turnaround, 0.9) / 1e3, Mean(turnaround) / 1e3, Percentile(late, 0.5) / 1e3,
                Percentile(late, 0.9) / 1e3);
    std::fflush(stdout);
    return true;
  }

  static double Mean(const std::vector<int64_t>& values) {
    double sum = 0;
    for (int64_t v : values) sum += static_cast<double>(v);
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  }

  int master_;
  int64_t charNanos_;
  int64_t lastSeen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: ack_responder RATE [DOWNLOADS]\n");
    return 2;
  }
  const uint32_t rate = static_cast<uint32_t>(std::atoi(argv[1]));
  const int downloads = argc > 2 ? std::atoi(argv[2]) : 1;
  // Timers as exact as the kernel allows: the default slack is 50 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("ack_responder: pseudo-terminal");
    return 1;
  }
  const std::string path = ptsname(master);
  // Raw from the start, so that nothing is echoed; the setting outlives
  // this descriptor.
  int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
  termios settings{};
  tcgetattr(slave, &settings);
  cfmakeraw(&settings);
  tcsetattr(slave, TCSANOW, &settings);
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  Responder responder(master, rate);
  // Closed once the host has it open, so that the line does not hang up
  // before.
  bool opened = false;
  for (int i = 0; i < downloads; ++i) {
    pollfd p{master, POLLIN, 0};
    if (!opened) {
      poll(&p, 1, 30000);
      close(slave);
      opened = true;
    }
    if (!responder.Serve()) return 1;
  }
  // Open until the host has gone, so that it reads the last ACK.
  pollfd p{master, POLLIN, 0};
  for (int i = 0; i < 100 && poll(&p, 1, 100) >= 0 && (p.revents & POLLHUP) == 0; ++i) {
    char chunk[256];
    if (read(master, chunk, sizeof chunk) < 0) break;
  }
  return 0;
}
