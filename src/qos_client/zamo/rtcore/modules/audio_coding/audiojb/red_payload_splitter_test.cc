/*
 * Checks the splitter on payloads built by hand, byte by byte. AddHeader writes redundant headers,
 * the tests append the one-byte last header and the data themselves, and RedPacket wraps the bytes
 * in a one-element list. Refused payloads are judged by return value, logged warning and number of
 * blocks left; the type filter runs separately on a list that never went through splitting.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/red_payload_splitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kTimestamp = 0x12345678;
constexpr uint16_t kSequence = 4321;

// A redundant header: more-headers bit, payload type, 14-bit offset, 10-bit length.
void AddHeader(std::vector<uint8_t>* payload, uint8_t payload_type, uint32_t offset,
               uint32_t length) {
  // Type 111, offset 960 and length 40 become the bytes 0xEF, 15, 0 and 40.
  payload->push_back(0x80 | payload_type);
  payload->push_back(static_cast<uint8_t>(offset >> 6));
  payload->push_back(static_cast<uint8_t>((offset & 0x3F) << 2 | length >> 8));
  payload->push_back(static_cast<uint8_t>(length & 0xFF));
}

PacketList RedPacket(const std::vector<uint8_t>& payload) {
  PacketList list(1);
  list.front().timestamp = kTimestamp;
  list.front().sequence_number = kSequence;
  // Differs from the type used in the block headers, so a block that merely kept the packet's own
  // type would be noticed.
  list.front().payload_type = 127;
  list.front().payload.SetData(payload.data(), payload.size());
  return list;
}

TEST(RedPayloadSplitterTest, SplitsIntoTimedBlocksWithRedLevels) {
  std::vector<uint8_t> payload;
  AddHeader(&payload, 111, 960, 40);
  // A last header has its top bit clear and no length field. The primary's 50 bytes follow from
  // the total: 95 - (4 + 40 + 1).
  payload.push_back(111);
  for (int i = 0; i < 40; ++i) payload.push_back(1);
  for (int i = 0; i < 50; ++i) payload.push_back(2);
  PacketList list = RedPacket(payload);
  RedPayloadSplitter splitter;
  ASSERT_TRUE(splitter.SplitRed(&list));
  ASSERT_EQ(list.size(), 2u);
  const Packet& redundant = list.front();
  const Packet& primary = list.back();
  EXPECT_EQ(redundant.timestamp, kTimestamp - 960);
  EXPECT_EQ(redundant.payload.size(), 40u);
  EXPECT_EQ(redundant.payload.data()[39], 1);
  EXPECT_EQ(redundant.priority, Packet::Priority(0, 1));
  EXPECT_EQ(primary.timestamp, kTimestamp);
  EXPECT_EQ(primary.payload.size(), 50u);
  EXPECT_EQ(primary.payload.data()[0], 2);
  EXPECT_EQ(primary.priority, Packet::Priority(0, 0));
  for (const Packet& p : list) {
    EXPECT_EQ(p.sequence_number, kSequence);
    EXPECT_EQ(p.payload_type, 111);
  }
}

TEST(RedPayloadSplitterTest, RefusesBadHeaderChains) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* warning;
    size_t blocks_kept;
  };
  std::vector<uint8_t> too_many;
  // With the last header this makes 33, one above the limit. The chain itself is complete, so only
  // the count can cause the refusal.
  for (int i = 0; i < 32; ++i) AddHeader(&too_many, 111, 0, 0);
  too_many.push_back(111);
  std::vector<uint8_t> long_block;
  AddHeader(&long_block, 111, 0, 2);
  // The data starts at byte 9 of 19. The first block ends at 11 and is kept; this one would end at
  // 211, so splitting stops there.
  AddHeader(&long_block, 111, 0, 200);  // runs past the end
  long_block.push_back(111);
  long_block.insert(long_block.end(), 10, 0);
  std::vector<uint8_t> chain_past_end;
  AddHeader(&chain_past_end, 111, 0, 1);  // no last header follows
  // The set top bit announces a four-byte header, but only one byte is left. The first header was
  // read, yet no block is cut from an incomplete chain.
  chain_past_end.push_back(0x80);
  const Case cases[] = {
      {"33 headers", too_many, "<ZAMO> SplitRed too many blocks: 33", 0},
      {"block past the end", long_block, "<ZAMO> SplitRed length mismatch", 1},
      {"header chain past the end", chain_past_end, "<ZAMO> SplitRed length mismatch", 0},
      {"empty", {}, "<ZAMO> SplitRed length mismatch", 0},
  };
  for (const Case& c : cases) {
    PacketList list = RedPacket(c.payload);
    // Created anew for each case, before the split, so that the expected warning is looked for in
    // this case's own log.
    rtc::LogCaptureForTest log;
    RedPayloadSplitter splitter;
    EXPECT_FALSE(splitter.SplitRed(&list)) << c.name;
    EXPECT_TRUE(log.Contains(c.warning)) << c.name << ": " << log.Text();
    EXPECT_EQ(list.size(), c.blocks_kept) << c.name;
  }
}

// Supports no codec at all; the filter test needs the database only to recognise comfort noise and
// DTMF.
class NullFactory : public AudioDecoderFactory {
 public:
  std::vector<DecoderSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const SdpAudioFormat&) override { return false; }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat&) override { return nullptr; }
};

TEST(RedPayloadSplitterTest, CheckRedPayloadsKeepsOneSpeechType) {
  DecoderDatabase db(new rtc::RefCountedObject<NullFactory>());
  ASSERT_EQ(db.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(101, SdpAudioFormat("telephone-event", 8000, 1)), 0);
  PacketList list(5);
  // The first 111 sets the speech type. Type 0 is the only other speech packet and goes, while 13
  // and 101 stay because they are registered as CN and telephone-event.
  const uint8_t types[] = {111, 13, 0, 101, 111};
  size_t i = 0;
  for (Packet& p : list) p.payload_type = types[i++];
  RedPayloadSplitter splitter;
  EXPECT_EQ(splitter.CheckRedPayloads(&list, db), 1);
  std::vector<int> kept;
  for (const Packet& p : list) kept.push_back(p.payload_type);
  EXPECT_EQ(kept, (std::vector<int>{111, 13, 101, 111}));
}

}  // namespace
}  // namespace rtcore_qos
