// The device on its own, driven byte by byte as a host behind a real line
// would drive it.
#include "sim/Device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestFiles.h"

namespace praxsim {
namespace {

const std::string kRange = "00000000-0001FFFF";

class DeviceTest : public ::testing::Test {
 protected:
  DeviceConfig Config(BootloaderKind kind = BootloaderKind::kNew) {
    DeviceConfig config;
    config.kind = kind;
    config.addressRange = kRange;
    // The device reads now_ through the fixture on each call of the clock, so a test moves time by
    // changing now_ even after the device is built.
    config.clock = [this] { return now_; };
    return config;
  }

  static void Send(Device& device, const std::string& bytes) {
    device.HostSend(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  static std::string Read(Device& device, size_t maxCount = 50) {
    std::string buffer(maxCount, '\0');
    // Cut to the count HostRead returns, so silence reads as an empty string.
    buffer.resize(device.HostRead(reinterpret_cast<uint8_t*>(&buffer[0]), maxCount));
    return buffer;
  }
  // Brings a new device through its handshake and erase at 57600.
  void EnterTransfer(Device& device) {
    Send(device, "DL(4,57600)");
    // The device answers at the new rate; left at 9600, the host would read nothing here.
    device.SetHostLine(LineSetting{57600, Framing::k8N1});
    ASSERT_EQ(Read(device), "NOW IN DOWNLOAD MODE\r\n");
    Send(device, kRange + "\r");
    now_ += device.Config().eraseTimeMs;
    ASSERT_EQ(Read(device), "\x06\r");
  }

  uint64_t now_ = 0;
};

TEST_F(DeviceTest, NoProgramComesEveryIntervalAndReadsTakeWholeMessages) {
  Device device(Config());
  now_ = 199;
  EXPECT_EQ(Read(device), "");
  EXPECT_EQ(device.NextOutputTime(), 200u);
  now_ = 600;  // three messages are waiting now
  // Messages of ten bytes fell due at 200, 400 and 600. Twenty bytes hold two of them; fifteen
  // hold one, and the five spare bytes stay unused because a message is not split.
  EXPECT_EQ(Read(device, 20), "No ProgramNo Program");
  EXPECT_EQ(Read(device, 15), "No Program");
  EXPECT_EQ(Read(device, 15), "");
}

TEST_F(DeviceTest, OldDeviceIsHeardInEvenParityFormAt8N1AndPlainAt7E1) {
  Device device(Config(BootloaderKind::kOld));
  now_ = 200;
  // The count of set bits decides bit 7: 'N' (0x4E) has four and stays, the space (0x20) has one
  // and becomes 0xA0, 'g' (0x67) has five and becomes 0xE7.
  EXPECT_EQ(Read(device), "\x4E\x6F\xA0\x50\x72\x6F\xE7\x72\xE1\xED");
  device.SetHostLine(kBoot7E1);
  now_ = 400;
  EXPECT_EQ(Read(device), "No Program");
}

TEST_F(DeviceTest, NothingIsHeardAtAnotherBaudRate) {
  Device device(Config());
  device.SetHostLine(LineSetting{57600, Framing::k8N1});
  now_ = 1000;
  EXPECT_EQ(Read(device), "");
  // Five ten-byte messages, due at 200 to 1000, were sent and lost.
  EXPECT_EQ(device.Stats().bytesDropped, 50u);
}

TEST_F(DeviceTest, NewDeviceSwitchesToTheBaudRateOfThePlainFrame) {
  Device device(Config());
  // The literal is split because the D would otherwise be read as a further hex digit of \x01.
  // Bytes ahead of the frame do not spoil it.
  Send(device, "junk\x01" "DL(4,115200)");
  EXPECT_EQ(device.State(), DeviceState::kAwaitErase);
  EXPECT_EQ(device.AcceptedEntry(), "DL(4");
  EXPECT_EQ(device.AcceptedBaudText(), "115200");
  EXPECT_EQ(device.DeviceLine(), (LineSetting{115200, Framing::k8N1}));
  EXPECT_EQ(Read(device), "");  // the host is still at 9600
}

TEST_F(DeviceTest, OldDeviceTakesOnlyTheStxFrameAndStaysAt7E1) {
  Device device(Config(BootloaderKind::kOld));
  device.SetHostLine(kBoot7E1);
  // At 7E1 this text arrives intact, so it is the missing STX that gets the frame ignored.
  Send(device, "DL(4,57600)");
  EXPECT_EQ(device.State(), DeviceState::kBoot);
  EXPECT_EQ(device.Stats().framesIgnored, 1u);
  // The library sends STX and the frame in even-parity form, at 8N1 or 7E1.
  Send(device, "\x82\x44\xCC\x28\xB4\xAC\x35\xB7\x36\x30\x30\xA9");
  EXPECT_EQ(device.State(), DeviceState::kAwaitErase);
  EXPECT_EQ(device.DeviceLine(), kBoot7E1);
  EXPECT_EQ(Read(device), "NOW IN DOWNLOAD MODE\r\n");
}

TEST_F(DeviceTest, FrameOfAnEntryNotInTheListIsIgnored) {
  DeviceConfig config = Config();
  config.acceptedEntries = {"DL(4"};
  Device device(config);
  Send(device, "UP(1,57600)");
  EXPECT_EQ(device.State(), DeviceState::kBoot);
  Send(device, "DL(4,57600)");
  EXPECT_EQ(device.State(), DeviceState::kAwaitErase);
}

TEST_F(DeviceTest, EraseOfAnotherRangeIsRefusedAndTheRightOneAcknowledgedAfterTheEraseTime) {
  Device device(Config());
  Send(device, "DL(4,57600)");
  device.SetHostLine(LineSetting{57600, Framing::k8N1});
  // Takes the handshake answer away, so that the next read shows the reply to the erase command
  // alone.
  Read(device);
  // The same range as numbers but not as text, and that is enough for a refusal.
  Send(device, "0-1FFFF\r");
  EXPECT_EQ(Read(device), "\x15\r");
  EXPECT_EQ(device.State(), DeviceState::kAwaitErase);
  Send(device, kRange + "\r");
  EXPECT_EQ(device.EraseCommand(), kRange);
  // One millisecond short of the default erase time of 1500.
  now_ += 1499;
  EXPECT_EQ(Read(device), "");
  now_ += 1;
  EXPECT_EQ(Read(device), "\x06\r");
  EXPECT_EQ(device.State(), DeviceState::kTransfer);
}

// However the host's writes split the stream, the packets come out the same.
class DevicePieceTest : public DeviceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DevicePieceTest, PacketsAreFoundInAStreamCutAnywhere) {
  const std::string data = testfiles::DataArea({1000, 1024, 1025, 3000});
  Device device(Config());
  EnterTransfer(device);
  for (size_t at = 0; at < data.size(); at += GetParam()) Send(device, data.substr(at, GetParam()));
  EXPECT_EQ(device.State(), DeviceState::kComplete);
  EXPECT_EQ(device.Flashed(), data);
  // One packet per chunk: 1 + 1 + 2 + 3 + the final segment's.
  EXPECT_EQ(device.Stats().packets, 8u);
  std::string acks;
  for (int i = 0; i < 8; ++i) acks += "\x06\r";
  EXPECT_EQ(Read(device, 100), acks);
}

// 1 cuts at every byte, 9 is the length of a segment's head, 10 that of the final segment, and
// 1034 that of a head with a full packet. 5000 cuts the area once, and the last value sends it
// whole.
INSTANTIATE_TEST_SUITE_P(Pieces, DevicePieceTest, ::testing::Values(1, 9, 10, 1034, 5000, 1u << 20));

TEST_F(DeviceTest, ChecksumModeKeepsNoDataButTheSameChecksum) {
  const std::string data = testfiles::DataArea({5000, 70});
  for (ChecksumKind kind : {ChecksumKind::kFnv1a64, ChecksumKind::kCrc32}) {
    DeviceConfig config = Config();
    config.record = RecordMode::kChecksum;
    config.checksum = kind;
    Device device(config);
    EnterTransfer(device);
    Send(device, data);
    Checksum expected(kind);
    expected.Update(data);
    EXPECT_TRUE(device.Flashed().empty());
    EXPECT_EQ(device.FlashedBytes(), data.size());
    EXPECT_EQ(device.FlashedChecksum(), expected.Value());
  }
}

// A full flash refuses what does not fit, each time it comes, and keeps
// no more than it holds; a data area of exactly its size fits.
TEST_F(DeviceTest, AFullFlashRefusesWhatDoesNotFitAndKeepsNoMore) {
  const std::string data = testfiles::DataArea({3000});
  // Packets of 1034, 1025 and 953 bytes, then the final segment's 10.
  const std::vector<size_t> packets = {1034, 1025, 953, 10};
  struct Case {
    uint64_t flash;
    size_t refused;  // the packet refused, from 0; packets.size(): none
  };
  for (const Case& c : {Case{data.size(), 4}, Case{data.size() - 1, 3}, Case{1034 + 1025, 2}}) {
    DeviceConfig config = Config();
    config.flashBytes = c.flash;
    Device device(config);
    EnterTransfer(device);
    size_t at = 0;
    for (size_t i = 0; i < packets.size() && i <= c.refused; ++i) {
      // The refused one twice: a full flash stays full.
      for (int attempt = 0; attempt < (i == c.refused ? 2 : 1); ++attempt) {
        Send(device, data.substr(at, packets[i]));
        EXPECT_EQ(Read(device), i == c.refused ? "\x15\r" : "\x06\r") << c.flash << " packet " << i;
      }
      at += packets[i];
    }
    EXPECT_EQ(device.State(), c.refused == packets.size() ? DeviceState::kComplete : DeviceState::kTransfer);
    EXPECT_LE(device.Flashed().size(), c.flash);
    EXPECT_EQ(device.Flashed(), data.substr(0, device.Flashed().size()));
    EXPECT_EQ(device.Stats().flashFull, c.refused == packets.size() ? 0u : 2u) << c.flash;
  }
}

TEST(ChecksumTest, MatchesTheKnownCheckValues) {
  Checksum crc(ChecksumKind::kCrc32);
  crc.Update(std::string("123456789"));
  EXPECT_EQ(crc.Value(), 0xCBF43926u);
  Checksum fnv(ChecksumKind::kFnv1a64);
  // With no input the value is the FNV-1a offset basis.
  EXPECT_EQ(fnv.Value(), 0xCBF29CE484222325u);
  fnv.Update(std::string("a"));
  EXPECT_EQ(fnv.Value(), 0xAF63DC4C8601EC8Cu);
}

TEST_F(DeviceTest, AtLineRateBytesTakeTenBitTimesEachWay) {
  DeviceConfig config = Config();
  config.lineRate = true;
  // Without the periodic messages, the next output time is that of the handshake answer.
  config.noProgramIntervalMs = 0;
  Device device(config);
  // 11 bytes at 9600 take 11.46 ms to arrive.
  EXPECT_EQ(device.HostSend(reinterpret_cast<const uint8_t*>("DL(4,57600)"), 11), 12u);
  device.SetHostLine(LineSetting{57600, Framing::k8N1});
  // The 22-byte answer then takes 3.82 ms at 57600.
  EXPECT_EQ(device.NextOutputTime(), 16u);
  // 11.46 and 3.82 make 15.28 ms, so the answer is not there at 15 and is complete at 16.
  now_ = 15;
  EXPECT_EQ(Read(device), "");
  now_ = 16;
  EXPECT_EQ(Read(device), "NOW IN DOWNLOAD MODE\r\n");
}

TEST_F(DeviceTest, ResetBringsTheDeviceBackToBootMode) {
  Device device(Config());
  EnterTransfer(device);
  // An area without segments still has its final one, which completes the transfer.
  Send(device, testfiles::DataArea({}));
  ASSERT_EQ(device.State(), DeviceState::kComplete);
  device.Reset();
  EXPECT_EQ(device.State(), DeviceState::kBoot);
  EXPECT_EQ(device.DeviceLine(), kBoot8N1);
  EXPECT_TRUE(device.Flashed().empty());
}

}  // namespace
}  // namespace praxsim
