// The open file of a service file, which ServiceFile.cpp reads and Save.cpp
// copies aside. Internal to the library.
#ifndef PRAXLOAD_SERVICEFILE_SHAREDREADER_H
#define PRAXLOAD_SERVICEFILE_SHAREDREADER_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/FileSystem.h"

namespace praxload {
namespace detail {

constexpr size_t kReadBufferSize = 64 * 1024;
// What a refill right after a long skip reads: a segment head and then some.
constexpr size_t kShortRefillSize = 4 * 1024;

// The open file of a service file and its one read position, shared by
// copies. Reads go through a buffer so that ReadByte is a pointer compare.
class SharedReader {
 public:
  // file is open on path, the name it was opened by.
  SharedReader(platform::FileHandle file, const std::string& path)
      : file_(file), path_(path), buffer_(new uint8_t[kReadBufferSize]) {
    cur_ = end_ = buffer_.get();
  }
  ~SharedReader() { platform::Close(file_); }
  SharedReader(const SharedReader&) = delete;
  SharedReader& operator=(const SharedReader&) = delete;

  uint8_t Next() { return cur_ != end_ ? *cur_++ : NextSlow(); }

  size_t Read(uint8_t* dest, size_t count) {
    size_t done = 0;
    while (done < count) {
      size_t buffered = static_cast<size_t>(end_ - cur_);
      if (buffered > 0) {
        size_t n = buffered < count - done ? buffered : count - done;
        std::memcpy(dest + done, cur_, n);
        cur_ += n;
        done += n;
      } else if (count - done >= kReadBufferSize) {
        // Large reads skip the buffer.
        if (eof_) break;
        int64_t n = platform::ReadAt(file_, dest + done, count - done, Position());
        if (n <= 0) {
          SetEnd(n < 0);
          break;
        }
        bufferStart_ = Position() + n;
        cur_ = end_ = buffer_.get();
        done += static_cast<size_t>(n);
      } else if (!Refill()) {
        break;
      }
    }
    return done;
  }

  // Moves the read position on by at most count bytes, not past the end of
  // the file as it is now, without reading them; returns how far. Within
  // the buffer it is a pointer move; beyond it the file's length is looked
  // up once (again only should the skip pass the length last seen), and
  // after a long skip the next refill reads only a little, since a walk
  // that skips far wants the few bytes there, not the buffer's worth.
  size_t Skip(size_t count) {
    size_t buffered = static_cast<size_t>(end_ - cur_);
    if (count <= buffered || eof_) {
      size_t n = count <= buffered ? count : buffered;
      cur_ += n;
      return n;
    }
    int64_t position = Position();
    int64_t left = knownLength_ - position;
    if (knownLength_ < 0 || left <= 0 || static_cast<uint64_t>(left) < count) {
      knownLength_ = Length();
      left = knownLength_ - position;
    }
    size_t n = left <= 0 ? 0 : static_cast<uint64_t>(left) < count ? static_cast<size_t>(left) : count;
    if (n <= buffered) {
      cur_ += n;
      return n;
    }
    bufferStart_ = position + static_cast<int64_t>(n);
    cur_ = end_ = buffer_.get();
    shortRefill_ = n >= kReadBufferSize / 2;
    return n;
  }

  // Clears the end-of-file and error state. Unless keepBuffer, the next
  // read sees the file as it is now, also if someone has changed it.
  void Seek(int64_t position, bool keepBuffer = false) {
    eof_ = failed_ = false;
    shortRefill_ = false;
    knownLength_ = -1;
    if (keepBuffer && position >= bufferStart_ && position <= bufferStart_ + (end_ - buffer_.get())) {
      cur_ = buffer_.get() + (position - bufferStart_);
      return;
    }
    bufferStart_ = position;
    cur_ = end_ = buffer_.get();
  }

  int64_t Length() const {
    platform::FileInfo info;
    return Describe(info) ? info.size : -1;
  }

  bool Describe(platform::FileInfo& info) const { return platform::Stat(file_, info); }

  // The name the file was opened by; it may name another file by now.
  const std::string& Path() const { return path_; }

  // The open file, for a copy within the system from Position() on; Seek
  // past what it took afterwards.
  platform::FileHandle Handle() const { return file_; }
  int64_t Position() const { return bufferStart_ + (cur_ - buffer_.get()); }

  // True once a read has failed for another reason than the end of file.
  bool Failed() const { return failed_; }
  // The system's error number of that read.
  int Error() const { return error_; }

 private:
  void SetEnd(bool failed) {
    eof_ = true;
    if (failed && !failed_) error_ = errno;
    failed_ = failed_ || failed;
  }

  bool Refill() {
    if (eof_) return false;
    bufferStart_ = Position();
    cur_ = end_ = buffer_.get();
    size_t want = shortRefill_ ? kShortRefillSize : kReadBufferSize;
    shortRefill_ = false;
    int64_t n = platform::ReadAt(file_, buffer_.get(), want, bufferStart_);
    if (n <= 0) {
      SetEnd(n < 0);
      return false;
    }
    end_ = buffer_.get() + n;
    return true;
  }

  uint8_t NextSlow() { return Refill() ? *cur_++ : 0; }

  platform::FileHandle file_;
  std::string path_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* cur_;
  uint8_t* end_;
  int64_t bufferStart_ = 0;  // file offset of buffer_[0]
  int64_t knownLength_ = -1;  // the length Skip last looked up; -1 for none
  bool shortRefill_ = false;
  bool eof_ = false;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace detail
}  // namespace praxload

#endif
