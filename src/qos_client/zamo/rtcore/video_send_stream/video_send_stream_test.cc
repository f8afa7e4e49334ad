/*
 * Exercises the video send stream end to end: encoded Annex-B frames go in, and the RTP packets
 * that reach a recording transport, the statistics and the log lines are checked. A stream built
 * from the plain configuration has no transport controller, and its packets are recorded by the
 * time the frame call returns. A stream built from the paced configuration queues them in the
 * controller's pacer, so a test has to run the simulated clock forward before it looks at the
 * transport. Where content matters, the payloads are turned back into NAL units and compared with
 * the encoder's bytes.
 */
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/field_trial.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remb.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"

namespace rtcore_qos {
namespace {

// Keeps a copy of each RTP packet in sending order. RTCP is accepted but not kept, so packet
// counts in the tests are RTP alone.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(data, data + length);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  // Returns a copy made under the lock, so two calls give unrelated vectors: iterators from one
  // must not be paired with iterators from the other.
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
};

EncodedImage Image(const std::vector<uint8_t>& bytes, FrameType type, uint32_t timestamp) {
  EncodedImage image;
  image.Allocate(bytes.size());
  std::memcpy(image._buffer.get(), bytes.data(), bytes.size());
  image._length = bytes.size();
  image._frameType = type;
  image._timeStamp = timestamp;
  return image;
}

// SPS, PPS and an IDR slice, each behind a start code.
const std::vector<uint8_t> kNalA = {0x67, 0x42, 0xc0, 0x1f, 0xaa};
const std::vector<uint8_t> kNalB = {0x68, 0xce, 0x3c, 0x80};
const std::vector<uint8_t> kNalC = {0x65, 0x88, 0x84, 0x21, 0x43, 0x77};

// Gives 27 bytes: 15 of NAL data and three 4-byte start codes. The low five bits of the units'
// first bytes, 0x67, 0x68 and 0x65, are the H.264 types 7, 8 and 5.
std::vector<uint8_t> ThreeUnits() {
  std::vector<uint8_t> out;
  for (const auto* nal : {&kNalA, &kNalB, &kNalC}) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal->begin(), nal->end());
  }
  return out;
}

// Finds a contiguous run only, so a unit split over several packets would not match even when
// their payloads are joined.
bool Contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class VideoSendStreamTest : public ::testing::Test {
 protected:
  // The configuration holds pointers to fixture members, so a stream made from it must be
  // destroyed before the fixture; the tests keep their streams as locals. The transport controller
  // stays null here.
  VideoSendConfig Config() {
    VideoSendConfig config;
    config.ssrc = 4321;
    config.stream_label = "varesh_video_camera_large";
    config.stream_kind = 2;
    config.settings = &settings_;
    config.cname = "cname";
    config.payload_type = 100;
    config.transport = &transport_;
    config.clock = &clock_;
    config.max_bitrate_bps = 1500000;
    config.min_bitrate_bps = 100000;
    config.width = 1280;
    config.height = 720;
    config.framerate = 30;
    return config;
  }

  VideoSendConfig PacedConfig() {
    VideoSendConfig config = Config();
    config.transport_controller = &controller_;
    return config;
  }
  // Runs the pacer on the simulated clock for `ms`, a millisecond at a time.
  void RunPacer(int64_t ms) {
    // The simulated clock moves only when told to, so the pacer is driven by hand. It is processed
    // at most once per simulated millisecond, and only when it says it is due.
    PacedSender* pacer = controller_.send_side_cc()->GetPacer();
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMilliseconds(1);
      if (pacer->TimeUntilNextProcess() <= 0) pacer->Process();
    }
  }

  // Declared ahead of the controller, which takes the addresses of the clock and the settings:
  // members are built in this order and destroyed in reverse.
  rtcore::SimulatedClock clock_{100000000};
  EngineConfig settings_;
  RecordingTransport transport_;
  // The call's shared send side, as the engine builds it.
  RtpTransportControllerSend controller_{&clock_, nullptr, 1000000, 50000, 5000000, &settings_, 4};
};

