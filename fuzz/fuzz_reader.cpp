// The input is a whole file on disk. It is opened with its header and as a
// raw image; every getter is asked, and the data area is read to its end
// and past it. The header's validity, the data size and the data bytes are
// compared with a plain scan of the input.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "praxload/ServiceFile.h"

using fuzzsupport::HeaderScan;

namespace {

void AskEveryGetter(const CServiceFile& file) {
  size_t total = file.Filename().size() + file.Comment().size() + file.Command().size() +
                 file.AddressRange().size() + file.OrderNumber().size() + file.SWRevision().size() +
                 file.DeviceType().size() + file.Specials().size();
  FUZZ_CHECK(total < (1u << 20));
}

// Reads count bytes from the data area, then a few past its end.
std::string ReadData(CServiceFile& file, size_t count) {
  file.SeekToData();
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(file.ReadByte()));
  for (int i = 0; i < 4; ++i) file.ReadByte();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzzsupport::PathFor("reader.prg");
  testfiles::WriteFile(path, input);
  const HeaderScan scan = fuzzsupport::ScanHeader(input);

  {
    CServiceFile file(path, false);
    bool valid = file.IsValid();
    FUZZ_CHECK(valid == (scan.complete && !scan.storedCommand.empty()));
    FUZZ_CHECK(file.Filename() == path);
    AskEveryGetter(file);
    if (valid) {
      FUZZ_CHECK(!file.Command().empty());
      FUZZ_CHECK(file.PraxFileSize() == static_cast<int32_t>(size - scan.length));
      FUZZ_CHECK(ReadData(file, size - scan.length) == input.substr(scan.length));
      // A second parse must give the same answer.
      FUZZ_CHECK(file.IsValid());
    } else {
      ReadData(file, 16);
    }

    // A copy shares the open file; either may read or close first.
    CServiceFile copy(file);
    copy.SeekToData();
    copy.ReadByte();
    FUZZ_CHECK(copy.IsValid() == valid);
    AskEveryGetter(copy);

    // Open on an object that holds a file closes it and fails.
    FUZZ_CHECK(!file.Open(path, false));
    FUZZ_CHECK(!file.IsValid());
    // What the copy sees now is its own affair, but it must not break.
    file.ReadByte();
    copy.IsValid();
    ReadData(copy, 16);
  }

  {
    CServiceFile raw(path, true);
    FUZZ_CHECK(raw.IsValid());
    FUZZ_CHECK(raw.PraxFileSize() == 0);
    FUZZ_CHECK(raw.Command().empty());
    AskEveryGetter(raw);
    FUZZ_CHECK(ReadData(raw, size) == input);
  }
  return 0;
}
