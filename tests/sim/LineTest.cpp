#include "sim/Line.h"

#include <gtest/gtest.h>

#include "praxload/PraxDownload.h"

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

namespace praxsim {
namespace {

constexpr LineSetting k9600N{9600, Framing::k8N1};
constexpr LineSetting k9600E{9600, Framing::k7E1};
constexpr LineSetting k57600N{57600, Framing::k8N1};

struct ByteCase {
  uint8_t byte;
  LineSetting sender;
  LineSetting receiver;
  std::optional<uint8_t> arrives;
};

void PrintTo(const ByteCase& c, std::ostream* os) {
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(c.byte));
  *os << byte << " sent at " << ToString(c.sender) << ", read at " << ToString(c.receiver);
}

class TransmitByteTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(TransmitByteTest, ReceiverDecodesAtItsOwnSetting) {
  const ByteCase& c = GetParam();
  EXPECT_EQ(TransmitByte(c.byte, c.sender, c.receiver), c.arrives);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransmitByteTest,
    ::testing::Values(
        // Same setting at 8N1: every byte as it is.
        ByteCase{0x00, k9600N, k9600N, 0x00}, ByteCase{0xE1, k9600N, k9600N, 0xE1},
        // 7E1 both ways: bit 7 cannot cross.
        ByteCase{'a', k9600E, k9600E, 'a'}, ByteCase{0xE1, k9600E, k9600E, 0x61},
        // 7E1 sender, 8N1 receiver: the parity bit reads as bit 7.
        ByteCase{'a', k9600E, k9600N, 0xE1}, ByteCase{'N', k9600E, k9600N, 'N'},
        ByteCase{0x02, k9600E, k9600N, 0x82},
        // 8N1 sender, 7E1 receiver: bit 7 must be the parity bit.
        ByteCase{0xE1, k9600N, k9600E, 'a'}, ByteCase{'N', k9600N, k9600E, 'N'},
        ByteCase{'a', k9600N, k9600E, std::nullopt}, ByteCase{0x82, k9600N, k9600E, 0x02},
        // Different baud rates garble the frame, whatever the framing.
        ByteCase{'N', k9600N, k57600N, std::nullopt}, ByteCase{'N', k57600N, k9600E, std::nullopt},
        ByteCase{'N', LineSetting{0, Framing::k8N1}, LineSetting{0, Framing::k8N1}, std::nullopt}));

TEST(TransmitBytesTest, EvenParityTextSentAt8N1ArrivesPlainAt7E1) {
  const std::string plain = "\x02" "DL(4,57600)";
  std::string evenParity;
  for (char c : plain) evenParity.push_back(static_cast<char>(EvenParityForm(static_cast<uint8_t>(c))));
  EXPECT_EQ(evenParity, "\x82\x44\xCC\x28\xB4\xAC\x35\xB7\x36\x30\x30\xA9");
  std::string out;
  EXPECT_EQ(TransmitBytes(reinterpret_cast<const uint8_t*>(evenParity.data()), evenParity.size(), k9600N,
                          k9600E, out),
            plain.size());
  EXPECT_EQ(out, plain);
}

TEST(TransmitBytesTest, AppendsOnlyWhatArrives) {
  const std::string sent = "No Program";
  std::string out = "x";
  EXPECT_EQ(TransmitBytes(reinterpret_cast<const uint8_t*>(sent.data()), sent.size(), k9600N, k9600E, out), 6u);
  // ' ', 'g', 'a' and 'm' have odd parity but a clear bit 7.
  EXPECT_EQ(out, "xNoPror");
}

TEST(LineSettingTest, ParsesTheTwoBootModeTexts) {
  EXPECT_EQ(ParseLineSetting("9600,8,N,1"), k9600N);
  EXPECT_EQ(ParseLineSetting("9600,7,E,1"), k9600E);
  EXPECT_EQ(ParseLineSetting("9600,8,E,1"), std::nullopt);
  EXPECT_EQ(ParseLineSetting(",8,N,1"), std::nullopt);
  EXPECT_EQ(ToString(k9600E), "9600,7,E,1");
}

// The downloader's boot-mode texts and its even-parity conversion are the
// source; the line code's settings and parity form must say the same.
TEST(LineSettingTest, BootSettingsAreTheDownloadersTexts) {
  CPraxDownload downloader(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ToString(praxline::kBoot8N1), downloader.GetBootModePara());
  downloader.SetOldBootloaderMode(true);
  EXPECT_EQ(ToString(praxline::kBoot7E1), downloader.GetBootModePara());
}

TEST(LineSettingTest, EvenParityFormIsTheDownloadersForSevenBitText) {
  for (int byte = 1; byte < 0x80; ++byte) {
    char text[2] = {static_cast<char>(byte), 0};
    CPraxDownload::ConvertNonParityToEvenParity(text);
    EXPECT_EQ(static_cast<uint8_t>(text[0]), EvenParityForm(static_cast<uint8_t>(byte))) << byte;
  }
}

TEST(LineSettingTest, DownloadBaudTextThatIsNoNumberGivesADeadLine) {
  EXPECT_EQ(DownloadLineSetting("115200"), (LineSetting{115200, Framing::k8N1}));
  EXPECT_EQ(DownloadLineSetting("fast").baud, 0u);
  EXPECT_EQ(DownloadLineSetting("").baud, 0u);
  EXPECT_EQ(DownloadLineSetting("0").baud, 0u);
}

TEST(WireTimeTest, TenBitsAByteRoundedUp) {
  EXPECT_EQ(WireTimeMicros(96, k9600N), 100000u);
  EXPECT_EQ(WireTimeMicros(1, k57600N), 174u);
  EXPECT_EQ(WireTimeMicros(5, LineSetting{0, Framing::k8N1}), 0u);
}

}  // namespace
}  // namespace praxsim
