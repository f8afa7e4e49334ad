/*
 * Encodes ten generated pictures, six at one size and four at a smaller one, and compares what a
 * decoder makes of the stream with what the recorder kept. The Collector gathers the encoded units
 * and their timestamps as the encoder delivers them. The units are then decoded in one run, and
 * index i stands for the same picture in the units, the records and the decoded pictures.
 */
#include "testing/reconstruction_recorder/reconstruction_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"

namespace morvo_testing {
namespace {

// Both lists grow together in OnEncodedImage, so units[i] and timestamps[i] describe the same
// frame.
class Collector : public avbase::VideoEncoderCallback {
 public:
  int32_t OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override {
    // Copies the bytes, so the unit stays usable after the encoder lets go of the frame.
    units.emplace_back(frame->Data(), frame->Data() + frame->size_);
    timestamps.push_back(frame->pts_ms_);
    return 0;
  }
  void OnEncoderEvent(std::shared_ptr<avbase::VideoEncoderEventBase>) override {}
  std::vector<std::vector<uint8_t>> units;
  std::vector<int64_t> timestamps;
};

// A moving pattern, different in every frame and plane.
std::shared_ptr<avbase::VideoFrame> Picture(int w, int h, int n, int64_t ms) {
  // Chroma sizes round up so that an odd last column or row is still covered. For 320x180 they are
  // 160 and 90, and the buffer takes 57600 + 2 * 14400 = 86400 bytes.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int32_t size = w * h + 2 * cw * ch;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  for (int y = 0; y < h; ++y) {
    // The cast keeps the low byte, so negative values wrap: at x = 0, y = 0, n = 1 the XOR gives
    // -3, stored as 253.
    for (int x = 0; x < w; ++x) data[y * w + x] = static_cast<uint8_t>((x + 2 * n) ^ (y - n));
  }
  for (int i = 0; i < cw * ch; ++i) {
    // The first chroma plane varies by column within 128 to 159, the second by row within 100 to
    // 147, so swapped planes would not compare equal.
    data[w * h + i] = static_cast<uint8_t>(128 + (i % cw + n) % 32);
    data[w * h + cw * ch + i] = static_cast<uint8_t>(100 + (i / cw + 3 * n) % 48);
  }
  const int32_t strides[4] = {w, cw, cw, 0};
  auto frame = std::make_shared<avbase::VideoFrame>(
      data, data, data + w * h, data + w * h + cw * ch, size, strides, w, h, avbase::kVideoI420, 0);
  frame->pts_ms_ = ms;
  frame->pts_us_ = ms * 1000;
  return frame;
}

// The 25 frames per second match the 40 ms the test puts between pictures.
avbase::VideoEncoderSettings Settings(int w, int h) {
  avbase::VideoEncoderSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.target_bitrate_kbps = 800;
  s.max_bitrate_kbps = 1200;
  s.max_framerate = 25;
  s.key_frame_interval = 2;
  s.codec_type = avbase::kVideoCodecH264;
  s.specific.h264_profile = 3;
  return s;
}

// Through a rebuild for a new size, every decoded picture equals the reconstruction of the same
// frame, found by its position and by its picture's timestamp.
TEST(ReconstructionRecorderTest, DecodedPicturesEqualTheReconstructionAcrossARebuild) {
  // Must exist before the encoder is initialised, so that the library encoder is created through
  // the recorder's creator.
  ReconstructionRecorder recorder;
  Collector collector;
  avbase::VideoEncoderFormat format;
  format.codec_type = avbase::kVideoCodecH264;
  avbase::ViroD264EncoderImpl encoder(format);
  encoder.RegisterEncodeCompleteCallback(&collector);
  ASSERT_EQ(encoder.InitEncode(Settings(320, 180), 1), 0);
  int64_t ms = 1000;
  for (int n = 0; n < 6; ++n, ms += 40) {
    ASSERT_EQ(encoder.Encode(Picture(320, 180, n, ms), avbase::kVideoFrameRequestNormal), 0);
  }
  // No second InitEncode is made: the change of picture size alone has to bring about the rebuild.
  // Timestamps carry on from 1240 to 1360.
  for (int n = 0; n < 4; ++n, ms += 40) {
    ASSERT_EQ(encoder.Encode(Picture(176, 144, n, ms), avbase::kVideoFrameRequestNormal), 0);
  }

  const auto frames = recorder.Frames();
  // The comparisons by index below hold only if none of the 6 + 4 pictures was skipped.
  ASSERT_EQ(collector.units.size(), 10u);
  ASSERT_EQ(frames.size(), collector.units.size());
  EXPECT_NE(frames.back().file, frames.front().file);  // the rebuild started another file
  h264_test::DecodeResult decoded = h264_test::DecodeH264(collector.units, true);
  ASSERT_FALSE(decoded.error);
  ASSERT_EQ(decoded.pictures.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestamp_ms, collector.timestamps[i]);
    // Exact because both sizes are even: 86400 bytes for 320x180 and 38016 for 176x144.
    EXPECT_EQ(frames[i].size, frames[i].width * frames[i].height * 3 / 2);
    EXPECT_TRUE(recorder.Read(frames[i]) == decoded.pictures[i]) << "frame " << i;
    std::vector<uint8_t> found;
    // The timestamps are all different, so the search by time must lead to the same record as the
    // index.
    ASSERT_TRUE(recorder.Find(collector.timestamps[i], &found));
    EXPECT_TRUE(found == decoded.pictures[i]) << "frame " << i;
  }
  // Timestamps start at 1000, so no picture matches 1.
  std::vector<uint8_t> none;
  EXPECT_FALSE(recorder.Find(1, &none));
}

}  // namespace
}  // namespace morvo_testing
