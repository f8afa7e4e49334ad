/*
 * Runs the receiver against repair packets made by a real coder. The fixture codes ten media
 * packets of different sizes once and wraps the repair packets in RED; each test then withholds or
 * damages some of the input and compares what the sink collected with the original bytes. The RED
 * tests can check right after the call, while the worker test has to keep calling until the parked
 * packets arrive.
 */
#include <chrono>
#include <mutex>
#include <thread>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"

namespace rtcore_qos {
namespace {

using namespace rs_test;
using Rs = RsForwardErrorCorrection;

// Copies each packet during the callback, so the tests do not depend on how long the receiver
// keeps its buffer.
class Sink : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex);
    recovered.emplace_back(p, p + n);
  }
  void OnRestoredPacket(const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex);
    restored.emplace_back(p, p + n);
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> recovered;
  std::vector<std::vector<uint8_t>> restored;
};

class RsfecReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGf16Tables();
    coder_ = std::make_unique<Rs>(0, 0, &clock_);
    coder_->SetPayloadTypes(kRedPt, kRsfecPt);
    coder_->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
    parser_ = RtpHeaderParser::Create(0);
    parser_->RegisterExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
    // Numbers 200 to 209 with sizes 400 to 463. As the sizes differ, comparing whole packets also
    // checks that each rebuilt length is right.
    for (uint16_t s = 0; s < 10; ++s)
      media_.push_back(VideoPacket(200 + s, 400 + s * 7, s + 1, s == 9));
    Rs::PacketList list;
    for (auto& m : media_) list.push_back(ToPacket(m));
    Rs::PacketList out;
    ASSERT_EQ(0, coder_->EncodeFec(list, 4, &out, RSFEC_VIDEO_ENCODING_REQUEST, 4));
    // Carriers continue after the media, so the first repair packet, 210, refers back to 200 by a
    // distance of 10.
    uint16_t carrier = 210;
    for (auto& r : out) red_repairs_.push_back(WrapRepairInRed(*r, 24, carrier++));
  }
  void TearDown() override {
    coder_.reset();
    FreeGf16Tables();
  }
  std::unique_ptr<RsfecReceiver> MakeReceiver(bool own_thread) {
    // The receiver has to know the same extension id as the media packets, or it could not read
    // their layer.
    auto receiver = RsfecReceiver::Create(&sink_, own_thread, 0, &clock_);
    receiver->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
    return receiver;
  }
  RTPHeader Parse(const std::vector<uint8_t>& bytes) {
    RTPHeader h;
    EXPECT_TRUE(parser_->Parse(bytes.data(), bytes.size(), &h));
    return h;
  }
  int AddRed(RsfecReceiver* receiver, const std::vector<uint8_t>& red) {
    return receiver->AddReceivedRedPacket(Parse(red), red.data(), red.size(), kRsfecPt);
  }

  // Shared by the coder and the receivers. The tests never advance it, so the receive state does
  // not age however long a test polls.
  rtcore::SimulatedClock clock_;
  std::unique_ptr<Rs> coder_;
  std::unique_ptr<RtpHeaderParser> parser_;
  std::vector<std::vector<uint8_t>> media_;
  std::vector<std::vector<uint8_t>> red_repairs_;
  Sink sink_;
};

TEST_F(RsfecReceiverTest, RedInputRebuildsLostPacketsWithinTheCall) {
  auto receiver = MakeReceiver(false);
  const std::vector<int> lost = {1, 4, 7, 8};
  for (int i = 0; i < 10; ++i) {
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    EXPECT_EQ(0, AddRed(receiver.get(), WrapMediaInRed(media_[i], 24)));
  }
  EXPECT_EQ(6u, sink_.restored.size());
  EXPECT_EQ(media_[0], sink_.restored.front());  // RED byte removed
  // Six media packets and four repair packets make the ten needed, so the four lost ones come out
  // within these calls, in sequence order. Repair packets do not show up in `restored`.
  for (auto& red : red_repairs_) EXPECT_EQ(0, AddRed(receiver.get(), red));
  ASSERT_EQ(lost.size(), sink_.recovered.size());
  for (size_t j = 0; j < lost.size(); ++j) EXPECT_EQ(media_[lost[j]], sink_.recovered[j]);
}

TEST_F(RsfecReceiverTest, DamagedRepairCarriersAreDropped) {
  auto receiver = MakeReceiver(false);
  std::vector<uint8_t> bad_crc = red_repairs_[0];
  bad_crc.back() ^= 1;
  EXPECT_EQ(-1, AddRed(receiver.get(), bad_crc));
  std::vector<uint8_t> covered_field = red_repairs_[0];
  covered_field[13 + 4] ^= 0x01;  // num is covered by the CRC
  EXPECT_EQ(-1, AddRed(receiver.get(), covered_field));
  // Too short for the repair header, its mask and the CRC.
  for (size_t cut : {13u, 18u, 19u, 24u}) {
    // The carrier's header is 12 bytes, so the repair header starts at 13. 13 leaves nothing after
    // the RED byte, 18 is one short of the six-byte repair header, 19 lacks the mask, and 24 is
    // one short of 13 + 6 + 2 + 4 = 25.
    std::vector<uint8_t> shorter(red_repairs_[0].begin(), red_repairs_[0].begin() + cut);
    EXPECT_EQ(-1, AddRed(receiver.get(), shorter)) << cut;
  }
  // No RED byte at all: refused by the first length check, before the block byte is read.
  std::vector<uint8_t> header_only(red_repairs_[0].begin(), red_repairs_[0].begin() + 12);
  EXPECT_EQ(-1, AddRed(receiver.get(), header_only));
  EXPECT_TRUE(sink_.recovered.empty());
}

TEST_F(RsfecReceiverTest, PlainMediaIsDecodedOnTheWorkerAndDeliveredAtTheNextCall) {
  auto receiver = MakeReceiver(true);
  // Two repair packets: the group completes only with the eighth media packet.
  for (int r = 0; r < 2; ++r) EXPECT_EQ(0, AddRed(receiver.get(), red_repairs_[r]));
  for (int i = 0; i < 10; ++i) {
    if (i == 3 || i == 5) continue;
    receiver->AddReceivedPacket(Parse(media_[i]), media_[i].data(), media_[i].size(), kRsfecPt);
  }
  // Rebuilt packets wait in the queue until the next call takes them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Far from the coded group, so it adds nothing to it; each call with it only gives the receiver
  // a chance to hand over parked packets.
  auto extra = VideoPacket(900, 50, 99);
  while (std::chrono::steady_clock::now() < deadline) {
    receiver->AddReceivedPacket(Parse(extra), extra.data(), extra.size(), kRsfecPt);
    // Taken only after the call returns: the callback locks this same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> lock(sink_.mutex);
    if (sink_.recovered.size() >= 2) break;
  }
  // Stops the worker, so nothing runs beside the checks below, which read the sink without its
  // lock.
  receiver.reset();
  ASSERT_EQ(2u, sink_.recovered.size());
  EXPECT_EQ(media_[3], sink_.recovered[0]);
  EXPECT_EQ(media_[5], sink_.recovered[1]);
}

}  // namespace
}  // namespace rtcore_qos
