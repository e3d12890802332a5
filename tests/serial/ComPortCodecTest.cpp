// The Telnet / port control codec against byte sequences as a server sends
// them: each case fed at once and byte by byte, which must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "serial/ComPortCodec.h"

namespace {

using praxserial::ComPortCodec;
using praxserial::ComPortCommand;

// Takes int because a braced list of char would reject values such as 255 as narrowing where char
// is signed. Zero bytes are kept, since the string is built by push_back and not from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241;
constexpr int BINARY = 0, ECHO_ = 1, SGA = 3, TTYPE = 24, COMPORT = 44;

// What ser2net says on a new connection before any request of ours.
const std::string kServerOpening = Bytes({IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, ECHO_, IAC, DONT, ECHO_, IAC, DO, BINARY,
                                         IAC, WILL, BINARY, IAC, DO, COMPORT});
// The least a server must say for Ready(): binary agreed in both directions and port control
// accepted. These are answers to what Start() sent, so the codec gives no reply to them.
const std::string kAgreed = Bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COMPORT});

struct FeedCase {
  const char* name;
  std::string input;
  std::string data;   // handed out as data
  std::string reply;  // sent back to the server
  // State after the whole input, so a later refusal or withdrawal turns it false again.
  bool ready;
  const char* fault;  // a part of the fault text, or "" for none
};

void PrintTo(const FeedCase& c, std::ostream* out) { *out << c.name; }

class ServerInput : public ::testing::TestWithParam<FeedCase> {};

// What one codec made of an input. Feed() appends to data and reply, so the results of many small
// calls add up to those of one large call.
struct Fed {
  std::string data;
  std::string reply;
  bool ready = false;
  std::string fault;
};

Fed FeedStarted(const std::string& input, bool byteByByte) {
  ComPortCodec codec;
  // The opening requests go into a string of their own, so that reply holds nothing but the
  // codec's reaction to the input.
  std::string start;
  codec.Start(&start);
  Fed fed;
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  if (byteByByte) {
    // One byte per call cuts each command, doubled IAC and subnegotiation in the middle, so the
    // codec must carry its state from one call to the next.
    for (size_t i = 0; i < input.size(); ++i) codec.Feed(bytes + i, 1, &fed.data, &fed.reply);
  } else {
    codec.Feed(bytes, input.size(), &fed.data, &fed.reply);
  }
  fed.ready = codec.Ready();
  fed.fault = codec.Fault();
  return fed;
}

TEST_P(ServerInput, GivesItsDataRepliesAndState) {
  const FeedCase& c = GetParam();
  for (bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "at once");
    const Fed fed = FeedStarted(c.input, byteByByte);
    EXPECT_EQ(fed.data, c.data);
    EXPECT_EQ(fed.reply, c.reply);
    EXPECT_EQ(fed.ready, c.ready);
    // An empty expected text needs its own branch: find("") succeeds in any string and would let
    // an unexpected fault pass.
    if (*c.fault == '\0') {
      EXPECT_EQ(fed.fault, "");
    } else {
      EXPECT_NE(fed.fault.find(c.fault), std::string::npos) << fed.fault;
    }
  }
}

// With the option byte this is one byte more than kMaxSubnegotiation, and no IAC SE closes it.
const std::string kLongSub = Bytes({IAC, SB, COMPORT}) + std::string(ComPortCodec::kMaxSubnegotiation, 'x');

