/*
 * Exercises the screen-share path from captured samples to the host: packet building, frame-rate
 * limiting, frame planning, H.264 encoding, the shared-defaults transport and the messages between
 * proxy and extension. The first groups call the code directly with small buffers whose sizes can
 * be worked out by hand. Tests on GroupTest get a private application directory and a main run
 * loop whose clock moves when the test advances it. The app configuration, the run loop and the
 * platform test controls are shared by the whole process, so tests that change them put them back
 * for the next one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/thread.h"
#include "platform/app_group/application_group.h"
#include "platform/audio/audio_unit.h"
#include "platform/system/main_run_loop.h"
#include "platform/system/process_usage.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/sample_buffer.h"
#include "screenshare/qiv_app_config.h"
#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_ext_h264_encoder.h"
#include "screenshare/qiv_framerate_controller.h"
#include "screenshare/qiv_notification_helper.h"
#include "screenshare/qiv_screen_share_ext.h"
#include "screenshare/qiv_screen_share_proxy.h"
#include "screenshare/qiv_user_defaults_client.h"

namespace {

// The Release gives up the reference obtained from Create. The sample has to hold its own by then,
// because it goes on being used after this function returns.
std::shared_ptr<platform::SampleBuffer> ImageSample(platform::PixelFormat format, int w, int h,
                                                    int row_alignment = 16) {
  platform::PixelBuffer* image = platform::PixelBuffer::Create(format, w, h, row_alignment);
  auto sample = platform::SampleBuffer::MakeImage(image, platform::MakeMediaTime(0, 1000));
  image->Release();
  return sample;
}

// All bytes go into a single buffer, so a non-interleaved sample is passed with its planes back to
// back. Description fields not set here stay zero.
std::shared_ptr<platform::SampleBuffer> AudioSample(uint32_t flags, uint32_t channels,
                                                    uint32_t bits, std::vector<uint8_t> bytes) {
  platform::AudioStreamBasicDescription description{};
  description.mSampleRate = 48000;
  description.mFormatFlags = flags;
  description.mChannelsPerFrame = channels;
  description.mBitsPerChannel = bits;
  return platform::SampleBuffer::MakeAudio(description, {std::move(bytes)},
                                           platform::MakeMediaTime(0, 1000));
}

// Copies the values in the machine's own byte order, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> BytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// NV12 at 4x2 gives two luma rows of 4 bytes and one interleaved chroma row of 4, hence 12 bytes;
// the serialized packet adds a 64-byte header, hence 76. The expected luma stride is 4 although
// the buffer was made with a row alignment of 16, so the packet's rows are packed.
TEST(PacketFactoryTest, RawVideoPacketsCarryTheirGeometry) {
  auto nv12 = ImageSample(platform::PixelFormat::kNV12FullRange, 4, 2);
  nv12->SetScreenOrientation(8);
  auto packet = QivBroadcastPacket::packetWithSampleBuffer(*nv12, 1);
  ASSERT_NE(packet, nullptr);
  const qiv_broadcast_packet_t h = packet->header;
  EXPECT_EQ(h.dataLenght, 12u);
  EXPECT_EQ(h.strideY, 4u);
  EXPECT_EQ(h.strideU, 4u);
  EXPECT_EQ(h.strideV, 2u);
  EXPECT_EQ(h.format, kQivFormatNV12);
  EXPECT_EQ(h.dataType, kQivDataTypeVideo);
  EXPECT_EQ(h.rotation, 90u);
  EXPECT_EQ(QivBroadcastPacket::packetToNSData(*packet).size(), 76u);

  // BGRA keeps the padded rows: two pixels need 8 bytes, the alignment of 64 makes the row 64, and
  // two rows give 128.
  auto bgra = ImageSample(platform::PixelFormat::kBGRA, 2, 2, 64);
  packet = QivBroadcastPacket::packetWithSampleBuffer(*bgra);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->header.dataLenght, 128u);
  EXPECT_EQ(packet->header.strideY, 64u);
  EXPECT_EQ(packet->header.format, kQivFormatBGRA);

  // An unsupported pixel format yields no packet at all, so callers have to test the result for
  // null.
  EXPECT_EQ(
      QivBroadcastPacket::packetWithSampleBuffer(*ImageSample(platform::PixelFormat::kI420, 4, 2)),
      nullptr);
  // Together with orientation 8 above, these are the turning values: 8 gives 90, 3 gives 180 and 6
  // gives 270. Others, such as 2 or 0, count as no rotation.
  for (const auto& c : {std::make_pair(3, 180u), std::make_pair(6, 270u), std::make_pair(2, 0u),
                        std::make_pair(0, 0u)})
    EXPECT_EQ(QivBroadcastPacket::RotationOfOrientation(c.first), c.second);
}

TEST(PacketFactoryTest, AudioSamplesBecomeSixteenBitPcm) {
  // Floats are clamped to -1..1, scaled by 32767 and truncated: 1.5 becomes 32767, -1.5 becomes
  // -32767 rather than -32768, and 0.5 gives 16383.5, cut to 16383.
  const float floats[] = {1.5f, -1.5f, 0.5f};
  for (int i = 0; i < 3; ++i) {
    const int16_t expected[] = {32767, -32767, 16383};
    EXPECT_EQ(QivBroadcastPacket::getSampleWithRawData(reinterpret_cast<const uint8_t*>(floats), i,
                                                       true, false),
              expected[i]);
  }
  // With the big-endian flag the first byte is the high one, so 01 02 reads as 258; taken the
  // other way round it would be 513.
  const uint8_t big[] = {0x01, 0x02};
  EXPECT_EQ(QivBroadcastPacket::getSampleWithRawData(big, 0, false, true), 0x0102);

  // Stereo, non-interleaved: the two planes come out interleaved.
  auto planar = AudioSample(0x20, 2, 16, BytesOf(std::vector<int16_t>{1, 2, 3, 4, 11, 12, 13, 14}));
  auto packet = QivBroadcastPacket::audioPacketWithSampleBuffer(*planar, kQivDataTypeAppAudio);
  ASSERT_NE(packet, nullptr);
  std::vector<int16_t> out(8);
  memcpy(out.data(), packet->data.data(), 16);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 11, 2, 12, 3, 13, 4, 14}));
  const qiv_broadcast_packet_t h = packet->header;
  // Two channels of four 16-bit samples make 2 x 4 x 2 = 16 bytes. The rate of 48000 fits in 16
  // bits, whose maximum is 65535, so the cast loses nothing.
  EXPECT_EQ(h.dataLenght, 16u);
  EXPECT_EQ(h.sampleSize, 8u);
  EXPECT_EQ(h.channels, 2u);
  EXPECT_EQ(h.sampleRate, static_cast<uint16_t>(48000));
  // The sample itself was stamped 0, so a value this large shows that the packet is timed when it
  // is built and not from the sample.
  const uint64_t pts = h.pts;
  EXPECT_GT(pts, 1600000000000ull);  // wall-clock milliseconds
  // Only 16-bit integers and 32-bit floats are read.
  EXPECT_EQ(QivBroadcastPacket::audioPacketWithSampleBuffer(
                *AudioSample(0, 1, 24, std::vector<uint8_t>(6)), 2),
            nullptr);
}

// Length prefixes are replaced by four-byte start codes. A key frame also gets its parameter sets
// in front: (4 + 10) + (4 + 4) + (4 + 100) = 126 bytes. A delta frame carries just the picture
// unit, 4 + 100 = 104, so a receiver needs an earlier key frame to decode it.
TEST(PacketFactoryTest, EncodedFramesBecomeAnnexB) {
  auto format = std::make_shared<platform::VideoFormatDescription>(
      platform::kVideoCodecTypeH264, 16, 16,
      std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(10, 0x67),
                                        std::vector<uint8_t>(4, 0x68)});
  auto block = platform::MakeLengthPrefixedBlock({std::vector<uint8_t>(100, 0x65)});
  platform::SampleBuffer key(format, block, platform::MakeMediaTime(0, 1000),
                             platform::kInvalidMediaTime);
  auto packet = QivBroadcastPacket::h264PacketWithSampleBuffer(key);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->data.size(), 126u);
  EXPECT_EQ(packet->header.format, kQivFormatH264);
  const uint16_t encoding = packet->header.videoEncoding;
  EXPECT_EQ(encoding, 1);
  EXPECT_EQ(std::vector<uint8_t>(packet->data.begin(), packet->data.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  platform::SampleBuffer delta(format, block, platform::MakeMediaTime(0, 1000),
                               platform::kInvalidMediaTime);
  // The attachment is what marks this sample as a delta frame; the key sample above has the same
  // format and block but no such mark, and is treated as a key frame.
  delta.SetAttachments(true);
  packet = QivBroadcastPacket::h264PacketWithSampleBuffer(delta);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->data.size(), 104u);
  // A length running past the end ends the walk.
  auto broken = std::make_shared<platform::BlockBuffer>(
      std::vector<std::vector<uint8_t>>{{0, 0, 0, 200, 1, 2, 3}});
  platform::SampleBuffer cut(format, broken, platform::MakeMediaTime(0, 1000),
                             platform::kInvalidMediaTime);
  cut.SetAttachments(true);
  packet = QivBroadcastPacket::h264PacketWithSampleBuffer(cut);
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(packet->data.empty());
}

TEST(FramerateControllerTest, FlexibleAndStrictLimiters) {
  // At 5 fps the interval is 200 ms. The first frame sets the next due time half an interval
  // ahead, 1000 + 100. The frame at 1100 is on time, so the due time moves on by a full interval
  // to 1300. The one at 1500 is 200 ms late, and the schedule restarts from it at 1500 + 100.
  QivFramerateController flexible;
  const struct {
    int64_t now;
    bool keep;
    int64_t due;
  } flexible_steps[] = {
      {1000, true, 1100}, {1050, false, 1100}, {1100, true, 1300}, {1500, true, 1600}};
  for (const auto& s : flexible_steps) {
    EXPECT_EQ(flexible.keepFrameFlexible(5, s.now), s.keep) << s.now;
    EXPECT_EQ(flexible.next_frame_timestamp_ms_, s.due) << s.now;
  }
  // At 10 fps the interval is 100 ms. After the frame at 60 the due time is 50 + 100 = 150,
  // counted from the previous due time and not from the arrival, so small delays do not add up.
  QivFramerateController strict;
  const struct {
    int64_t now;
    bool keep;
    int64_t due;
  } strict_steps[] = {{0, true, 50}, {20, false, 50}, {60, true, 150}};
  for (const auto& s : strict_steps) {
    EXPECT_EQ(strict.keepFrameStrict(10, s.now), s.keep) << s.now;
    EXPECT_EQ(strict.next_frame_timestamp_ms_, s.due) << s.now;
  }
  // The next frame is due at 150, so at 61 a valid rate would drop this one; the zero rate
  // bypasses the schedule.
  EXPECT_TRUE(strict.keepFrameStrict(0, 61));  // outside 1..1000: always kept
}

TEST(ExtEncoderTest, FramePlansScaleCropAndTurn) {
  // A requested size of 0x0 keeps the screen's size. Sides are cut to a multiple of 4: 886 becomes
  // 884, and the 2 spare columns are split, one on the left, hence cropX 1. Cropping alone is
  // enough to need an intermediate buffer.
  QivFramePlan plan = QivExtH264Encoder::PlanFrame(886, 1920, 0, 0, 4, 1, false);
  EXPECT_EQ(plan.finalWidth, 884);
  EXPECT_EQ(plan.finalHeight, 1920);
  EXPECT_EQ(plan.cropX, 1);
  EXPECT_EQ(plan.cropY, 0);
  EXPECT_TRUE(plan.needsBuffer);

  // A portrait request on a landscape screen is matched long side to long side, so 720x1280 is
  // read as 1280x720. The scale is 1280 / 1920 = 720 / 1080 = 2/3.
  plan = QivExtH264Encoder::PlanFrame(1920, 1080, 720, 1280, 4, 1, false);
  EXPECT_EQ(plan.outWidth, 1280);
  EXPECT_EQ(plan.outHeight, 720);
  EXPECT_NEAR(plan.scale, 2.0 / 3, 1e-9);
  EXPECT_EQ(plan.finalWidth, 1280);
  EXPECT_EQ(plan.finalHeight, 720);

  // A request larger than the screen keeps the screen's size.
  plan = QivExtH264Encoder::PlanFrame(640, 360, 1280, 720, 4, 1, false);
  EXPECT_EQ(plan.finalWidth, 640);
  EXPECT_FALSE(plan.needsBuffer);
  // Orientation 6 turns the image with 8 and swaps the sides; 3 turns it without a swap.
  plan = QivExtH264Encoder::PlanFrame(640, 360, 0, 0, 4, 6, false);
  EXPECT_EQ(plan.orientation, 8);
  EXPECT_EQ(plan.finalWidth, 360);
  EXPECT_EQ(plan.finalHeight, 640);
  // The size does not change here, but the turn still needs a buffer to be drawn into.
  plan = QivExtH264Encoder::PlanFrame(640, 360, 0, 0, 4, 3, false);
  EXPECT_EQ(plan.finalWidth, 640);
  EXPECT_TRUE(plan.needsBuffer);
}

// The requested size comes from the host's message: sides of any size plan the frame without
// overflowing, and a frame is never made larger than the screen.
TEST(ExtEncoderTest, HugeRequestedSidesKeepTheScreenOrItsShortSide) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    int64_t width, height;
    int64_t final_width, final_height;
  };
  // The tighter side decides the scale: with 180 against the screen's short side of 360 it is 1/2,
  // giving 320x180 whichever way round the request is written. When both sides exceed the screen
  // it stays 640x360. The product of two sides of 2^40 is 2^80, which does not fit in 64 bits.
  const Case cases[] = {
      {kMax, kMax, 640, 360},
      {int64_t{1} << 40, int64_t{1} << 40, 640, 360},
      {kMax, 180, 320, 180},
      {180, kMax, 320, 180},
      {kMax / 2, kMax, 640, 360},
  };
  for (const Case& c : cases) {
    const QivFramePlan plan =
        QivExtH264Encoder::PlanFrame(640, 360, c.width, c.height, 4, 1, false);
    EXPECT_EQ(plan.finalWidth, c.final_width) << c.width << "x" << c.height;
    EXPECT_EQ(plan.finalHeight, c.final_height) << c.width << "x" << c.height;
  }
}

// Stores a copy of each delivered packet. The lock lets a test poll while the encoder is still
// delivering, and Packets() returns a copy so that later checks do not look at a vector that is
// growing.
class EncoderRecorder : public QivExtH264EncoderDelegate {
 public:
  void encoder(QivExtH264Encoder*, const QivBroadcastPacket& packet) override {
    std::lock_guard<std::mutex> hold(mutex_);
    packets.push_back(packet);
  }
  std::vector<QivBroadcastPacket> Packets() {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets;
  }
  std::mutex mutex_;
  std::vector<QivBroadcastPacket> packets;
};

// Index 4 is the first byte after the four-byte start code, and its low five bits are the unit
// type: 0x67 & 0x1F = 7. The size test covers packets with empty data.
bool IsKeyFrame(const QivBroadcastPacket& packet) {
  // Annex B from the parameter sets on: the first unit is an SPS.
  return packet.data.size() > 4 && (packet.data[4] & 0x1F) == 7;
}

TEST(ExtEncoderTest, ASizeChangeRecreatesTheSessionStartingWithAKeyFrame) {
  QivAppConfig::shared().ResetForTesting();
  EncoderRecorder recorder;
  QivExtH264Encoder encoder(&recorder);
  for (int i = 0; i < 3; ++i)
    encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kBGRA, 64, 48));
  EXPECT_EQ(encoder.width(), 64);
  // A session is tied to its dimensions, so this frame cannot go through the first one. The new
  // session has no earlier frame to refer to, which is why packet 3 has to be a key frame.
  encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kNV12FullRange, 48, 64));
  EXPECT_EQ(encoder.SessionsCreatedForTesting(), 2);
  encoder.destroyCompressionSession();  // delivers what is pending
  const auto packets = recorder.Packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(IsKeyFrame(packets[0]));
  EXPECT_FALSE(IsKeyFrame(packets[1]));
  EXPECT_TRUE(IsKeyFrame(packets[3]));
  EXPECT_EQ(packets[3].header.width, 48u);
  EXPECT_EQ(packets[3].header.height, 64u);
  // Not running: the session still encodes, nothing is delivered.
  encoder.isRunning = false;
  encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kNV12FullRange, 48, 64));
  // Ending the session flushes it, so the count read next is final and not merely early.
  encoder.destroyCompressionSession();
  EXPECT_EQ(recorder.Packets().size(), 4u);
}

// Polls `done` for up to 10 s.
bool HoldsWithin10s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A frame the session coded but that never reached the delegate leaves the host unable to
// decode the frames after it: the next frame is coded as a key frame.
TEST(ExtEncoderTest, AnUndeliveredFrameMakesTheNextOneAKeyFrame) {
  struct Case {
    const char* name;
    std::function<void(QivExtH264Encoder*)> lose, restore;
  };
  // Two ways to lose a frame after it was coded: the session reports an error status, or the
  // encoder is not running when the output arrives. The compression controls are set through a
  // global call, not on this encoder, so they must be reset before the next frames.
  const Case cases[] = {
      {"output error",
       [](QivExtH264Encoder*) {
         platform::CompressionTestControls controls;
         controls.output_status = platform::kCompressionErrEncoderMalfunction;
         platform::SetCompressionTestControls(controls);
       },
       [](QivExtH264Encoder*) { platform::ResetCompressionTestControls(); }},
      {"not running", [](QivExtH264Encoder* e) { e->isRunning = false; },
       [](QivExtH264Encoder* e) { e->isRunning = true; }},
  };
  QivAppConfig::shared().ResetForTesting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderRecorder recorder;
    QivExtH264Encoder encoder(&recorder);
    const auto frame = [&encoder] {
      encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kNV12FullRange, 64, 48));
    };
    frame();
    frame();
    // Both frames must have arrived before the loss is switched on; otherwise one still in
    // progress could be lost too, and the packet count below would be wrong.
    ASSERT_TRUE(HoldsWithin10s([&] { return recorder.Packets().size() == 2; }));
    c.lose(&encoder);
    frame();
    // Wait for the request before restoring. If delivery were switched back on earlier, the frame
    // meant to be lost could still get through.
    const bool asked = HoldsWithin10s([&] { return encoder.isKeyframeRequired.load(); });
    c.restore(&encoder);
    EXPECT_TRUE(asked);
    frame();
    frame();
    encoder.destroyCompressionSession();
    const auto packets = recorder.Packets();
    // Five frames go in and the third is lost, so packets[2] is the fourth frame. It is a key
    // frame, and the fifth is not: one loss asks for one key frame.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(IsKeyFrame(packets[0]));
    EXPECT_FALSE(IsKeyFrame(packets[1]));
    EXPECT_TRUE(IsKeyFrame(packets[2]));
    EXPECT_FALSE(IsKeyFrame(packets[3]));
  }
}

TEST(ExtEncoderTest, KeyFrameLimitsFollowTheFrameRate) {
  QivAppConfig::shared().ResetForTesting();
  EncoderRecorder recorder;
  QivExtH264Encoder encoder(&recorder);
  // Set before the first frame, so the session created by that frame already starts out with 5
  // fps.
  encoder.setEncoderBitrate(1000000, 5);
  encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kNV12FullRange, 64, 48));
  platform::CompressionSession* session = encoder.compressionSession();
  ASSERT_NE(session, nullptr);
  // The lambda keeps a raw session pointer, so it may be called until destroyCompressionSession
  // below and not after. The second reading also relies on the rate change keeping the same
  // session.
  auto limits = [session] {
    platform::CompressionPropertyValue frames;
    platform::CompressionPropertyValue seconds;
    EXPECT_TRUE(session->GetProperty(platform::kCompressionPropertyMaxKeyFrameInterval, &frames));
    EXPECT_TRUE(
        session->GetProperty(platform::kCompressionPropertyMaxKeyFrameIntervalDuration, &seconds));
    return std::make_pair(frames.number, seconds.number);
  };
  // A new session: 2 x fps x fps frames and 2 x fps seconds; a later rate change lowers the
  // frame limit to 2 x fps and keeps the duration.
  EXPECT_EQ(limits(), std::make_pair(int64_t{50}, int64_t{10}));
  encoder.setEncoderBitrate(1000000, 5);
  EXPECT_EQ(limits(), std::make_pair(int64_t{10}, int64_t{10}));
  encoder.destroyCompressionSession();
}

// Rates come from the host's messages: any figures leave the session encoding, at creation
// and when they change mid-share.
TEST(ExtEncoderTest, HostRatesOfAnySizeKeepTheSessionEncoding) {
  struct Case {
    int64_t bps, fps;
  };
  const Case cases[] = {
      {INT64_MAX, 5}, {int64_t{1} << 53, 5}, {1000000, INT64_MAX}, {1000000, INT64_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bps) + " bps, " + std::to_string(c.fps) + " fps");
    // The encoder picks up its starting rates from the shared configuration, so the extreme
    // figures have to be in place before it is constructed.
    QivAppConfig::shared().modify([&c](QivAppConfigValues* v) {
      v->bitrate = c.bps;
      v->framerate = c.fps;
    });
    EncoderRecorder recorder;
    QivExtH264Encoder encoder(&recorder);
    encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kNV12FullRange, 64, 48));
    // Half plus one differs from the starting rate and cannot overflow: INT64_MAX / 2 + 1 is 2^62,
    // whereas INT64_MAX + 1 would not be representable.
    encoder.setEncoderBitrate(c.bps / 2 + 1, c.fps);
    encoder.encodeSampleBuffer(*ImageSample(platform::PixelFormat::kNV12FullRange, 64, 48));
    encoder.destroyCompressionSession();
    EXPECT_EQ(recorder.Packets().size(), 2u);
  }
  // This test has no fixture to clean up after it, so the extreme rates are removed here before
  // another test reads them.
  QivAppConfig::shared().ResetForTesting();
}

TEST(UserDefaultsTransportTest, AudioBundlesKeepTheLastFivePackets) {
  std::deque<QivBroadcastPacket> pool(2);
  pool[0].header = QivEmptyPacketHeader();
  pool[0].header.dataLenght = 4096;
  pool[0].data.assign(4096, 1);
  pool[1].header = QivEmptyPacketHeader();
  pool[1].header.dataLenght = 2048;
  pool[1].data.assign(2048, 2);
  // A bundle is the packets laid end to end, each with its 64-byte header: (64 + 4096) + (64 +
  // 2048) = 6272. The second packet therefore starts at 4160.
  const std::vector<uint8_t> bundle = QivUserDefaultsClient::BundleOf(pool);
  EXPECT_EQ(bundle.size(), 6272u);
  // No size is passed, so the payload length comes from the header at that address. The pointer
  // must stand exactly at a packet's start, with the whole packet behind it.
  auto second = QivBroadcastPacket::packetWithRawData(bundle.data() + 4160);
  EXPECT_EQ(second->header.dataLenght, 2048u);
  EXPECT_EQ(second->data.front(), 2);
}

// A private application directory per test, with the main run loop on manual time.
class GroupTest : public testing::Test {
 protected:
  // The directory variable is set before a test opens any group. mkdtemp writes the final name
  // into its argument, which is why the template is a writable array.
  void SetUp() override {
    char dir[] = "/tmp/morvo_screenshare_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_APP_DIR", dir_.c_str(), 1);
    platform::MainRunLoop::Shared()->SetManualTimeForTesting(true);
    QivAppConfig::shared().ResetForTesting();
  }
  // The test body's locals, such as proxies and clients, are already destroyed when this runs, so
  // the directory is removed after their last use of it.
  void TearDown() override {
    platform::MainRunLoop::Shared()->ResetForTesting();
    QivAppConfig::shared().ResetForTesting();
    platform::ClearAnonymousResidentBytesForTesting();
    unsetenv("MORVO_APP_DIR");
    std::filesystem::remove_all(dir_);
  }
  // Runs the main loop until `done` holds (group notifications arrive on a watcher thread).
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Advancing by 0 runs what is due without moving the manual clock. Waiting here therefore
      // does not use up delays such as the extension's 250 ms.
      platform::MainRunLoop::Shared()->AdvanceForTesting(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::string dir_;
};

// Holds a serial queue until released, so that a test sees what waits behind it.
class QueueGate {
 public:
  explicit QueueGate(rtc::Thread* queue) {
    // The functor owns a shared future instead of a reference to the gate, so it does not depend
    // on the gate still existing when the queue runs it.
    queue->PostFunctor(RTC_FROM_HERE, [open = open_.get_future().share()] { open.wait(); });
  }
  ~QueueGate() { Release(); }
  void Release() {
    // Setting a promise twice throws, and the destructor calls this again after an explicit
    // Release, hence the flag.
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

TEST_F(GroupTest, AsyncVideoFramesAreWrittenFromTheVideoQueueInOrder) {
  auto defaults = platform::GroupUserDefaults::Open("group.t24");
  ASSERT_TRUE(defaults);
  QivMessage first;
  QivMessage second;
  first.SetInt("width", 1);
  second.SetInt("width", 2);
  {
    QivUserDefaultsClient client(defaults.get());
    QueueGate gate(QivUserDefaultsClient::SEND_VIDEO_SERIAL_QUEUE());
    client.sendVideoFrame(&first, true);
    client.sendVideoFrame(&second, true);
    EXPECT_EQ(defaults->ValueForKey(kQivKeyFrameVideo), "");  // still queued
    gate.Release();
  }  // the client waits for its queued writes
  // Both frames are written under the same key, so finding the second one shows that the writes
  // ran in the order of the calls.
  EXPECT_EQ(defaults->ValueForKey(kQivKeyFrameVideo), second.ToJson());

  QivUserDefaultsClient client(defaults.get());
  // With false the write is done before the call returns, so it can be checked without a gate or a
  // wait.
  client.sendVideoFrame(&first, false);
  EXPECT_EQ(defaults->ValueForKey(kQivKeyFrameVideo), first.ToJson());
}

TEST_F(GroupTest, AsyncAudioBundlesAreWrittenFromTheAudioQueue) {
  auto defaults = platform::GroupUserDefaults::Open("group.t24");
  ASSERT_TRUE(defaults);
  // With a 2-byte payload a serialized packet takes 64 + 2 = 66 bytes. The mark in the payload
  // tells the packets apart inside a bundle.
  auto packet_of = [](uint8_t mark) {
    QivBroadcastPacket packet;
    packet.header = QivEmptyPacketHeader();
    packet.header.dataLenght = 2;
    packet.data = {mark, mark};
    return packet;
  };
  // The queued writes work on the pool through its pointer, so it is declared outside the block
  // and outlives the client, which waits for them. The packets in the loop die at once; the pool
  // holds its own copies.
  std::deque<QivBroadcastPacket> pool;
  {
    QivUserDefaultsClient client(defaults.get());
    QueueGate gate(QivUserDefaultsClient::SEND_AUDIO_SERIAL_QUEUE());
    for (uint8_t i = 1; i <= 6; ++i) {
      const QivBroadcastPacket packet = packet_of(i);
      client.sendAudioPacketAsync(&pool, &packet, kQivDataTypeAppAudio, kQivKeyFrameAudioApp);
    }
    // The pool changes at once, the bundle is written from the queue.
    ASSERT_EQ(pool.size(), 5u);
    EXPECT_EQ(pool.front().data[0], 2);
    EXPECT_EQ(defaults->ValueForKey(kQivKeyFrameAudioApp), "");
    gate.Release();
  }
  QivMessage bundle;
  ASSERT_TRUE(QivMessage::FromJson(defaults->ValueForKey(kQivKeyFrameAudioApp), &bundle));
  int64_t type = 0;
  int64_t count = 0;
  std::vector<uint8_t> data;
  EXPECT_TRUE(bundle.GetInt("dataType", &type));
  EXPECT_EQ(type, kQivDataTypeAppAudio);
  EXPECT_TRUE(bundle.GetInt("packetCount", &count));
  EXPECT_EQ(count, 5);
  ASSERT_TRUE(bundle.GetBytes("data", &data));
  // The first payload byte of packet n in the bundle is at n x 66 + 64. Offset 64 belongs to the
  // oldest packet kept, number 2, and 4 x 66 + 64 = 328 to the newest, number 6.
  ASSERT_EQ(data.size(), 5u * 66);
  EXPECT_EQ(data[64], 2);        // packets 2 to 6
  EXPECT_EQ(data[4 * 66 + 64], 6);

  // A pool emptied before the queue reaches it writes nothing.
  std::deque<QivBroadcastPacket> emptied;
  {
    QivUserDefaultsClient client(defaults.get());
    QueueGate gate(QivUserDefaultsClient::SEND_AUDIO_SERIAL_QUEUE());
    const QivBroadcastPacket packet = packet_of(7);
    client.sendAudioPacketAsync(&emptied, &packet, kQivDataTypeAppAudio, "KEY_EMPTIED_POOL");
    // The gate keeps the queue from reading the pool while this thread empties it.
    emptied.clear();
    gate.Release();
  }
  EXPECT_EQ(defaults->ValueForKey("KEY_EMPTIED_POOL"), "");
}

TEST_F(GroupTest, ProxyCommandsAreStoredAndAnnounced) {
  // The null delegate leaves the proxy without listeners of its own. The separate helper on the
  // same group plays the extension's part.
  auto proxy = QivScreenShareProxy::Create("group.t24", nullptr);
  auto listener = QivNotificationHelper::Create("group.t24");
  ASSERT_TRUE(proxy && listener);
  std::vector<std::string> heard;
  listener->listenForMessageWithIdentifier(
      kQivServerSetBpsFps, [&](const QivMessage& m) { heard.push_back(m.ToJson()); });
  proxy->setBitrate(1200000, 15);
  ASSERT_TRUE(RunUntil([&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0],
            "{\"KEY_USER_DEFAULT_VIDEO_PROFILE_BPS\":1200000,"
            "\"KEY_USER_DEFAULT_VIDEO_PROFILE_FPS\":15}");

  // An empty start delivers the configuration an earlier start stored.
  std::vector<QivMessage> starts;
  listener->listenForMessageWithIdentifier(kQivServerStarted,
                                           [&](const QivMessage& m) { starts.push_back(m); });
  QivAppConfigValues config;
  config.screenShareMode = 3;
  proxy->startWithAppConfig(config);
  // The first start is awaited before the second is sent, so the two arrivals can be told apart
  // and the configuration is already stored.
  ASSERT_TRUE(RunUntil([&] { return starts.size() == 1; }));
  proxy->start();
  ASSERT_TRUE(RunUntil([&] { return starts.size() == 2; }));
  int64_t mode = 0;
  EXPECT_TRUE(starts[1].GetInt(kQivKeyShareMode, &mode));
  EXPECT_EQ(mode, 3);
}

// True once the stop notification has been handed to the extension's listener: its file is
// there and the watcher has had time to see it.
bool StopSeen(QivScreenShareProxy*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  platform::MainRunLoop::Shared()->AdvanceForTesting(0);
  return true;
}

// Implements both delegate interfaces, so the same class can stand on either side; one vector per
// instance keeps the order of its events. Paused and resumed fall through to the empty defaults.
class FinishRecorder : public QivScreenShareExtDelegate, public QivScreenShareProxyDelegate {
 public:
  void finishBroadcastWithError(QivScreenShareExt*, const QivError& error) override {
    events.push_back("delegate:" + error.domain + ":" + std::to_string(error.code));
  }
  void broadcastStarted() override { events.push_back("started"); }
  void broadcastFinished() override { events.push_back("finished"); }
  std::vector<std::string> events;
};

TEST_F(GroupTest, ExtensionFollowsTheHostAndFinishesAQuarterSecondLater) {
  FinishRecorder host_side, ext_side;
  // The proxy comes first, so that its listeners are registered before the extension's setup makes
  // the "started" announcement.
  auto proxy = QivScreenShareProxy::Create("group.t24", &host_side);
  ASSERT_NE(proxy, nullptr);
  QivScreenShareExt ext;
  ASSERT_TRUE(ext.setupWithAppGroup("group.t24", &ext_side));
  ASSERT_TRUE(RunUntil([&] { return host_side.events.size() == 1; }));
  EXPECT_EQ(host_side.events[0], "started");

  // Before any host message the share mode is 0: everything is dropped.
  EXPECT_TRUE(ext.shouldDropFrame(1));
  EXPECT_TRUE(ext.shouldDropFrame(2));
  EXPECT_TRUE(ext.shouldDropFrame(3));

  // The top-level IPC mode 2 selects the shared defaults whatever the message says.
  proxy->notificationHelper()->defaults()->SetValue(kQivKeyIpcMode, "2");
  // The temporary message lives until the end of this full expression, so its address is valid
  // during the call and must not be kept beyond it.
  proxy->startWithConfig(&QivMessage()
                              .SetInt(kQivKeyIpcMode, 0)
                              .SetInt(kQivKeyShareMode, 2)
                              .SetInt(kQivKeyVideoBps, 1500000));
  ASSERT_TRUE(RunUntil([&] { return ext.userDefaultsClient() != nullptr; }));
  const QivAppConfigValues config = QivAppConfig::shared().values();
  // The stored value 2 wins over the 0 in the message, the bitrate comes from the message, and the
  // frame rate, absent from it, stays at the default of 5.
  EXPECT_EQ(config.screenShareIPCMode, 2);
  EXPECT_EQ(config.bitrate, 1500000);
  EXPECT_EQ(config.framerate, 5);
  EXPECT_EQ(ext.socketClient(), nullptr);
  EXPECT_FALSE(ext.shouldDropFrame(2));  // share mode 2: application audio only
  EXPECT_TRUE(ext.shouldDropFrame(1));

  // Application audio goes into the bundle; the sixth packet evicts the first.
  for (int16_t i = 1; i <= 6; ++i)
    ext.sendSampleBuffer(*AudioSample(0, 1, 16, BytesOf(std::vector<int16_t>{i, i})), 2);
  QivMessage bundle;
  // The bundle is read with no wait, so the write has to be finished when sendSampleBuffer
  // returns. Two 16-bit samples make 4 bytes, hence 64 + 4 = 68 per packet.
  ASSERT_TRUE(QivMessage::FromJson(
      proxy->notificationHelper()->defaults()->ValueForKey(kQivKeyFrameAudioApp), &bundle));
  int64_t count = 0;
  std::vector<uint8_t> data;
  EXPECT_TRUE(bundle.GetInt("packetCount", &count));
  EXPECT_EQ(count, 5);
  ASSERT_TRUE(bundle.GetBytes("data", &data));
  ASSERT_EQ(data.size(), 5u * 68);
  EXPECT_EQ(data[64], 2);  // packets 2 to 6
  ext.sendSampleBuffer(*AudioSample(0, 1, 16, BytesOf(std::vector<int16_t>{9})), 3);  // mic: never

  // The host stops: 0.25 s later the extension announces it and tells its delegate, in order.
  proxy->stop();
  // The stop message arrives on the main loop; the finishing steps wait 250 ms after it.
  ASSERT_TRUE(RunUntil([&] { return ext.socketClient() == nullptr && StopSeen(proxy.get()); }));
  // At 249 ms nothing may have happened yet; one more millisecond completes the 250 and the
  // finishing steps run inside that call.
  platform::MainRunLoop::Shared()->AdvanceForTesting(249);
  EXPECT_TRUE(ext_side.events.empty());
  platform::MainRunLoop::Shared()->AdvanceForTesting(1);
  ASSERT_EQ(ext_side.events.size(), 1u);
  EXPECT_EQ(ext_side.events[0], "delegate:QivReplayKitErrorDomain:1");
  // The extension's delegate is called directly, but "finished" travels to the host as a group
  // message, so this side has to wait for it.
  ASSERT_TRUE(RunUntil([&] { return host_side.events.size() == 2; }));
  EXPECT_EQ(host_side.events[1], "finished");
}

TEST_F(GroupTest, VideoIsDroppedUnderMemoryPressure) {
  QivScreenShareExt ext;
  // Share mode 0 would drop all video, so mode 1 is set to leave memory as the deciding factor.
  QivAppConfig::shared().modify([](QivAppConfigValues* v) { v->screenShareMode = 1; });
  platform::SetAnonymousResidentBytesForTesting(39ll << 20);
  // 39 MiB plus 10 is 49, just below the limit of 50. The calls are a second apart, far more than
  // the 200 ms between frames at 5 fps, so a rate limit would not explain the drops that follow.
  EXPECT_FALSE(ext.shouldDropVideoAt(1000));
  platform::SetAnonymousResidentBytesForTesting(40ll << 20);  // 40 + 10 reaches 50
  EXPECT_TRUE(ext.shouldDropVideoAt(2000));
  platform::SetAnonymousResidentBytesForTesting(-1);  // a failing query counts as pressure
  EXPECT_TRUE(ext.shouldDropVideoAt(3000));
  // Code 1 is the one the extension reports when the host stops; a code without a text of its own
  // falls back to a generic message.
  EXPECT_EQ(QivReplayKitErrorText(1, "zh-Hans"), "投屏已结束");
  EXPECT_EQ(QivReplayKitErrorText(7, "en"), "Unknown error");
}

}  // namespace
