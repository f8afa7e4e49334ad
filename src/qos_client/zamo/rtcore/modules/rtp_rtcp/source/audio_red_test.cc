/*
 * Tests audio RED in both directions. The sender half feeds synthetic 20 ms frames through an
 * AudioRedSender and takes the resulting payloads apart again with an independent parser, checking
 * which earlier frames ride along, when frames are held back and how resends are grouped. The
 * receiver half assembles RED packets byte by byte, so that it can also hand in shapes the sender
 * would not produce, and checks the rebuilt RTP packets. Sender and receiver carry history from
 * call to call, so the order of the calls inside a test is part of what it checks.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_red.h"

#include <memory>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

constexpr uint8_t kOpusPayloadType = 111;
constexpr uint32_t kSsrc = 0x5151;
// 20 ms at the 48 kHz RTP clock of Opus: 48000 * 0.020 = 960.
constexpr uint32_t kSamplesPerFrame = 960;

// One block of a RED payload as the wire carries it.
struct RedBlock {
  bool primary;
  uint8_t payload_type;
  uint16_t seq_offset;  // redundant blocks
  // Distance back from the primary's timestamp in RTP clock units; 0 for the primary itself.
  uint16_t ts_offset;
  std::vector<uint8_t> data;
};

// Walks the payload while the top bit (F) of a block's first byte is set; the first byte with F
// clear starts the primary, which has no length field and so takes the rest. Block lengths are
// used as they stand and there must be a primary at the end, so pass only complete RED payloads.
// Repair blocks have a different header and are not understood here.
std::vector<RedBlock> SplitRed(const RtpPacketToSend& packet) {
  std::vector<RedBlock> blocks;
  const uint8_t* p = packet.payload().data;
  const uint8_t* end = p + packet.payload().size;
  while (p < end && (p[0] & 0x80) != 0) {
    // The 10-bit length is split: the low two bits of byte 2 are its top bits, byte 3 the rest.
    // Bytes 2 and 3 of 0x01 0xF4 give 256 + 244 = 500.
    const size_t length = ((p[2] & 3) << 8) + p[3];
    blocks.push_back({false, static_cast<uint8_t>(p[0] & 0x7f), p[4],
                      static_cast<uint16_t>(((p[1] << 8) | p[2]) >> 2),
                      std::vector<uint8_t>(p + 5, p + 5 + length)});
    p += 5 + length;
  }
  blocks.push_back({true, static_cast<uint8_t>(p[0] & 0x7f), 0, 0,
                    std::vector<uint8_t>(p + 1, end)});
  return blocks;
}

// Frame n: sequence number `first_seq` + n, 20 ms apart, its payload n repeated.
class AudioRedTest : public ::testing::Test {
 protected:
  // Builds a plain RTP packet with a 12-byte header, so the default size gives 52 bytes. The fill
  // byte is the low byte of `seq` itself, not of n: frame 100 is filled with 100, which lets a
  // test tell from the data which frame a block came from.
  std::unique_ptr<RtpPacketToSend> Frame(uint16_t seq, size_t size = 40) {
    auto packet = std::make_unique<RtpPacketToSend>(nullptr, 1472, 4);
    packet->SetPayloadType(kOpusPayloadType);
    packet->SetSsrc(kSsrc);
    packet->SetSequenceNumber(seq);
    // The cast keeps n right across the sequence wrap: with first_seq_ 65534, seq 0 gives n = 2,
    // so timestamp and capture time keep rising.
    const uint16_t n = static_cast<uint16_t>(seq - first_seq_);
    packet->SetTimestamp(1000 + n * kSamplesPerFrame);
    packet->set_capture_time_ms(5000 + 20 * n);
    uint8_t* payload = packet->SetPayloadSize(size);
    std::fill(payload, payload + size, static_cast<uint8_t>(seq));
    return packet;
  }

  uint16_t first_seq_ = 100;
  EngineConfig config_;
  // Off by default, so that a test with no redundancy wanted still gets one packet out per frame;
  // the packing test switches it on for itself.
  ScopedSwitch<bool> no_60ms_{&QivGlobalConfig::qos_config.enable_red_60ms_packet, false};
};

// The first frames show the history filling up: 100 carries nothing, 101 carries distance 1, 102
// and 103 carry 1 and 2, and 104 is the first to reach back four frames. Blocks are expected
// nearest frame first.
TEST_F(AudioRedTest, EachPacketCarriesTheFramesOneTwoAndFourBackThenThePrimary) {
  config_.red_count_limit = 3;
  AudioRedSender sender(&config_);
  AudioRedReceiver receiver;
  for (uint16_t seq = 100; seq < 106; ++seq) {
    auto packet = Frame(seq);
    ASSERT_TRUE(sender.SendAudioRed(packet.get()));
    EXPECT_EQ(packet->PayloadType(), kAudioRedPayloadType);
    EXPECT_EQ(packet->SequenceNumber(), seq);  // the header stays the current frame's
    const std::vector<RedBlock> blocks = SplitRed(*packet);
    std::vector<uint16_t> offsets;
    for (const RedBlock& block : blocks) {
      if (block.primary) break;
      offsets.push_back(block.seq_offset);
      EXPECT_EQ(block.ts_offset, block.seq_offset * kSamplesPerFrame);
      EXPECT_EQ(block.data, std::vector<uint8_t>(40, static_cast<uint8_t>(seq - block.seq_offset)));
    }
    // Distances 1, 2 and 4, as far as the history reaches back.
    std::vector<uint16_t> expected;
    for (uint16_t d : {1, 2, 4}) {
      if (seq - d >= 100) expected.push_back(d);
    }
    EXPECT_EQ(offsets, expected) << seq;
    EXPECT_EQ(packet->red_count_in_packet(), static_cast<int>(expected.size()));
    EXPECT_TRUE(blocks.back().primary);
    EXPECT_EQ(blocks.back().payload_type, kOpusPayloadType);

    // The receiver hands out each frame once, as a plain packet.
    std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out;
    ASSERT_EQ(receiver.InsertPacket(packet->data(), packet->size(), &out), 0);
    // The redundant copies were already delivered as primaries of earlier packets, so the receiver
    // drops them as duplicates and only the current frame is left.
    ASSERT_EQ(out.size(), 1u) << seq;
    EXPECT_EQ(ReadBe16(out[0]->data + 2), seq);
    EXPECT_EQ(out[0]->data[1] & 0x7f, kOpusPayloadType);
    EXPECT_EQ(out[0]->length, 12u + 40u);
  }
}

// The age comes from the capture times, not the RTP timestamps, which are still one frame apart
// here. An age of exactly 250 ms is already too old, so the limit is exclusive.
TEST_F(AudioRedTest, FramesOlderThan250MsAreNotCarried) {
  config_.red_count_limit = 3;
  AudioRedSender sender(&config_);
  auto first = Frame(100);
  ASSERT_TRUE(sender.SendAudioRed(first.get()));
  auto late = Frame(101);
  late->set_capture_time_ms(first->capture_time_ms() + 250);
  ASSERT_TRUE(sender.SendAudioRed(late.get()));
  EXPECT_EQ(late->red_count_in_packet(), 0);
  EXPECT_EQ(SplitRed(*late).size(), 1u);
}

TEST_F(AudioRedTest, WithoutSharedStateOnlyThePrimaryIsSent) {
  AudioRedSender sender(nullptr);
  for (uint16_t seq = 100; seq < 104; ++seq) {
    auto packet = Frame(seq);
    ASSERT_TRUE(sender.SendAudioRed(packet.get()));
    // One primary header byte plus the 40 payload bytes; the header byte equals the bare payload
    // type because its F bit is clear.
    ASSERT_EQ(packet->payload_size(), 41u);
    EXPECT_EQ(packet->payload().data[0], kOpusPayloadType);
  }
}

TEST_F(AudioRedTest, LowBitrateWithoutRedundancyPacksThreeFramesInOnePacket) {
  ScopedSwitch<bool> pack(&QivGlobalConfig::qos_config.enable_red_60ms_packet, true);
  config_.red_count_limit = 0;
  config_.encode_bitrate = 16000;
  AudioRedSender sender(&config_);
  auto one = Frame(100);
  auto two = Frame(101);
  auto three = Frame(102);
  // Copied before the call, since a successful send rewrites the packet in place.
  const std::vector<uint8_t> held(one->data(), one->data() + one->size());
  EXPECT_FALSE(sender.SendAudioRed(one.get()));
  EXPECT_EQ(std::vector<uint8_t>(one->data(), one->data() + one->size()), held);  // unchanged
  EXPECT_FALSE(sender.SendAudioRed(two.get()));
  ASSERT_TRUE(sender.SendAudioRed(three.get()));
  EXPECT_EQ(three->build_type(), AudioRedSender::kPacketType60Ms);
  // The two older frames in a 60 ms packet are being sent for the first time, so they do not count
  // as redundancy although they use the same block format.
  EXPECT_EQ(three->red_count_in_packet(), 0);
  const std::vector<RedBlock> blocks = SplitRed(*three);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].seq_offset, 1);
  EXPECT_EQ(blocks[1].seq_offset, 2);
  EXPECT_TRUE(blocks[2].primary);

  // A higher bitrate goes back to one frame per packet.
  config_.encode_bitrate = 32000;
  auto four = Frame(103);
  ASSERT_TRUE(sender.SendAudioRed(four.get()));
  EXPECT_EQ(four->build_type(), AudioRedSender::kPacketType20Ms);
}

// Frame 0 would take 65535 as its first redundant block. A sequence number above the primary's
// ends the packing, so 65534 is not tried either and the primary goes out alone.
TEST_F(AudioRedTest, JustAfterTheSequenceWrapOlderFramesAreNotPacked) {
  first_seq_ = 65534;
  config_.red_count_limit = 3;
  AudioRedSender sender(&config_);
  rtc::LogCaptureForTest log;
  for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}}) {
    auto packet = Frame(seq);
    ASSERT_TRUE(sender.SendAudioRed(packet.get()));
  }
  auto after_wrap = Frame(0);
  ASSERT_TRUE(sender.SendAudioRed(after_wrap.get()));
  EXPECT_EQ(after_wrap->red_count_in_packet(), 0);
  EXPECT_EQ(log.Matching("Fail to pack the red, and skip the rest! curSeq=65535, primSeq=0").size(),
            1u);
}

TEST_F(AudioRedTest, AFrameTooLargeToStoreIsNeverRedundancy) {
  config_.red_count_limit = 3;
  AudioRedSender sender(&config_);
  rtc::LogCaptureForTest log;
  // One byte over kMaxStoredFrame, which counts the RTP header too. The frame is still sent as a
  // primary; it is just not kept for later packets.
  auto big = Frame(100, 889);  // 12 + 889 = 901 bytes
  ASSERT_TRUE(sender.SendAudioRed(big.get()));
  EXPECT_EQ(log.Matching("audio frame is too large : 901").size(), 1u);
  auto next = Frame(101);
  ASSERT_TRUE(sender.SendAudioRed(next.get()));
  EXPECT_EQ(next->red_count_in_packet(), 0);
}

TEST_F(AudioRedTest, RequestedResendsAreRepackedNewestAsPrimary) {
  config_.red_count_limit = 0;
  AudioRedSender sender(&config_);
  AudioRedSender::PacketList requested;
  first_seq_ = 10;
  for (uint16_t seq = 10; seq <= 12; ++seq) {
    auto packet = Frame(seq);
    // Sending is what puts the frame into the history. It also turns the packet into RED, so the
    // resend has to get its frames from the history rather than from the requested packet.
    ASSERT_TRUE(sender.SendAudioRed(packet.get()));
    requested.push_back(std::move(packet));
  }
  AudioRedSender::PacketList resend = sender.RepackResendPackets(requested);
  EXPECT_TRUE(requested.empty());
  ASSERT_EQ(resend.size(), 1u);
  const RtpPacketToSend& packet = *resend.front();
  EXPECT_EQ(packet.SequenceNumber(), 12);
  const std::vector<RedBlock> blocks = SplitRed(packet);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].seq_offset, 1);  // 11
  EXPECT_EQ(blocks[1].seq_offset, 2);  // 10
  EXPECT_EQ(blocks[1].data, std::vector<uint8_t>(40, 10));
  EXPECT_TRUE(blocks[2].primary);
  EXPECT_EQ(blocks[2].data, std::vector<uint8_t>(40, 12));

  // A packet the history never held is not resent.
  requested.push_back(Frame(77));
  EXPECT_TRUE(sender.RepackResendPackets(requested).empty());
}

TEST_F(AudioRedTest, ResendsThatDoNotFitTogetherStartANewPrimary) {
  config_.red_count_limit = 0;
  AudioRedSender sender(&config_);
  AudioRedSender::PacketList requested;
  first_seq_ = 10;
  for (uint16_t seq = 10; seq <= 12; ++seq) {
    auto packet = Frame(seq, 500);
    ASSERT_TRUE(sender.SendAudioRed(packet.get()));
    requested.push_back(std::move(packet));
  }
  // 500 (primary) + 517 (one redundant block) + 512 + 300 passes 1500: 10 goes alone.
  AudioRedSender::PacketList resend = sender.RepackResendPackets(requested);
  ASSERT_EQ(resend.size(), 2u);
  EXPECT_EQ(resend.front()->SequenceNumber(), 12);
  // Frame 11 as redundancy and 12 as primary; frame 10 then becomes the primary of a second packet
  // instead of being dropped.
  EXPECT_EQ(SplitRed(*resend.front()).size(), 2u);
  EXPECT_EQ(resend.back()->SequenceNumber(), 10);
  EXPECT_EQ(SplitRed(*resend.back()).size(), 1u);
}

// A RED packet built by hand: header (with one extension word), blocks, primary.
class AudioRedReceiverTest : public ::testing::Test {
 protected:
  // Gives 20 bytes: 12 fixed, 4 of extension header (profile 0xBEDE, one word) and that word. The
  // marker bit is set on purpose, so that tests can see which rebuilt packets keep it.
  std::vector<uint8_t> Header(uint16_t seq, uint32_t ts) {
    std::vector<uint8_t> p = {0x90, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x51,
                              0xbe, 0xde, 0,    1,   0x10, 0xaa, 0, 0};
    WriteBe16(p.data() + 2, seq);
    WriteBe32(p.data() + 4, ts);
    return p;
  }
  // `ts_back` must fit 14 bits and `length` 10 bits, or they spill into each other or are cut. For
  // 960 and 30 the header is 0xEF, 15, 0, 30, `seq_back`, since 960 >> 6 is 15 with no remainder.
  static void AddRedundant(std::vector<uint8_t>* p, uint8_t seq_back, uint16_t ts_back,
                           size_t length, uint8_t fill) {
    p->push_back(0x80 | kOpusPayloadType);
    p->push_back(static_cast<uint8_t>(ts_back >> 6));
    p->push_back(static_cast<uint8_t>(((ts_back & 0x3f) << 2) | (length >> 8)));
    p->push_back(static_cast<uint8_t>(length & 0xff));
    p->push_back(seq_back);
    p->insert(p->end(), length, fill);
  }
  // Has to come last: without a length field, whatever follows would be read as primary data.
  static void AddPrimary(std::vector<uint8_t>* p, size_t length, uint8_t fill) {
    p->push_back(kOpusPayloadType);
    p->insert(p->end(), length, fill);
  }
  int Insert(const std::vector<uint8_t>& p) {
    // InsertPacket appends on success, so frames of an earlier packet must go first.
    out_.clear();
    return receiver_.InsertPacket(p.data(), p.size(), &out_);
  }

  AudioRedReceiver receiver_;
  std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out_;
};

TEST_F(AudioRedReceiverTest, RebuildsRedundantAndPrimaryFramesOldestFirstAcrossTheWrap) {
  std::vector<uint8_t> p = Header(1, 5000);
  AddRedundant(&p, 1, 960, 30, 0xa0);  // 0
  AddRedundant(&p, 2, 1920, 20, 0xb0);  // 65535
  AddPrimary(&p, 10, 0xc0);
  ASSERT_EQ(Insert(p), 0);
  ASSERT_EQ(out_.size(), 3u);
  // The wire order is newest redundant frame first, the output oldest first. Counting back 2 from
  // sequence number 1 wraps to 65535, which must sort before 0 and 1 rather than after them.
  const uint16_t seqs[] = {65535, 0, 1};
  const uint32_t tss[] = {5000 - 1920, 5000 - 960, 5000};
  // Redundant frames get a bare 12-byte header; the primary keeps the full 20 bytes with the
  // extension, so its payload starts at offset 20.
  const size_t lengths[] = {12 + 20, 12 + 30, 20 + 10};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadBe16(out_[i]->data + 2), seqs[i]);
    EXPECT_EQ(ReadBe32(out_[i]->data + 4), tss[i]);
    EXPECT_EQ(out_[i]->length, lengths[i]);
  }
  // The RED header's marker stays on the primary only.
  EXPECT_EQ(out_[0]->data[1], kOpusPayloadType);
  EXPECT_EQ(out_[1]->data[1], kOpusPayloadType);
  EXPECT_EQ(out_[2]->data[1], 0x80 | kOpusPayloadType);
  EXPECT_EQ(out_[0]->data[0] & 0x10, 0);      // redundant: no extension block
  EXPECT_EQ(out_[2]->data[0] & 0x10, 0x10);   // primary: keeps it
  EXPECT_EQ(out_[2]->data[20], 0xc0);
}

TEST_F(AudioRedReceiverTest, TheSamePacketTwiceDeliversItsFramesOnce) {
  std::vector<uint8_t> p = Header(50, 9000);
  AddRedundant(&p, 1, 960, 30, 0xa0);
  AddPrimary(&p, 10, 0xc0);
  ASSERT_EQ(Insert(p), 0);
  EXPECT_EQ(out_.size(), 2u);
  rtc::LogCaptureForTest log;
  // A full duplicate is not an error: the call returns 0 with nothing to deliver.
  ASSERT_EQ(Insert(p), 0);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(log.Matching("Audio Red RSFEC recv too late, seq:50, ts:9000, payload len:10").size(),
            1u);
}

TEST_F(AudioRedReceiverTest, RepairBlocksAreSkipped) {
  std::vector<uint8_t> p = Header(50, 9000);
  AddRedundant(&p, 1, 960, 30, 0xa0);
  // Repair block: n_k 2, i 1, L 7 (stored as L + 1), a mask, 7 bytes.
  const uint8_t repair[] = {0x80 | 125, 2, (1 << 2) | 0, 8, 0x12, 0x34};
  p.insert(p.end(), std::begin(repair), std::end(repair));
  p.insert(p.end(), 7, 0xee);
  AddPrimary(&p, 10, 0xc0);
  ASSERT_EQ(Insert(p), 0);
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(ReadBe16(out_[1]->data + 2), 50);
  EXPECT_EQ(out_[1]->data[20], 0xc0);
}

// All cases go through the same receiver, so state left behind by a rejected packet would show up
// in the valid packet at the end.
TEST_F(AudioRedReceiverTest, MalformedPacketsYieldNothingAndLeaveTheRingsAlone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    const char* log;
  };
  std::vector<uint8_t> past_end = Header(60, 100);
  AddRedundant(&past_end, 1, 960, 30, 0xa0);
  past_end.resize(past_end.size() - 10);  // the block runs past the end
  std::vector<uint8_t> cut_header = Header(60, 100);
  cut_header.insert(cut_header.end(), {0x80 | kOpusPayloadType, 0});
  // The redundant block is complete here and only the primary lacks data, so the packet fails
  // after a usable frame was already parsed.
  std::vector<uint8_t> no_primary = Header(60, 100);
  AddRedundant(&no_primary, 1, 960, 3, 0xa0);
  no_primary.push_back(kOpusPayloadType);
  std::vector<uint8_t> plain = Header(60, 100);
  plain[1] = kOpusPayloadType;
  AddPrimary(&plain, 10, 1);
  std::vector<uint8_t> too_long = Header(60, 100);
  AddPrimary(&too_long, 1490, 1);
  std::vector<uint8_t> extension_past_end = Header(60, 100);
  // Low byte of the extension's word count, at 4 bytes a word; the packet itself is just 20 bytes
  // long.
  extension_past_end[15] = 200;  // 800 extension bytes
  const Case cases[] = {
      {"block past end", past_end, "left primary length"},
      {"cut block header", cut_header, "left primary length"},
      {"empty primary", no_primary, "left primary length 0"},
      {"not RED", plain, "RSFEC recv error, ptype 111"},
      {"over 1500 bytes", too_long, "recv error, total length 1511"},
      {"header past end", extension_past_end, "recv error, total length 20"},
      {"runt", std::vector<uint8_t>{0x80, 0xff, 0}, "recv error, total length 3"},
  };
  for (const Case& c : cases) {
    rtc::LogCaptureForTest log;
    // Starts with a dummy entry and bypasses Insert, which would clear it, so an empty vector
    // afterwards proves that InsertPacket emptied it.
    out_.assign(1, nullptr);
    EXPECT_EQ(receiver_.InsertPacket(c.packet.data(), c.packet.size(), &out_), -1) << c.name;
    EXPECT_TRUE(out_.empty()) << c.name;
    EXPECT_EQ(log.Matching(c.log).size(), 1u) << c.name;
  }
  // Nothing of the failed packets was recorded: a good one with the same frames delivers them.
  std::vector<uint8_t> good = Header(60, 100);
  AddRedundant(&good, 1, 960, 30, 0xa0);
  AddPrimary(&good, 10, 0xc0);
  ASSERT_EQ(Insert(good), 0);
  EXPECT_EQ(out_.size(), 2u);
}

}  // namespace
}  // namespace rtcore_qos