// Ready is true only in cases that contain the full agreement and no later fault. In
// CutOffSubnegotiationEndsAtTheCommand the IAC WILL inside the subnegotiation ends it and still
// takes effect: TTYPE is refused and the c after it is data. In BinaryWithdrawnAndAcknowledged the
// withdrawal is answered, but the a behind it is not handed out. Four IAC bytes in a row give two
// data bytes.
INSTANTIATE_TEST_SUITE_P(
    Codec, ServerInput,
    ::testing::Values(
        // Suppress-go-ahead taken both ways, echo refused, ours agreed
        // without a second word.
        FeedCase{"Ser2netOpening", kServerOpening, "", Bytes({IAC, DO, SGA, IAC, WILL, SGA, IAC, DONT, ECHO_}), true, ""},
        FeedCase{"AgreedOnly", kAgreed, "", "", true, ""},
        FeedCase{"AgreementRepeatedIsNotAnswered", kAgreed + kAgreed, "", "", true, ""},
        FeedCase{"UnknownOptionRefusedEachTime", Bytes({IAC, DO, TTYPE, IAC, DO, TTYPE, IAC, WILL, TTYPE}), "",
                 Bytes({IAC, WONT, TTYPE, IAC, WONT, TTYPE, IAC, DONT, TTYPE}), false, ""},
        FeedCase{"DisableOfWhatIsOffIsNotAnswered", Bytes({IAC, DONT, TTYPE, IAC, WONT, ECHO_}), "", "", false, ""},
        FeedCase{"BinaryRefused", Bytes({IAC, WONT, BINARY}), "", "", false, "refuses binary transmission"},
        FeedCase{"PortControlRefused", Bytes({IAC, DONT, COMPORT}), "", "", false, "refuses port control"},
        FeedCase{"BinaryWithdrawnAndAcknowledged", kAgreed + Bytes({IAC, DONT, BINARY, 'a'}), "",
                 Bytes({IAC, WONT, BINARY}), false, "turned off binary transmission"},
        FeedCase{"DoubledIacIsOneDataByte", kAgreed + Bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}),
                 Bytes({'a', 0xFF, 'b', 0xFF, 0xFF}), "", true, ""},
        FeedCase{"CommandsWithoutOptionLeaveNoData", kAgreed + Bytes({'a', IAC, NOP, 'b', IAC, 242, 'c'}), "abc", "", true,
                 ""},
        FeedCase{"IacBeforeANonCommandDropsBoth", kAgreed + Bytes({'a', IAC, 'Z', 'b'}), "ab", "", true, ""},
        FeedCase{"AnswerLeavesNoData",
                 kAgreed + Bytes({'a', IAC, SB, COMPORT, 101, 0, 0, 0x25, 0x80, IAC, SE, 'b'}), "ab", "", true, ""},
        FeedCase{"CutOffSubnegotiationEndsAtTheCommand",
                 kAgreed + Bytes({IAC, SB, COMPORT, 101, 1, IAC, WILL, TTYPE, 'c'}), "c", Bytes({IAC, DONT, TTYPE}), true,
                 ""},
        FeedCase{"EndlessSubnegotiationIsAFault", kAgreed + kLongSub + "after", "", "", false, "longer than"},
        FeedCase{"DataAfterAFaultIsNotHandedOut", Bytes({IAC, WONT, BINARY}) + std::string("data"), "", "", false,
                 "refuses"}),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

TEST(ComPortCodecTest, OpeningRequestsBinaryBothWaysAndOffersPortControl) {
  ComPortCodec codec;
  std::string out;
  codec.Start(&out);
  // Binary takes two requests, as Telnet agrees on an option for each direction separately: WILL
  // for what the client sends, DO for what it receives.
  EXPECT_EQ(out, Bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COMPORT}));
  EXPECT_FALSE(codec.Ready());
}

