// Network port names: what rfc2217://HOST:PORT takes apart into, and why
// any other form is refused. The line itself is tested end to end against
// ser2net and hostile servers (tests/network).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "serial/NetworkLine.h"

namespace {

using praxserial::NetworkAddress;

struct NameCase {
  const char* name;
  const char* path;
  const char* host;  // nullptr: refused
  uint16_t port;
  const char* why;  // a part of the refusal
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class NetworkPortName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NetworkPortName, TakesHostAndPortOrSaysWhyNot) {
  const NameCase& c = GetParam();
  NetworkAddress address;
  std::string error;
  const bool taken = praxserial::ParseNetworkPortName(c.path, &address, &error);
  if (c.host != nullptr) {
    ASSERT_TRUE(taken) << error;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  } else {
    EXPECT_FALSE(taken);
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(error.rfind(c.path, 0), 0u) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NetworkPortName,
    ::testing::Values(NameCase{"IPv4", "rfc2217://127.0.0.1:2217", "127.0.0.1", 2217, ""},
                      NameCase{"IPv6InBrackets", "rfc2217://[::1]:4000", "::1", 4000, ""},
                      NameCase{"Name", "rfc2217://serial-server.local:65535", "serial-server.local", 65535, ""},
                      NameCase{"SchemeInCapitals", "RFC2217://host:1", "host", 1, ""},
                      NameCase{"NoPort", "rfc2217://host", nullptr, 0, "no port"},
                      NameCase{"EmptyPort", "rfc2217://host:", nullptr, 0, "not a number"},
                      NameCase{"PortZero", "rfc2217://host:0", nullptr, 0, "not a number from 1 to 65535"},
                      NameCase{"PortTooLarge", "rfc2217://host:65536", nullptr, 0, "not a number from 1 to 65535"},
                      NameCase{"Options", "rfc2217://host:2217?logging=debug", nullptr, 0, "not a number"},
                      NameCase{"NoHost", "rfc2217://:2217", nullptr, 0, "no host"},
                      NameCase{"BareIPv6", "rfc2217://::1:2217", nullptr, 0, "in brackets"},
                      NameCase{"UnclosedBracket", "rfc2217://[::1:2217", nullptr, 0, "no ]"},
                      NameCase{"NoColonAfterBracket", "rfc2217://[::1]2217", nullptr, 0, "no :PORT"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(NetworkPortNameTest, OnlyTheSchemePicksTheNetwork) {
  EXPECT_TRUE(praxserial::IsNetworkPortName("rfc2217://x:1"));
  EXPECT_TRUE(praxserial::IsNetworkPortName("Rfc2217://x:1"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("/dev/ttyUSB0"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("COM3"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("rfc2217:/x:1"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("socket://x:1"));
}

}  // namespace
