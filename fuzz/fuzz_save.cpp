// Edit and save. Input: a flag byte (1: start from a raw image rather than
// a service file; 2: save over the file itself rather than to a new name),
// then for each of the seven fields a length byte and that many bytes (255:
// leave the field alone), then the data area.
//
// Checked: every field reads back exactly as it was set, from the saved
// object and from a fresh one; the data area arrives unchanged; or else
// Save refused, the target is as it was, and a refusal was due, for the
// reason it gives: the header would pass 2048 bytes, or a stored value
// ends in '\'.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "praxload/ServiceFile.h"

namespace {

enum Flags : uint8_t { kRawImage = 1, kInPlace = 2 };
enum Field { kComment, kCommand, kAddressRange, kOrderNumber, kSWRevision, kDeviceType, kSpecials, kFields };

using Fields = std::array<std::string, kFields>;

const char kBaseHeader[] = "base:[DL(4)]:00000000-0001FFFF:123:V1:T:S:";

Fields Read(const CServiceFile& file) {
  return {file.Comment(), file.Command(), file.AddressRange(), file.OrderNumber(),
          file.SWRevision(), file.DeviceType(), file.Specials()};
}

void Set(CServiceFile& file, int field, const std::string& value) {
  switch (field) {
    case kComment: file.SetComment(value); break;
    case kCommand: file.SetCommand(value); break;
    case kAddressRange: file.SetAddressRange(value); break;
    case kOrderNumber: file.SetOrderNumber(value); break;
    case kSWRevision: file.SetSWRevision(value); break;
    case kDeviceType: file.SetDeviceType(value); break;
    default: file.SetSpecials(value); break;
  }
}

// The stored form: AddressRange as its getter gives it, the others with
// each ':' escaped.
std::string Stored(int field, const std::string& value) {
  if (field == kAddressRange) return value;
  std::string out;
  for (char c : value) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

bool EveryColonEscaped(const std::string& stored) {
  for (size_t i = 0; i < stored.size(); ++i)
    if (stored[i] == ':' && (i == 0 || stored[i - 1] != '\\')) return false;
  return true;
}

std::string DataOf(CServiceFile& file, size_t count) {
  file.SeekToData();
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(file.ReadByte()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::InputReader input(data, size);
  const uint8_t flags = input.Byte();
  std::array<bool, kFields> set{};
  Fields values;
  for (int field = 0; field < kFields; ++field) {
    uint8_t length = input.Byte();
    set[field] = length != 255;
    if (set[field]) values[field] = input.Bytes(length);
  }
  const std::string area = input.Rest();

  const bool raw = (flags & kRawImage) != 0;
  const std::string source = fuzzsupport::PathFor(raw ? "image.bin" : "base.prg");
  const std::string target = (flags & kInPlace) ? source : fuzzsupport::PathFor("saved.prg");
  const std::string temp = CServiceFile::GetTempFilename();
  fuzzsupport::Remove(fuzzsupport::PathFor("saved.prg"));
  fuzzsupport::Remove(temp);
  testfiles::WriteFile(source, raw ? area : kBaseHeader + area);
  const std::string targetBefore = testfiles::FileExists(target) ? testfiles::ReadFile(target) : "";
  const bool targetExisted = testfiles::FileExists(target);

  CServiceFile file(source, raw);
  FUZZ_CHECK(file.IsValid());
  for (int field = 0; field < kFields; ++field) {
    if (!set[field]) continue;
    Set(file, field, values[field]);
  }
  const Fields expected = Read(file);
  for (int field = 0; field < kFields; ++field)
    if (set[field] && field != kAddressRange) FUZZ_CHECK(expected[field] == values[field]);
  FUZZ_CHECK(EveryColonEscaped(expected[kAddressRange]));

  size_t headerLength = 0;
  bool endsInBackslash = false;
  for (int field = 0; field < kFields; ++field) {
    std::string stored = Stored(field, expected[field]);
    headerLength += stored.size() + 1;
    endsInBackslash = endsInBackslash || (!stored.empty() && stored.back() == '\\');
  }
  const bool refusalDue = endsInBackslash || headerLength > 2048;

  if (!file.Save(target)) {
    FUZZ_CHECK(refusalDue);
    FUZZ_CHECK(file.LastSaveFailure() == (headerLength > 2048 ? praxload::SaveFailure::HeaderTooLong
                                                              : praxload::SaveFailure::FieldNotSavable));
    FUZZ_CHECK(testfiles::FileExists(target) == targetExisted);
    if (targetExisted) FUZZ_CHECK(testfiles::ReadFile(target) == targetBefore);
    FUZZ_CHECK(file.Filename() == source);
    FUZZ_CHECK(Read(file) == expected);
    return 0;
  }

  FUZZ_CHECK(!refusalDue);
  FUZZ_CHECK(file.LastSaveFailure() == praxload::SaveFailure::None);
  FUZZ_CHECK(!testfiles::FileExists(temp));
  FUZZ_CHECK(testfiles::ReadFile(target).size() == headerLength + area.size());
  const bool valid = !expected[kCommand].empty();
  FUZZ_CHECK(file.Filename() == target);
  FUZZ_CHECK(file.IsValid() == valid);
  FUZZ_CHECK(Read(file) == expected);

  CServiceFile reopened(target, false);
  FUZZ_CHECK(reopened.IsValid() == valid);
  FUZZ_CHECK(Read(reopened) == expected);
  FUZZ_CHECK(reopened.PraxFileSize() == static_cast<int32_t>(area.size()));
  FUZZ_CHECK(DataOf(reopened, area.size()) == area);
  return 0;
}
