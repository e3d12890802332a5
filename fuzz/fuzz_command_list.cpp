// The input is a Command field. Every entry is taken out with
// ExtractCommand, index 0 and negative indices included, and the entries
// are checked against the list they came from: joined with ';' they give
// the list without brackets and without ')'.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "praxload/PraxDownload.h"

namespace {

bool Send(const uint8_t*, uint32_t) { return true; }
int32_t Receive(uint8_t*, uint32_t, uint8_t) { return 0; }
void Progress(const char*, double) {}
void Error(int32_t) {}
void Mode(TyDriverMode) {}

// The list operations are protected steps of the downloader.
class CommandList : public CPraxDownload {
 public:
  CommandList() : CPraxDownload(Send, Receive, Progress, Error, Mode) {}
  using CPraxDownload::ExtractCommand;
  using CPraxDownload::RemoveBrackets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string field(reinterpret_cast<const char*>(data), size);

  const std::string flat = CommandList::RemoveBrackets(field);
  FUZZ_CHECK(flat.size() <= field.size());
  if (field.empty() || field[0] != '[') FUZZ_CHECK(flat == field);

  for (int index : {0, -1, -2, INT_MIN}) FUZZ_CHECK(CommandList::ExtractCommand(field, index).empty());

  const int entries = static_cast<int>(std::count(flat.begin(), flat.end(), ';')) + 1;
  std::string joined;
  for (int index = 1; index <= entries; ++index) {
    std::string entry = CommandList::ExtractCommand(field, index);
    FUZZ_CHECK(entry.find(';') == std::string::npos);
    FUZZ_CHECK(entry.find(')') == std::string::npos);
    if (index > 1) joined += ';';
    joined += entry;
  }
  std::string expected = flat;
  expected.erase(std::remove(expected.begin(), expected.end(), ')'), expected.end());
  FUZZ_CHECK(joined == expected);

  FUZZ_CHECK(CommandList::ExtractCommand(field, entries + 1).empty());
  FUZZ_CHECK(CommandList::ExtractCommand(field, INT_MAX).empty());
  return 0;
}
