/*
 * Runs the generator and the receiver on synthetic RTP packets and joins them in a full
 * loss-and-rebuild round trip. Media packets come from a seeded random source, so a rebuilt packet
 * can be compared byte for byte with the lost one. The generator tests watch when a group is
 * closed and what its RED packets carry. The receiver tests wrap media in RED by hand and collect
 * what the callback gets.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_generator.h"

#include <cstring>
#include <random>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_receiver.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0xABCD0001;
constexpr int kMediaPt = 96;
constexpr int kRedPt = 100;
constexpr int kUlpfecPt = 101;

// The same seed gives the same bytes. Byte 0 is set to version 2 with no padding, extension or
// CSRC, which keeps the header at exactly 12 bytes; the timestamp stays random.
std::vector<uint8_t> MediaPacket(uint16_t seq, bool marker, size_t payload, uint32_t seed) {
  std::vector<uint8_t> p(12 + payload);
  std::mt19937 rng(seed);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kMediaPt);
  WriteBe16(p.data() + 2, seq);
  WriteBe32(p.data() + 8, kSsrc);
  return p;
}

// Each frame is one packet. At rate 80 the excess is 256 - 80 = 176 for one packet and 128 - 80 =
// 48 for two, below the limit of 50. At rate 100 two packets would pass that rule, but rates above
// 80 need four. At 255 the one-frame limit closes the group at once.
TEST(UlpfecGeneratorTest, ParityComesWhenTheOverheadRuleAllows) {
  struct Case {
    int fec_rate;
    int max_frames;
    int frames_until_parity;
  } cases[] = {{80, 100, 2}, {100, 100, 4}, {255, 1, 1}};
  for (const Case& c : cases) {
    UlpfecGenerator gen;
    gen.SetFecParameters({c.fec_rate, c.max_frames, 0});
    int frame = 0;
    while (gen.NumAvailableFecPackets() == 0 && frame < 10) {
      auto p = MediaPacket(static_cast<uint16_t>(frame), true, 100, frame);
      EXPECT_EQ(0, gen.AddRtpPacketAndGenerateFec(p.data(), 100, 12));
      ++frame;
    }
    EXPECT_EQ(c.frames_until_parity, frame) << c.fec_rate;
  }
}

TEST(UlpfecGeneratorTest, NewParametersWaitForTheNextGroupAndFiftyPacketsProtectFortyEight) {
  UlpfecGenerator gen;
  gen.SetFecParameters({255, 1, 0});
  auto first = MediaPacket(0, false, 50, 0);
  gen.AddRtpPacketAndGenerateFec(first.data(), 50, 12);
  gen.SetFecParameters({0, 1, 0});  // mid-group: not yet in use
  // Number 49 carries the marker but arrives with the group already full: it is not copied, yet it
  // still ends the frame.
  for (uint16_t s = 1; s < 50; ++s) {
    auto p = MediaPacket(s, s == 49, 50, s);
    gen.AddRtpPacketAndGenerateFec(p.data(), 50, 12);
  }
  EXPECT_EQ(48u, gen.NumAvailableFecPackets());
  auto red = gen.GetUlpfecPacketsAsRed(kRedPt, kUlpfecPt, 1000, 12);
  ASSERT_EQ(48u, red.size());
  // RED carriage: last media header, RED payload type, no marker, own numbers, block header.
  const uint8_t* r = red[1]->data();
  EXPECT_EQ(kRedPt, r[1]);
  EXPECT_EQ(1001, ReadBe16(r + 2));
  EXPECT_EQ(kSsrc, ReadBe32(r + 8));
  EXPECT_EQ(kUlpfecPt, r[12]);
  EXPECT_EQ(0x40, r[13] & 0xC0);  // 6-byte mask for 48 packets
  EXPECT_EQ(0u, gen.NumAvailableFecPackets());
  // The next group uses the new rate 0: no parity.
  auto p = MediaPacket(60, true, 50, 60);
  gen.AddRtpPacketAndGenerateFec(p.data(), 50, 12);
  EXPECT_EQ(0u, gen.NumAvailableFecPackets());
}

class CollectingReceiver : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t*, size_t) override {}
  void OnRestoredPacket(const uint8_t* packet, size_t length) override {
    // Copies the bytes, so the checks do not depend on how long the receiver keeps its buffer.
    packets.emplace_back(packet, packet + length);
  }
  std::vector<std::vector<uint8_t>> packets;
};

// The fixed header length of 12 holds because the test packets carry no CSRC list or extension.
RTPHeader HeaderOf(const std::vector<uint8_t>& packet) {
  RTPHeader h;
  h.ssrc = ReadBe32(packet.data() + 8);
  h.sequenceNumber = ReadBe16(packet.data() + 2);
  h.payloadType = packet[1] & 0x7F;
  h.headerLength = 12;
  return h;
}

// Moves the media type into a one-byte RED block header whose clear top bit marks the last block,
// and keeps the marker; the result is one byte longer than the media packet.
std::vector<uint8_t> WrapRed(const std::vector<uint8_t>& media) {
  std::vector<uint8_t> red(media.begin(), media.begin() + 12);
  red[1] = static_cast<uint8_t>((media[1] & 0x80) | kRedPt);
  red.push_back(static_cast<uint8_t>(media[1] & 0x7F));
  red.insert(red.end(), media.begin() + 12, media.end());
  return red;
}

TEST(UlpfecReceiverTest, LostMediaPacketIsRebuiltFromRedParity) {
  UlpfecGenerator gen;
  // Rate 128 is half of 256, so four packets get two parity packets. The payloads grow from 100 to
  // 199 bytes, so a rebuilt packet must also regain its own length.
  gen.SetFecParameters({128, 1, 0});
  std::vector<std::vector<uint8_t>> media;
  for (uint16_t s = 0; s < 4; ++s) {
    media.push_back(MediaPacket(s, s == 3, 100 + s * 33, s));
    gen.AddRtpPacketAndGenerateFec(media.back().data(), media.back().size() - 12, 12);
  }
  auto red = gen.GetUlpfecPacketsAsRed(kRedPt, kUlpfecPt, 4, 12);
  ASSERT_EQ(2u, red.size());

  CollectingReceiver sink;
  auto receiver = UlpfecReceiver::Create(kSsrc, &sink);
  for (int lost = 0; lost < 4; ++lost) {
    sink.packets.clear();
    // A fresh receiver per round keeps the counters and stored packets of the previous loss out.
    receiver = UlpfecReceiver::Create(kSsrc, &sink);
    for (int s = 0; s < 4; ++s) {
      if (s == lost) continue;
      auto wrapped = WrapRed(media[s]);
      ASSERT_EQ(0, receiver->AddReceivedRedPacket(HeaderOf(wrapped), wrapped.data(), wrapped.size(),
                                                  kUlpfecPt));
      ASSERT_EQ(0, receiver->DecodeAndDeliver());
    }
    for (auto& r : red) {
      std::vector<uint8_t> bytes(r->data(), r->data() + r->length());
      ASSERT_EQ(0, receiver->AddReceivedRedPacket(HeaderOf(bytes), bytes.data(), bytes.size(),
                                                  kUlpfecPt));
      ASSERT_EQ(0, receiver->DecodeAndDeliver());
    }
    // Three packets pass straight through and one is rebuilt once parity arrives, so the rebuilt
    // one comes last.
    ASSERT_EQ(4u, sink.packets.size()) << "lost " << lost;
    EXPECT_EQ(media[lost], sink.packets.back());
    EXPECT_EQ(media[lost == 0 ? 1 : 0], sink.packets.front());  // RED byte removed
    EXPECT_EQ(1u, receiver->PacketCounter().num_recovered_packets);
    EXPECT_EQ(2u, receiver->PacketCounter().num_fec_packets);
  }
}

TEST(UlpfecReceiverTest, MalformedRedPacketsAreRefused) {
  CollectingReceiver sink;
  auto receiver = UlpfecReceiver::Create(kSsrc, &sink);
  auto media = MediaPacket(5, true, 40, 5);
  auto base = WrapRed(media);
  struct Case {
    std::vector<uint8_t> red_bytes;  // replaces everything after the RTP header
    const char* message;
  } cases[] = {
      {{}, "Corrupt/truncated FEC packet."},
      {{0x80 | kMediaPt, 0, 0}, "Corrupt/truncated FEC packet."},
      {{0x80 | kMediaPt, 1, 0, 4, kUlpfecPt, 1, 2, 3, 4}, "Corrupt payload found."},
      {{0x80 | kMediaPt, 0, 0, 2, 0x80 | kUlpfecPt, 1, 2, 3},
       "More than 2 blocks in packet not supported."},
      {{0x80 | kMediaPt, 0, 0, 9, kUlpfecPt, 1, 2, 3}, "Block length longer than packet."},
  };
  // The cases are, in order: no RED byte at all, a two-block header cut to 3 bytes, a nonzero
  // timestamp offset, a third block announced, and a length of 9 where 3 bytes follow the headers.
  for (const Case& c : cases) {
    rtc::LogCaptureForTest log;
    std::vector<uint8_t> packet(base.begin(), base.begin() + 12);
    packet.insert(packet.end(), c.red_bytes.begin(), c.red_bytes.end());
    EXPECT_EQ(-1, receiver->AddReceivedRedPacket(HeaderOf(packet), packet.data(), packet.size(),
                                                 kUlpfecPt));
    EXPECT_FALSE(log.Matching(c.message).empty()) << c.message;
  }
  RTPHeader other = HeaderOf(base);
  other.ssrc = kSsrc + 1;
  EXPECT_EQ(-1, receiver->AddReceivedRedPacket(other, base.data(), base.size(), kUlpfecPt));
  RTPHeader too_long = HeaderOf(base);
  // The packet is 53 bytes long, so a claimed header of 57 reaches past its end.
  too_long.headerLength = base.size() + 4;
  EXPECT_EQ(-1, receiver->AddReceivedRedPacket(too_long, base.data(), base.size(), kUlpfecPt));
  // Refusals return before the counters and the queue are touched.
  EXPECT_EQ(0u, receiver->PacketCounter().num_packets);
  EXPECT_EQ(0, receiver->DecodeAndDeliver());
  EXPECT_TRUE(sink.packets.empty());
}

}  // namespace
}  // namespace rtcore_qos