TEST_F(VideoSendStreamTest, VyxModeKeepsMorePacketsForResending) {
  const struct {
    int32_t vyx_mode;
    size_t stored;
  } cases[] = {{0, 600}, {1, 1000}, {2, 1000}};
  for (const auto& c : cases) {
    // Set before the stream is built, because the capacity is read straight after construction,
    // without a start.
    settings_.vyx_mode.store(c.vyx_mode);
    VideoSendStream stream(Config());
    EXPECT_EQ(c.stored, stream.rtp_rtcp()->StoredPacketCapacity()) << c.vyx_mode;
  }
}

// The stream's module is in the controller's packet router while the stream lives, and the
// peer's RTCP bitrate reaches the controller's congestion controller.
TEST_F(VideoSendStreamTest, JoinsTheTransportControllerWhileItLives) {
  PacketRouter* router = controller_.packet_router();
  // SendRemb serves as a probe for membership: it fails while no module with SSRC 4321 is
  // registered. The inner scope below ends the stream's life before the last probe.
  EXPECT_FALSE(router->SendRemb(300000, {4321}));
  {
    VideoSendStream stream(PacedConfig());
    EXPECT_TRUE(router->SendRemb(300000, {4321}));
    rtcp::Remb remb;
    remb.SetSenderSsrc(9876);
    // REMB carries an 18-bit mantissa and an exponent. 750000 is 187500 * 4, which fits exactly,
    // so the equality check below loses nothing to rounding.
    remb.SetBitrateBps(750000);
    const std::vector<uint8_t> packet = rtcp::Build(remb);
    EXPECT_TRUE(stream.DeliverRtcp(packet.data(), packet.size()));
    EXPECT_EQ(750000u, controller_.send_side_cc()->GetRembBitrate());
  }
  EXPECT_FALSE(router->SendRemb(300000, {4321}));
}

TEST_F(VideoSendStreamTest, FramesBeforeStartAreDroppedQuietly) {
  VideoSendStream stream(Config());
  rtc::LogCaptureForTest logs;
  EXPECT_TRUE(stream.OnEncodedFrame(Image(ThreeUnits(), kVideoFrameKey, 90000), nullptr, nullptr,
                                    VideoFrameInfo()));
  EXPECT_TRUE(logs.Matching("[first_frame] v_key_frame").empty());
  // A dropped frame still returns true, but it neither counts as input nor uses up the first-frame
  // report, which comes later with timestamp 93000.
  EXPECT_EQ(0, stream.UpdateStats(true).input_frames);
  stream.Start();
  VideoFrameInfo info;
  info.qp = 30;
  EXPECT_TRUE(
      stream.OnEncodedFrame(Image(ThreeUnits(), kVideoFrameKey, 93000), nullptr, nullptr, info));
  EXPECT_EQ(1u, logs.Matching("[first_frame] v_key_frame ssrc:4321 tm:93000").size());
  const VideoSendStreamStats stats = stream.UpdateStats(true);
  EXPECT_EQ(1, stats.input_frames);
  EXPECT_EQ(30, stats.average_qp);
  stream.Stop();
  EXPECT_TRUE(
      stream.OnEncodedFrame(Image(ThreeUnits(), kVideoFrameDelta, 96000), nullptr, nullptr, info));
  EXPECT_EQ(0, stream.UpdateStats(true).input_frames);
}

TEST_F(VideoSendStreamTest, NalUnitsTravelWithoutTheirStartCodes) {
  VideoSendStream stream(Config());
  stream.Start();
  ASSERT_TRUE(stream.OnEncodedFrame(Image(ThreeUnits(), kVideoFrameKey, 90000), nullptr, nullptr,
                                    VideoFrameInfo()));
  std::vector<uint8_t> sent;
  // Skips the fixed 12-byte RTP header. That is enough because this configuration asks for no
  // header extensions.
  for (const auto& packet : transport_.packets())
    sent.insert(sent.end(), packet.begin() + 12, packet.end());
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(Contains(sent, kNalA));
  EXPECT_TRUE(Contains(sent, kNalB));
  EXPECT_TRUE(Contains(sent, kNalC));
  EXPECT_FALSE(Contains(sent, {0, 0, 0, 1, 0x67}));
}

