// Writes a service file whose data area is made of real segments: lead
// byte, big-endian length, four further head bytes, chunked body, and a
// final segment. The bytes stay below 0x80 so that the file also goes
// through a seven-bit (old bootloader) line unchanged.
//
//   make_example OUT [LENGTH ...]    segment lengths, default 11800 9000 6000
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char kHeader[] =
    "PraxLoad demo firmware:[DL(4)]:00000000-0001FFFF:ORD-4711:V1.2.0:DemoBoard:PREFIX=D;:";

void AppendSegment(std::string& out, uint32_t length, uint8_t lead, uint32_t seed) {
  out.push_back(static_cast<char>(lead));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out += "\x01\x02\x03\x04";
  const uint32_t chunks = length == 0 ? 1 : (length + 1023) / 1024;
  uint32_t state = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < static_cast<uint64_t>(length) + chunks; ++i) {
    state = state * 1103515245u + 12345u;
    out.push_back(static_cast<char>((state >> 16) & 0x7F));
  }
}

const char kUsage[] =
    "usage: make_example OUT [LENGTH ...]\n"
    "Writes an example service file to OUT: a data area of segments of the LENGTHs given\n"
    "(default 11800 9000 6000) and a final segment, every byte below 0x80.\n"
    "A file whose name begins with '-' is written as ./-name.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // An option is never taken for the file to write.
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (first[0] == '-') {
    std::fprintf(stderr, "make_example: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  std::vector<uint32_t> lengths;
  for (int i = 2; i < argc; ++i) {
    unsigned long length = std::strtoul(argv[i], nullptr, 10);
    // Every byte of the head stays 7-bit, which also keeps the first
    // length byte at or below 120.
    if (length == 0 || (length & 0x80808080ul) != 0 || length > 0x78FFFFFFul) {
      std::fprintf(stderr, "make_example: %lu: a segment length is 1 to 0x78FFFFFF with no byte above 0x7F\n",
                   length);
      return 2;
    }
    lengths.push_back(static_cast<uint32_t>(length));
  }
  if (lengths.empty()) lengths = {11800, 9000, 6000};

  std::string file = kHeader;
  uint32_t seed = 1;
  for (uint32_t length : lengths) AppendSegment(file, length, 0x41, seed++);
  AppendSegment(file, 0, 0x5A, 0);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "make_example: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
