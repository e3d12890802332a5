#include "sim/Faults.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace praxsim {
namespace {

struct GoodSpec {
  // Both the input and the expected output, so it has to be written just as FormatFaults writes
  // it: a repeat count of 1 is left out.
  const char* text;
  FaultList faults;
};

void PrintTo(const GoodSpec& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class GoodFaultSpecTest : public ::testing::TestWithParam<GoodSpec> {};

TEST_P(GoodFaultSpecTest, ParsesAndFormatsBack) {
  FaultList parsed;
  std::string error;
  ASSERT_TRUE(ParseFaults(GetParam().text, parsed, &error)) << error;
  EXPECT_EQ(parsed, GetParam().faults);
  EXPECT_EQ(FormatFaults(parsed), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Specs, GoodFaultSpecTest,
    ::testing::Values(
        GoodSpec{"", {}}, GoodSpec{"nak:3", {{FaultKind::kNak, 3, 1}}},
        GoodSpec{"nak:3x2", {{FaultKind::kNak, 3, 2}}},
        GoodSpec{"nak-forever:5", {{FaultKind::kNakForever, 5, 1}}},
        GoodSpec{"garbage:2", {{FaultKind::kGarbage, 2, 1}}}, GoodSpec{"empty:2", {{FaultKind::kEmpty, 2, 1}}},
        GoodSpec{"silent-handshake", {{FaultKind::kSilentHandshake, 0, 1}}},
        GoodSpec{"silent-erase", {{FaultKind::kSilentErase, 0, 1}}},
        GoodSpec{"split-answer", {{FaultKind::kSplitAnswer, 0, 1}}},
        GoodSpec{"nul-before-ack:1", {{FaultKind::kNulBeforeAck, 1, 1}}},
        GoodSpec{"ack-nak:1", {{FaultKind::kAckNak, 1, 1}}},
        GoodSpec{"silent-after:0", {{FaultKind::kSilentAfter, 0, 1}}},
        GoodSpec{"nak:1x4,silent-after:9", {{FaultKind::kNak, 1, 4}, {FaultKind::kSilentAfter, 9, 1}}}));

class BadFaultSpecTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadFaultSpecTest, IsRefusedWithAReasonAndLeavesTheListAlone) {
  // Starts with an entry, so that a half-done parse of "nak:1," would show.
  FaultList faults{{FaultKind::kGarbage, 7, 1}};
  std::string error;
  EXPECT_FALSE(ParseFaults(GetParam(), faults, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(faults, (FaultList{{FaultKind::kGarbage, 7, 1}}));
}

// Packet numbers for nak start at 1, a repeat after x must be at least 1, and garbage takes no
// repeat.
INSTANTIATE_TEST_SUITE_P(Specs, BadFaultSpecTest,
                         ::testing::Values("nak", "nak:", "nak:0", "nak:x2", "nak:3x", "nak:3x0", "garbage:2x2",
                                           "nak:-1", "bogus:1", "silent-erase:1", "nak:1,", ",nak:1",
                                           "nak:1,,garbage:2", "NAK:1", "nak:12345678901"));

}  // namespace
}  // namespace praxsim
