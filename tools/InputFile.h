// A file named on the command line, opened without ever blocking (a FIFO
// or a device would otherwise hold the open or the first read) and taken
// only when it is a regular file.
#ifndef PRAXLOAD_TOOLS_INPUTFILE_H
#define PRAXLOAD_TOOLS_INPUTFILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace praxtool {

// "a directory", "a FIFO (named pipe)", "a character device", ...; empty
// for a regular file.
std::string KindOf(mode_t mode);

// Why path cannot serve as an input file, naming what it is ("is a
// directory, not a regular file"); empty when it can. Follows links.
std::string NotRegularReason(const std::string& path);

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens path for reading; false with *error saying why ("cannot be
  // opened: No such file or directory", "is a directory, ...").
  bool Open(const std::string& path, std::string* error);
  uint64_t Size() const { return size_; }
  // Reads up to count bytes at offset; returns how many (0 at the end or
  // on a read error).
  size_t ReadAt(uint64_t offset, uint8_t* dest, size_t count) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A sequential reader over an InputFile from a starting offset: the byte
// source that the segment walk takes.
class FileSource {
 public:
  FileSource(const InputFile& file, uint64_t offset) : file_(file), offset_(offset) {}
  size_t Read(uint8_t* dest, size_t count);
  size_t Skip(size_t count);

 private:
  const InputFile& file_;
  uint64_t offset_;
};

}  // namespace praxtool

#endif