struct EscapeCase {
  const char* name;
  std::string data;
  std::string wire;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class DataEscape : public ::testing::TestWithParam<EscapeCase> {};

// Checks AppendData() and NeedsEscape() against the same pair, then feeds the wire form to a codec
// that must give the data back. That codec was never started, so doubled IACs are undone before
// any agreement too.
TEST_P(DataEscape, DoublesEachIacAndNothingElse) {
  const EscapeCase& c = GetParam();
  const auto* data = reinterpret_cast<const uint8_t*>(c.data.data());
  // Text already in the buffer must stay in front of what AppendData() adds.
  std::string wire = "head";
  ComPortCodec::AppendData(data, c.data.size(), &wire);
  EXPECT_EQ(wire, "head" + c.wire);
  // The two forms differ exactly when the data holds an IAC.
  EXPECT_EQ(ComPortCodec::NeedsEscape(data, c.data.size()), c.data != c.wire);
  // The server's side of the same rule gives the data back.
  ComPortCodec codec;
  std::string back, reply;
  codec.Feed(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size(), &back, &reply);
  EXPECT_EQ(back, c.data);
}

// Plain holds 0xFE and 0xF0, the values of DONT and SE, which stay single: without an IAC before
// them they are data.
INSTANTIATE_TEST_SUITE_P(
    Codec, DataEscape,
    ::testing::Values(EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", Bytes({0, 'a', 0x0D, 0xFE, 0xF0}), Bytes({0, 'a', 0x0D, 0xFE, 0xF0})},
                      EscapeCase{"One", Bytes({0xFF}), Bytes({0xFF, 0xFF})},
                      EscapeCase{"AtBothEnds", Bytes({0xFF, 'x', 0xFF}), Bytes({0xFF, 0xFF, 'x', 0xFF, 0xFF})},
                      EscapeCase{"Run", Bytes({0xFF, 0xFF, 0xFF}), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(ComPortCodecTest, CommandsCarryTheirValueEscaped) {
  std::string out;
  ComPortCodec::AppendBaudRate(9600, &out);
  // 9600 is 0x2580, sent as four bytes with the highest first.
  EXPECT_EQ(out, Bytes({IAC, SB, COMPORT, 1, 0, 0, 0x25, 0x80, IAC, SE}));
  out.clear();
  // 115455 is 0x0001C2FF: its low byte is IAC.
  ComPortCodec::AppendBaudRate(115455, &out);
  // The doubled 0xFF keeps the value's low byte from being read as the IAC that starts the closing
  // IAC SE.
  EXPECT_EQ(out, Bytes({IAC, SB, COMPORT, 1, 0, 1, 0xC2, 0xFF, 0xFF, IAC, SE}));
  out.clear();
  ComPortCodec::AppendValue(ComPortCommand::kPurgeData, praxserial::comport::kPurgeBoth, &out);
  EXPECT_EQ(out, Bytes({IAC, SB, COMPORT, 12, 3, IAC, SE}));
}

// An answer carries the number of its command plus 100, so 101 answers the baud rate command 1.
// One input holds good answers first, then four subnegotiations that must leave the recorded
// values alone.
TEST(ComPortCodecTest, RecordsEachAnswerWithItsValue) {
  ComPortCodec codec;
  std::string start, data, reply;
  codec.Start(&start);
  const std::string input =
      kAgreed +
      // 115455 with its IAC doubled, twice; then 8 data bits, even parity.
      Bytes({IAC, SB, COMPORT, 101, 0, 1, 0xC2, 0xFF, 0xFF, IAC, SE}) +
      Bytes({IAC, SB, COMPORT, 101, 0, 1, 0xC2, 0xFF, 0xFF, IAC, SE}) + Bytes({IAC, SB, COMPORT, 102, 8, IAC, SE}) +
      Bytes({IAC, SB, COMPORT, 103, 3, IAC, SE}) +
      // A baud rate of three bytes and a parity of two are dropped.
      Bytes({IAC, SB, COMPORT, 101, 0, 0x25, 0x80, IAC, SE}) + Bytes({IAC, SB, COMPORT, 103, 1, 1, IAC, SE}) +
      // Another option's subnegotiation, and a client's command sent back.
      Bytes({IAC, SB, TTYPE, 0, 'x', IAC, SE}) + Bytes({IAC, SB, COMPORT, 2, 7, IAC, SE});
  codec.Feed(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &data, &reply);
  EXPECT_EQ(data, "");
  // The same answer twice counts twice, so a caller can tell a new answer from the old one even
  // when the value has not changed.
  EXPECT_EQ(codec.LastAnswer(ComPortCommand::kSetBaudRate).count, 2u);
  EXPECT_EQ(codec.LastAnswer(ComPortCommand::kSetBaudRate).value, 115455u);
  EXPECT_EQ(codec.LastAnswer(ComPortCommand::kSetDataSize).count, 1u);
  // The command 2 with value 7 that came back has the client's number and not 102, so the 8
  // stands.
  EXPECT_EQ(codec.LastAnswer(ComPortCommand::kSetDataSize).value, 8u);
  EXPECT_EQ(codec.LastAnswer(ComPortCommand::kSetParity).count, 1u);
  // The later parity answer has two value bytes and must not replace the 3.
  EXPECT_EQ(codec.LastAnswer(ComPortCommand::kSetParity).value, 3u);
  // The four odd subnegotiations at the end raise this count by three, not four.
  EXPECT_EQ(codec.Dropped(), 3u);
}

TEST(ComPortCodecTest, ServerFlowControlSuspendsUntilResumed) {
  ComPortCodec codec;
  std::string start, data, reply;
  codec.Start(&start);
  const std::string suspend = kAgreed + Bytes({IAC, SB, COMPORT, 108, IAC, SE});
  codec.Feed(reinterpret_cast<const uint8_t*>(suspend.data()), suspend.size(), &data, &reply);
  EXPECT_TRUE(codec.Suspended());
  // The agreement is not repeated: the suspension and the options both outlast the first Feed().
  const std::string resume = Bytes({IAC, SB, COMPORT, 109, IAC, SE});
  codec.Feed(reinterpret_cast<const uint8_t*>(resume.data()), resume.size(), &data, &reply);
  EXPECT_FALSE(codec.Suspended());
}

}  // namespace
