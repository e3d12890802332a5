// The station's record of every attempt: JSON Lines, one object per line,
// appended and on the disk before the port that made the attempt serves
// its next device. Several stations on one machine may share a log: each
// line goes out in one write to a file opened for appending, under an
// exclusive lock (flock), so lines never interleave; a torn last line (a
// station killed mid-write, a full disk) is ended before the next one is
// appended, never glued to it.
#ifndef PRAXLOAD_TOOLS_STATIONLOG_H
#define PRAXLOAD_TOOLS_STATIONLOG_H

#include <mutex>
#include <string>

namespace praxtool {

class StationLog {
 public:
  StationLog() = default;
  ~StationLog();
  StationLog(const StationLog&) = delete;
  StationLog& operator=(const StationLog&) = delete;

  // Opens path for appending, created (0644 less the umask) if missing. A
  // path that is a symbolic link, a FIFO or anything but a regular file,
  // or a file of another user, is refused as edit refuses such an output;
  // false with *error ("... is a symbolic link: not followed").
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return fd_ >= 0; }
  // Appends line (one JSON object, no newline) and flushes it to the disk;
  // false with *error ("disk full", the system's text) when it is not
  // whole on the disk. Safe from several threads.
  bool Append(const std::string& line, std::string* error);

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace praxtool

#endif