TEST_F(VideoSendStreamTest, PlainBytesHaveNoStartCode) {
  VideoSendStream stream(Config());
  stream.Start();
  rtc::LogCaptureForTest logs;
  // Without 00 00 01 anywhere in the bytes there is no unit to send, so the frame is refused as a
  // whole.
  EXPECT_FALSE(stream.OnEncodedFrame(Image({1, 2, 3, 4, 5, 6}, kVideoFrameDelta, 90000), nullptr,
                                     nullptr, VideoFrameInfo()));
  EXPECT_EQ(1u, logs.Matching("Start code is not found!").size());
  EXPECT_TRUE(transport_.packets().empty());
}

TEST_F(VideoSendStreamTest, StatsWithoutTrafficKeepTheLastAverageQp) {
  VideoSendStream stream(Config());
  stream.Start();
  VideoFrameInfo info;
  info.qp = 26;
  ASSERT_TRUE(
      stream.OnEncodedFrame(Image(ThreeUnits(), kVideoFrameKey, 90000), nullptr, nullptr, info));
  EXPECT_EQ(26, stream.UpdateStats(true).average_qp);
  // This reading and the next cover periods without a frame. The frame count falls to 0 while the
  // average QP stays at 26; empty input intervals read -1, but empty send intervals read 0.
  stream.UpdateStats(true);
  const VideoSendStreamStats stats = stream.UpdateStats(true);
  EXPECT_EQ(0, stats.input_frames);
  EXPECT_EQ(26, stats.average_qp);
  EXPECT_EQ(-1, stats.input_interval_max_ms);
  EXPECT_EQ(-1, stats.input_interval_min_ms);
  EXPECT_EQ(0, stats.send_interval_max_ms);
  EXPECT_EQ(0, stats.send_interval_min_ms);
  ASSERT_EQ(1u, stats.substreams.count(4321));
}

TEST_F(VideoSendStreamTest, ContentTypeExtensionNeedsItsTrial) {
  const struct {
    const char* trial;
    bool extension;
  } cases[] = {{nullptr, false},
               {"RtCore-VideoContentTypeExtension/Disabled/", false},
               {"RtCore-VideoContentTypeExtension/Enabled-x/", true}};
  for (const auto& c : cases) {
    // A transport for each case keeps the packets apart; it is declared before the stream so that
    // it outlives it.
    RecordingTransport transport;
    VideoSendConfig config = Config();
    config.transport = &transport;
    config.extensions = {{kUriVideoContentType, 5}};
    rtcore::trials::SetTrialsTextForTest(c.trial);
    VideoSendStream stream(config);
    // Cleared before any frame is sent, so the third case passes only if the stream takes the
    // trial's value while it is constructed.
    rtcore::trials::SetTrialsTextForTest(nullptr);
    stream.Start();
    EncodedImage image = Image(ThreeUnits(), kVideoFrameKey, 90000);
    image.content_type_ = 1;
    ASSERT_TRUE(stream.OnEncodedFrame(image, nullptr, nullptr, VideoFrameInfo()));
    bool any_extension = false;
    // 0x10 is the extension bit in the first RTP byte: a first byte of 0x90 has it, 0x80 does not.
    for (const auto& packet : transport.packets()) any_extension |= (packet[0] & 0x10) != 0;
    EXPECT_EQ(c.extension, any_extension) << (c.trial ? c.trial : "none");
  }
}

TEST_F(VideoSendStreamTest, GarbageRtcpIsRefused) {
  VideoSendStream stream(Config());
  // Three bytes are shorter than the 4-byte RTCP header, and the top two bits of the first byte
  // give version 0 instead of 2.
  const uint8_t garbage[] = {1, 2, 3};
  EXPECT_FALSE(stream.DeliverRtcp(garbage, sizeof(garbage)));
}

