/*
 * Checks two text helpers of the downloader: the splitting of a command field into entries, and
 * the setting of bit 7 on bytes with odd parity. Both run from tables in which a row pairs an
 * input with its exact expected output, malformed input included, so a change to either rule shows
 * up as a failed row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "RecordingHost.h"

using testhost::TestDownload;

namespace {

// unbracketed is what RemoveBrackets gives; entries are taken from the original field and lose
// their closing parentheses, so [X(1)(2)] gives X(1)(2) in the first and X(1(2 in the second.
struct ListCase {
  const char* field;
  const char* unbracketed;
  std::vector<std::string> entries;  // entries 1..n; entry n + 1 is empty
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << '"' << c.field << '"'; }

class CommandListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(CommandListTest, GivesEachEntryWithoutClosingParentheses) {
  const ListCase& c = GetParam();
  EXPECT_EQ(TestDownload::RemoveBrackets(c.field), c.unbracketed);
  for (size_t i = 0; i < c.entries.size(); ++i)
    EXPECT_EQ(TestDownload::ExtractCommand(c.field, static_cast<int>(i) + 1), c.entries[i]) << "entry " << i + 1;
  // Entries count from 1. One past the last, 0 and -1 all give the empty text, so an empty answer
  // alone does not tell an empty entry from the end of the list.
  EXPECT_EQ(TestDownload::ExtractCommand(c.field, static_cast<int>(c.entries.size()) + 1), "");
  EXPECT_EQ(TestDownload::ExtractCommand(c.field, 0), "");
  EXPECT_EQ(TestDownload::ExtractCommand(c.field, -1), "");
}

// A field that starts with a bracket loses its first and last characters, whatever the last one
// is: [AB gives A. Inside it, a closing bracket and the character after it become one semicolon,
// so [A] [B] turns into A] [B and then A;[B. Without an opening bracket the field stays as it is.
// Semicolons split even inside parentheses, as in X(a;b).
INSTANTIATE_TEST_SUITE_P(
    Lists, CommandListTest,
    ::testing::Values(ListCase{"[P(1)][Q(2)][R(3)]", "P(1);Q(2);R(3)", {"P(1", "Q(2", "R(3"}},
                      ListCase{"[A]", "A", {"A"}},
                      ListCase{"[DL(4)]", "DL(4)", {"DL(4"}},
                      ListCase{"A;B", "A;B", {"A", "B"}},
                      ListCase{"", "", {}},
                      // An empty entry ends the list for the handshake, though C follows.
                      ListCase{"[A][][C]", "A;;C", {"A", "", "C"}},
                      ListCase{"[X(a;b)]", "X(a;b)", {"X(a", "b"}},
                      ListCase{"[A] [B]", "A;[B", {"A", "[B"}},
                      ListCase{"[AB", "A", {"A"}},
                      ListCase{"[A", "", {}},
                      ListCase{"[", "", {}},
                      ListCase{"[A]]", "A;", {"A", ""}},
                      ListCase{"[X(1)(2)]", "X(1)(2)", {"X(1(2"}},
                      ListCase{"A];B[", "A];B[", {"A]", "B["}},
                      ListCase{" DL (4, x) ", " DL (4, x) ", {" DL (4, x "}}));

struct ParityCase {
  std::string plain;
  std::string even;
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << '"' << testhost::Printable(c.plain) << '"'; }

class EvenParityTest : public ::testing::TestWithParam<ParityCase> {};

TEST_P(EvenParityTest, SetsBitSevenOfBytesWithOddParity) {
  std::string text = GetParam().plain;
  // Works in place. For the empty text, &text[0] is the terminating NUL, so the pointer is still
  // valid.
  CPraxDownload::ConvertNonParityToEvenParity(&text[0]);
  EXPECT_EQ(text, GetParam().even);
}

// The comma is 0x2C with three bits set, so it becomes 0xAC; N is 0x4E with four and stays.
INSTANTIATE_TEST_SUITE_P(
    Texts, EvenParityTest,
    ::testing::Values(ParityCase{"", ""}, ParityCase{"\x02", "\x82"}, ParityCase{",", "\xAC"},
                      ParityCase{")", "\xA9"},
                      ParityCase{"No Program", "\x4E\x6F\xA0\x50\x72\x6F\xE7\x72\xE1\xED"},
                      // Bytes with bit 7 set stay, whatever their parity.
                      ParityCase{"\x80\x81\xFF", "\x80\x81\xFF"}));

// The first a is 0x61 with three bits set and becomes 0xE1. The one behind the NUL would change as
// well if the call read on.
TEST(EvenParity, StopsAtTheFirstNul) {
  char text[] = "a\0a";
  CPraxDownload::ConvertNonParityToEvenParity(text);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xE1);
  EXPECT_EQ(text[2], 'a');
}

// Null is no text: the call returns, where a dereference would end the
// child process before it exits normally.
TEST(EvenParity, NullTextIsIgnored) {
  EXPECT_EXIT(
      {
        CPraxDownload::ConvertNonParityToEvenParity(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
