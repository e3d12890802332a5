// Setting header fields: stored forms and what the getters give back.
#include <ostream>
#include <string>

#include "Fixture.h"

namespace {

// A value given to SetAddressRange and the text AddressRange then returns, which is the stored
// form with its escapes.
struct RangeCase {
  std::string value, stored;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.value); }

class AddressRangeTest : public ::testing::TestWithParam<RangeCase> {};

// The first '-' splits the range, colons are escaped, then each part is filled with zeros to eight
// characters. The backslash counts: "1:2" becomes "1\:2", four characters, so four zeros go in
// front. Longer parts stay whole.
TEST_P(AddressRangeTest, SetterNormalisesRange) {
  CServiceFile file("");
  file.SetAddressRange(GetParam().value);
  EXPECT_EQ(file.AddressRange(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AddressRangeTest,
    ::testing::Values(RangeCase{"", "00000000"}, RangeCase{"1FFFF", "0001FFFF"},
                      RangeCase{"0-1FFFF", "00000000-0001FFFF"}, RangeCase{"-", "00000000-00000000"},
                      RangeCase{"1FFFF0000", "1FFFF0000"}, RangeCase{"A-B-C", "0000000A-00000B-C"},
                      RangeCase{"abcdefgh", "abcdefgh"}, RangeCase{"12345678-9", "12345678-00000009"},
                      RangeCase{"1:2", "00001\\:2"}, RangeCase{"1:2-3:4", "00001\\:2-00003\\:4"},
                      RangeCase{"::::::::", "\\:\\:\\:\\:\\:\\:\\:\\:"}));

TEST(SetterTest, FieldsStoreEscapesAndGiveBackTheValue) {
  CServiceFile file("");
  // One file takes all values in turn, so "" after "a:b" also shows that an old value is cleared.
  for (const FieldAccess& field : kEscapedFields) {
    for (const char* value : {"a:b", "", ":", "\\:", "x\\y", "::a::"}) {
      (file.*field.set)(value);
      EXPECT_EQ((file.*field.get)(), value);
    }
  }
}

TEST(SetterTest, SetFilenameOnlyChangesTheName) {
  testfiles::TempDir dir;
  std::string path = dir / "f.prg";
  testfiles::WriteFile(path, "c:cmd:r:o:s:d:sp:DATA");
  CServiceFile file(path);
  file.SetFilename(dir / "other.prg");
  EXPECT_EQ(file.Filename(), dir / "other.prg");
  EXPECT_FALSE(testfiles::FileExists(dir / "other.prg"));
  EXPECT_TRUE(file.IsValid());
  file.SeekToData();
  // 'D' follows the seventh colon of the original file, so reading still uses that one after the
  // rename.
  EXPECT_EQ(file.ReadByte(), 'D');
}

}  // namespace