// NAL units of received H.264 RTP payloads: single units, STAP-A and FU-A.
std::vector<std::vector<uint8_t>> Depacketize(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> fragment;
  for (const auto& packet : packets) {
    // Allows for CSRC entries but not for header extensions or padding, so it suits only streams
    // configured without them. Packets must be complete and in order, since fragments are simply
    // appended.
    const size_t header = 12 + 4 * (packet[0] & 0x0f);
    const uint8_t* p = packet.data() + header;
    const size_t n = packet.size() - header;
    const uint8_t type = p[0] & 0x1f;
    if (type == 24) {
      // In a STAP-A each unit follows a 2-byte big-endian size. A 5-byte unit at i = 1 is copied
      // from offset 3, and i moves on to 8.
      for (size_t i = 1; i + 2 <= n;) {
        const size_t size = (p[i] << 8) | p[i + 1];
        units.emplace_back(p + i + 2, p + i + 2 + size);
        i += 2 + size;
      }
    } else if (type == 28) {
      // The start bit opens a new unit, whose header byte is rebuilt from two halves: indicator
      // 0x7c and FU header 0x85 give 0x60 | 0x05 = 0x65. The end bit, 0x40, completes it.
      if (p[1] & 0x80) fragment = {static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f))};
      fragment.insert(fragment.end(), p + 2, p + n);
      if (p[1] & 0x40) units.push_back(fragment);
    } else {
      units.emplace_back(p, p + n);
    }
  }
  return units;
}

TEST_F(VideoSendStreamTest, EncoderOutputArrivesUnitByUnit) {
  h264_test::EncodeOptions options;
  options.width = 640;
  options.height = 360;
  options.frames = 6;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(6u, pictures.size());
  VideoSendStream stream(PacedConfig());
  stream.Start();
  std::vector<std::vector<uint8_t>> expected;
  uint32_t timestamp = 90000;
  // Packets recorded up to the last pacer run. Comparing it right after the next frame is handed
  // over would expose a packet that bypassed the pacer.
  size_t sent = 0;
  for (const auto& picture : pictures) {
    for (const H264::NaluIndex& index :
         H264::FindNaluIndices(picture.data.data(), picture.data.size())) {
      const uint8_t* start = picture.data.data() + index.payload_start_offset;
      expected.emplace_back(start, start + index.payload_size);
    }
    ASSERT_TRUE(stream.OnEncodedFrame(
        Image(picture.data, picture.key ? kVideoFrameKey : kVideoFrameDelta, timestamp), nullptr,
        nullptr, VideoFrameInfo()));
    // Nothing leaves but through the pacer.
    EXPECT_EQ(sent, transport_.packets().size());
    // 3000 ticks of the 90 kHz RTP clock are about 33 ms, which matches the pacer run below.
    timestamp += 3000;
    RunPacer(33);
    sent = transport_.packets().size();
  }
  // Drains what is still queued, so that the comparison covers the last frame too.
  RunPacer(2000);
  const std::vector<std::vector<uint8_t>> received = Depacketize(transport_.packets());
  // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
  // expected size.
  ASSERT_EQ(expected.size(), received.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], received[i]) << i;
}

// Start codes back to back enclose an empty unit: it is left out and the others go as they are.
TEST_F(VideoSendStreamTest, EmptyUnitsBetweenStartCodesAreLeftOut) {
  auto with = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // Both code lengths are mixed in the cases. Between two 4-byte codes lies only the second one's
  // leading zero, which belongs to that code and must not come out as a one-byte unit.
  const std::vector<uint8_t> code4 = {0, 0, 0, 1};
  const std::vector<uint8_t> code3 = {0, 0, 1};
  const struct {
    std::vector<uint8_t> frame;
    std::vector<std::vector<uint8_t>> units;
  } cases[] = {
      {with({code4, code4, kNalC}), {kNalC}},
      {with({code4, kNalA, code3, code3, kNalB, code4, kNalC}), {kNalA, kNalB, kNalC}},
  };
  VideoSendStream stream(PacedConfig());
  stream.Start();
  uint32_t timestamp = 90000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame));
    // One stream and one transport serve both cases, so this marks where the packets of the
    // current case begin.
    const size_t before = transport_.packets().size();
    EXPECT_TRUE(stream.OnEncodedFrame(Image(c.frame, kVideoFrameKey, timestamp), nullptr, nullptr,
                                      VideoFrameInfo()));
    timestamp += 3000;
    // The units have to leave the pacer before the packets are read, or the case would see only
    // part of its frame.
    RunPacer(100);
    const std::vector<std::vector<uint8_t>> all = transport_.packets();
    EXPECT_EQ(c.units, Depacketize({all.begin() + before, all.end()}));
  }
}

}  // namespace
}  // namespace rtcore_qos
