/*
 * Drives the Reed-Solomon coder from both ends. Groups of generated video packets are encoded, the
 * group limits and the bytes of the repair packets are checked, and chosen subsets are then
 * inserted into a receiving coder to see which lost packets come back. The fixture builds the
 * field tables before the first coder exists and supplies a simulated clock that the coders share,
 * so ageing depends only on the test's own steps.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"

#include <algorithm>
#include <numeric>

#include "common/rtcore/rtc_base/crc16.h"
#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

using namespace rs_test;
using Rs = RsForwardErrorCorrection;

class RsFecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGf16Tables();
    coder_ = MakeCoder();
    parser_ = RtpHeaderParser::Create(0);
    parser_->RegisterExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
  }
  // The coder must go before the tables it calculates with. Coders that a test makes for itself
  // are locals and are already gone here.
  void TearDown() override {
    coder_.reset();
    FreeGf16Tables();
  }
  // Gives a coder the same picture-id extension id as parser_, so headers written by one coder can
  // be read by another and by Insert.
  std::unique_ptr<Rs> MakeCoder() {
    auto coder = std::make_unique<Rs>(0, 0, &clock_);
    coder->SetPayloadTypes(0, kRsfecPt);
    coder->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
    return coder;
  }
  // Sizes differ within a group: packet 1 gets payload + 13 bytes, packet 2 payload + 26, packet 8
  // payload + 7 (104 mod 97). The original bytes are appended to media_, so its indexes match the
  // sequence list only for a test's first call.
  Rs::PacketList Media(const std::vector<uint16_t>& seqs, size_t payload = 300) {
    Rs::PacketList list;
    uint32_t seed = 1;
    for (uint16_t s : seqs) {
      media_.push_back(VideoPacket(s, payload + seed * 13 % 97, seed, s == seqs.back()));
      list.push_back(ToPacket(media_.back()));
      ++seed;
    }
    return list;
  }
  // Inserts a packet as the receiver would after restoring it (repair packets lose their CRC).
  int Insert(Rs* coder, const Rs::Packet& packet, bool is_repair, Rs::PacketList* recovered) {
    const size_t length = packet.length - (is_repair ? 2 : 0);
    RTPHeader header;
    EXPECT_TRUE(parser_->Parse(packet.data, length, &header));
    RsfecExtension fec;
    if (is_repair) {
      EXPECT_TRUE(RtpUtility::ParseFecHeader(packet.data + header.headerLength,
                                             packet.data + length, &fec));
    }
    std::vector<Rs::RecoveryInfo*> touched;
    const int groups = coder->InsertPackets(header, fec, packet.data, length, kRsfecPt, &touched);
    // One packet can touch several groups, so recovery is tried on each group the insert reports.
    for (auto* info : touched)
      coder->TryRecover(&lock_, recovered, info, RSFEC_VIDEO_DECODING_REQUEST);
    return groups;
  }

  // Declared ahead of coder_, which keeps a plain pointer to it, so the clock is destroyed later.
  rtcore::SimulatedClock clock_;
  rtc::CriticalSection lock_;
  std::unique_ptr<Rs> coder_;
  std::unique_ptr<RtpHeaderParser> parser_;
  std::vector<std::vector<uint8_t>> media_;
};

TEST_F(RsFecTest, EncodeRefusesGroupsOutsideItsLimits) {
  Rs::PacketList out;
  std::vector<uint16_t> seqs31(31);
  std::iota(seqs31.begin(), seqs31.end(), 100);
  const std::vector<uint16_t> seqs30(seqs31.begin(), seqs31.end() - 1);
  // Both maxima at once: 30 media and 45 repair packets. The next calls step over one limit at a
  // time.
  EXPECT_EQ(0, coder_->EncodeFec(Media(seqs30), 45, &out, RSFEC_VIDEO_ENCODING_REQUEST, 45));
  EXPECT_EQ(45u, out.size());
  out.clear();
  EXPECT_EQ(-1, coder_->EncodeFec(Media(seqs30), 46, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  EXPECT_EQ(-1, coder_->EncodeFec(Media(seqs30), 0, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  EXPECT_EQ(-1, coder_->EncodeFec(Media(seqs31), 1, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  // The span counts both ends across the wrap: 65500 to 347 is 36 + 347 + 1 = 384 numbers, the
  // largest allowed; 348 makes 385.
  EXPECT_EQ(0, coder_->EncodeFec(Media({65500, 347}), 1, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  out.clear();
  EXPECT_EQ(-1, coder_->EncodeFec(Media({65500, 348}), 1, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  // 11 bytes is one short of the fixed 12-byte RTP header.
  Rs::PacketList tiny;
  tiny.push_back(ToPacket(std::vector<uint8_t>(11, 0x80)));
  EXPECT_EQ(-1, coder_->EncodeFec(tiny, 1, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  // A media packet whose repair packet would pass 1500 bytes leaves the group unprotected.
  rtc::LogCaptureForTest log;
  EXPECT_EQ(-1, coder_->EncodeFec(Media({1, 2}, 1440), 1, &out, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  EXPECT_TRUE(log.Contains("is larger than 1500"));
  // Covers the earlier refusals too: the list was last cleared before the 385-number span was
  // tried, and each failing call since must have left it alone.
  EXPECT_TRUE(out.empty());
  std::vector<uint8_t> big = VideoPacket(5, 1320 - 28, 1, true);
  Rs::PacketList fits;
  fits.push_back(ToPacket(big));
  EXPECT_EQ(0, coder_->EncodeFec(fits, 2, &out, RSFEC_VIDEO_ENCODING_REQUEST, 2));
  EXPECT_LE(out.front()->length, 1500);
  out.clear();
  // An empty group is not an error. The requested slots come back with length 0, so callers have
  // to expect zero-length packets.
  EXPECT_EQ(0, coder_->EncodeFec(Rs::PacketList(), 3, &out, RSFEC_VIDEO_ENCODING_REQUEST, 3));
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(0, out.front()->length);
}

TEST_F(RsFecTest, RepairPacketLayoutMaskAndCrc) {
  // The mask grows with the span, not the packet count: 1 to 16 covers 16 numbers and fits two
  // bytes, 1 to 17 covers 17 and needs the 48-byte form. The wrapped case covers five numbers,
  // 65535 to 3.
  struct Case {
    std::vector<uint16_t> seqs;
    bool long_mask;
  } cases[] = {{{7}, false}, {{1, 16}, false}, {{1, 17}, true}, {{65535, 0, 3}, false}};
  for (const Case& c : cases) {
    Rs::PacketList out;
    ASSERT_EQ(0, coder_->EncodeFec(Media(c.seqs), 2, &out, RSFEC_VIDEO_ENCODING_REQUEST, 2));
    // The second of two repair packets, so its header must give count 2 and index 1.
    const Rs::Packet& p = *out.back();
    EXPECT_EQ(0x90, p.data[0]);
    EXPECT_EQ(kRsfecPt, p.data[1]);
    EXPECT_EQ(c.seqs.back(), ReadBe16(p.data + 2));
    // 12 bytes of fixed RTP header plus a 12-byte extension block, which the X bit in 0x90
    // announces.
    const size_t h = 24;
    const uint8_t* fec = p.data + h;
    EXPECT_EQ(2, fec[0]);
    EXPECT_EQ(1, fec[1]);
    EXPECT_EQ(c.seqs.front(), ReadBe16(fec + 2));
    EXPECT_EQ(c.seqs.size(), fec[4]);
    EXPECT_EQ((c.long_mask ? 0x40 : 0) | 2, fec[5]);
    // The first mask bit stands for the base sequence number, which belongs to the group by
    // definition.
    EXPECT_EQ(0x80, fec[6] & 0x80);
    const size_t mask = c.long_mask ? 48 : 2;
    const uint16_t rs_payload = static_cast<uint16_t>(p.length - h - 6 - mask - 2);
    // The CRC runs over the RTP timestamp, the repair count and index, the header from byte 4
    // through the mask, and the coded length. The base sequence number at bytes 2 and 3 is left
    // out, and the coded bytes count only through their length.
    uint16_t crc = rtc::UpdateCrc16(0, p.data + 4, 4);
    crc = rtc::UpdateCrc16(crc, fec, 2);
    crc = rtc::UpdateCrc16(crc, fec + 4, 2 + mask);
    uint8_t be[2];
    WriteBe16(be, rs_payload);
    crc = rtc::UpdateCrc16(crc, be, 2);
    EXPECT_EQ(crc, ReadBe16(p.data + p.length - 2));
    EXPECT_EQ(0, rs_payload % 2);
  }
}

TEST_F(RsFecTest, AnyKOfTheGroupRebuildTheLostPacketsByteForByte) {
  std::vector<uint16_t> seqs = {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3};
  Rs::PacketList media = Media(seqs);
  Rs::PacketList repair;
  ASSERT_EQ(0, coder_->EncodeFec(media, 5, &repair, RSFEC_VIDEO_ENCODING_REQUEST, 5));
  std::vector<rtc::scoped_refptr<Rs::Packet>> repairs;
  for (auto& r : repair) repairs.push_back(new Rs::Packet(*r));  // slots are reused
  std::vector<rtc::scoped_refptr<Rs::Packet>> all(media.begin(), media.end());
  all.insert(all.end(), repairs.begin(), repairs.end());
  // A fixed seed keeps the 20 loss patterns the same from run to run.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    auto rx = MakeCoder();
    std::vector<int> order(15);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(10);  // exactly k of k + n
    Rs::PacketList recovered;
    for (int idx : order) Insert(rx.get(), *all[idx], idx >= 10, &recovered);
    // Indexes 0 to 9 are media and 10 to 14 repair. With ten packets kept, each repair packet
    // among them stands in for one missing media packet, so this count is also the number lost.
    const int lost_media =
        static_cast<int>(std::count_if(order.begin(), order.end(), [](int i) { return i >= 10; }));
    ASSERT_EQ(static_cast<size_t>(lost_media), recovered.size()) << "trial " << trial;
    for (const auto& r : recovered) {
      const uint16_t seq = ReadBe16(r->data + 2);
      const auto pos = std::find(seqs.begin(), seqs.end(), seq) - seqs.begin();
      ASSERT_LT(pos, 10);
      // Media ran once in this test, so media_ and seqs share positions. The lookup by sequence
      // number makes the order of recovery irrelevant.
      EXPECT_EQ(media_[pos], std::vector<uint8_t>(r->data, r->data + r->length)) << seq;
    }
  }
}

TEST_F(RsFecTest, OneFewerPacketWaitsAndDuplicatesChangeNothing) {
  Rs::PacketList media = Media({10, 11, 12});
  Rs::PacketList repair;
  ASSERT_EQ(0, coder_->EncodeFec(media, 2, &repair, RSFEC_VIDEO_ENCODING_REQUEST, 2));
  std::vector<rtc::scoped_refptr<Rs::Packet>> repairs;
  for (auto& r : repair) repairs.push_back(new Rs::Packet(*r));
  auto rx = MakeCoder();
  Rs::PacketList recovered;
  Insert(rx.get(), **media.begin(), false, &recovered);  // before any group exists: cached
  Insert(rx.get(), *repairs[0], true, &recovered);
  Insert(rx.get(), *repairs[0], true, &recovered);  // duplicate i
  EXPECT_TRUE(recovered.empty());
  // Three media packets need three distinct members. Packet 10 and repair 0 make two, and the
  // repeat adds none; repair 1 completes the set and brings back 11 and 12.
  Insert(rx.get(), *repairs[1], true, &recovered);
  EXPECT_EQ(2u, recovered.size());
  EXPECT_EQ(2, rx->counters().recovered_mpkts[0]);
}

// The limit applies to media plus repair packets declared for the group: 30 + 34 = 64 decodes, 30
// + 35 = 65 does not. Both runs insert 25 + 5 = 30 packets, enough in number, so only the group
// size separates them.
TEST_F(RsFecTest, GroupOfSixtyFourDecodesSixtyFiveIsRefused) {
  std::vector<uint16_t> seqs(30);
  std::iota(seqs.begin(), seqs.end(), 500);
  for (int n : {34, 35}) {
    Rs::PacketList media = Media(seqs, 100);
    Rs::PacketList repair;
    ASSERT_EQ(0, coder_->EncodeFec(media, n, &repair, RSFEC_VIDEO_ENCODING_REQUEST, n));
    std::vector<rtc::scoped_refptr<Rs::Packet>> repairs;
    for (auto& r : repair) repairs.push_back(new Rs::Packet(*r));
    auto rx = MakeCoder();
    rtc::LogCaptureForTest log;
    Rs::PacketList recovered;
    auto it = media.begin();
    for (int i = 0; i < 25; ++i, ++it) Insert(rx.get(), **it, false, &recovered);
    for (int i = 0; i < 5; ++i) Insert(rx.get(), *repairs[i], true, &recovered);
    EXPECT_EQ(n == 34 ? 5u : 0u, recovered.size()) << n;
    EXPECT_EQ(n == 35, log.Contains("block size is too big")) << n;
  }
}

TEST_F(RsFecTest, RepairHeadersThatAddressOutsideTheGroupAreRefused) {
  Rs::PacketList media = Media({1, 2, 3});
  Rs::PacketList repair;
  ASSERT_EQ(0, coder_->EncodeFec(media, 2, &repair, RSFEC_VIDEO_ENCODING_REQUEST, 2));
  struct Case {
    int offset;  // into the repair header
    uint8_t value;
  } cases[] = {{1, 2}, {1, 9}, {4, 51}, {4, 2}, {0, 0}};  // i >= n_k, num > 50, bits > num, n_k 0
  // The untouched header has n_k 2, i 0 and num 3, so each case breaks one relation, such as i = 2
  // with n_k = 2, or num = 2 with three mask bits set.
  for (const Case& c : cases) {
    Rs::Packet bad(*repair.front());
    bad.data[24 + c.offset] = c.value;
    auto rx = MakeCoder();
    Rs::PacketList recovered;
    // Insert also expects ParseFecHeader to accept the altered header, so the refusal has to come
    // from InsertPackets, before a group is created.
    EXPECT_EQ(0, Insert(rx.get(), bad, true, &recovered)) << c.offset;
    EXPECT_EQ(0u, rx->NumGroups());
  }
}

TEST_F(RsFecTest, OldStateIsDiscardedOnEverySixteenthCall) {
  Rs::PacketList media = Media({1, 2});
  Rs::PacketList repair;
  ASSERT_EQ(0, coder_->EncodeFec(media, 1, &repair, RSFEC_VIDEO_ENCODING_REQUEST, 1));
  Rs::PacketList recovered;
  Insert(coder_.get(), **media.begin(), false, &recovered);
  Insert(coder_.get(), *repair.front(), true, &recovered);
  coder_->DiscardOldPackets();  // call 1 runs, nothing old yet
  EXPECT_EQ(1u, coder_->NumGroups());
  // Brings the age to exactly 2500 ms, so the test also fixes that the limit itself counts as old.
  clock_.AdvanceTimeMilliseconds(2500);
  // Calls 2 to 16 do no sweep, which is why the expired group is still counted afterwards.
  for (int i = 0; i < 15; ++i) coder_->DiscardOldPackets();
  EXPECT_EQ(1u, coder_->NumGroups());
  coder_->DiscardOldPackets();  // call 17
  EXPECT_EQ(0u, coder_->NumGroups());
  EXPECT_EQ(0u, coder_->NumCachedPackets());
}

}  // namespace
}  // namespace rtcore_qos
