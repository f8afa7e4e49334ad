/*
 * Checks the G.711 sample coders against fixed codes and against libavcodec's decoder, then the
 * block gathering of AudioEncoderG711. The coder tests call the free functions directly, one of
 * them over the whole 16-bit range. The encoder tests feed frames of chosen lengths and tell from
 * the codes for 0 and -1 which input an output byte came from.
 */
#include "plugins/audio_encoder_g711.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "plugins/audio_encoder_test_util.h"

namespace avbase {
namespace {

using testing_util::PcmFrame;

// Decodes G.711 codes with libavcodec's decoder of the given name.
std::vector<int16_t> ReferenceDecode(const char* name, const std::vector<uint8_t>& codes) {
  testing_util::Decoder decoder(name, 8000, 1, {});
  std::vector<float> decoded;
  if (decoder.ok()) decoder.Decode(codes.data(), static_cast<int>(codes.size()), &decoded);
  std::vector<int16_t> out;
  // The decoder yields floats in which 1.0 stands for 32768, so scaling and rounding bring back
  // the 16-bit value.
  for (float v : decoded) out.push_back(static_cast<int16_t>(std::lround(v * 32768.0f)));
  return out;
}

// The codes for 0 and -1 differ only in the sign bit. 32767 takes the mu-law path where the biased
// magnitude no longer fits the segments.
TEST(G711CoderTest, KnownCodes) {
  EXPECT_EQ(0xD5, G711ALawEncode(0));
  EXPECT_EQ(0x55, G711ALawEncode(-1));
  EXPECT_EQ(0xFF, G711MuLawEncode(0));
  EXPECT_EQ(0x7F, G711MuLawEncode(-1));
  EXPECT_EQ(0x80, G711MuLawEncode(32767));
}

// Decoded by libavcodec, every 16-bit value comes back within half a quantiser step (the step
// doubles with each segment; half a step is at most 16 or 1/25 of the value), and larger
// inputs never decode smaller.
TEST(G711CoderTest, DecodesBackWithinHalfAStepOverTheWholeRange) {
  std::vector<int16_t> all;
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
  for (bool mu : {false, true}) {
    std::vector<uint8_t> codes;
    for (int16_t v : all) codes.push_back(mu ? G711MuLawEncode(v) : G711ALawEncode(v));
    const auto decoded = ReferenceDecode(mu ? "pcm_mulaw" : "pcm_alaw", codes);
    ASSERT_EQ(all.size(), decoded.size());
    int bad = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const int x = all[i];
      // The extra 1 leaves room for the truncating division: for 1000 the bound is max(16, 40) + 1
      // = 41.
      const int bound = std::max(16, std::abs(x) / 25) + 1;
      // Failures are summed and checked once per law, so a broken coder does not print a message
      // for each value.
      bad += std::abs(x - decoded[i]) > bound;
      if (i > 0) bad += decoded[i] < decoded[i - 1];
    }
    EXPECT_EQ(0, bad) << (mu ? "mu-law" : "A-law");
  }
}

class AudioEncoderG711Test : public ::testing::Test {
 protected:
  AudioEncoderConfig Config(int32_t rate, int32_t channels) {
    AudioEncoderConfig config;
    config.sampleRate = rate;
    config.channels = channels;
    return config;
  }
};

TEST_F(AudioEncoderG711Test, TwoTenMillisecondFramesMakeOneBlock) {
  AudioEncoderG711 encoder(Config(8000, 1), false);
  EXPECT_EQ(320, encoder.block_size());
  // 80 samples are 160 bytes, half of the 320-byte block. Zeros code to 0xD5 and minus ones to
  // 0x55, which marks the seam at output byte 80.
  std::vector<int16_t> first(80, 0), second(80, -1);
  std::unique_ptr<EncodedAudioFrame> out;
  auto f1 = PcmFrame(first, 1, 8000, 1000);
  f1->timestamp3_us_ = 3000;
  ASSERT_EQ(0, encoder.Encode(f1.get(), &out, nullptr));
  EXPECT_EQ(nullptr, out);
  ASSERT_EQ(0, encoder.Encode(PcmFrame(second, 1, 8000, 11000).get(), &out, nullptr));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(160, out->size_);
  EXPECT_EQ(160, out->samples_per_channel_);
  EXPECT_EQ(kAudioCodecG711A, out->codec_id_);
  EXPECT_EQ(1, out->kind_);
  // The input's extra_ arrives as source_; 7 is the value PcmFrame gives its frames.
  EXPECT_EQ(7, out->source_);
  // The block's timestamps come from its first frame.
  EXPECT_EQ(1000, out->config_value_);
  EXPECT_EQ(3000, out->pts_us_);
  const uint8_t* bytes = out->Data();
  EXPECT_EQ(0xD5, bytes[0]);
  EXPECT_EQ(0xD5, bytes[79]);
  EXPECT_EQ(0x55, bytes[80]);
  EXPECT_EQ(0x55, bytes[159]);
}

TEST_F(AudioEncoderG711Test, StereoMuLawCountsSamplesPerChannel) {
  AudioEncoderG711 encoder(Config(16000, 2), true);
  std::unique_ptr<EncodedAudioFrame> out;
  // 640 interleaved samples are 1280 bytes, 20 ms of 320 samples for each of two channels, so one
  // call completes the block.
  ASSERT_EQ(0, encoder.Encode(PcmFrame(std::vector<int16_t>(640, 32767), 2, 16000, 0).get(), &out,
                              nullptr));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(640, out->size_);
  EXPECT_EQ(320, out->samples_per_channel_);
  EXPECT_EQ(kAudioCodecG711U, out->codec_id_);
  EXPECT_EQ(0x80, out->Data()[0]);
}

TEST_F(AudioEncoderG711Test, RefusesAFrameThatWouldOverflowTheBlock) {
  AudioEncoderG711 encoder(Config(8000, 1), false);
  std::unique_ptr<EncodedAudioFrame> out;
  ASSERT_EQ(
      0, encoder.Encode(PcmFrame(std::vector<int16_t>(100, 0), 1, 8000, 0).get(), &out, nullptr));
  // 100 + 100 samples would be 400 bytes in a 320-byte block.
  EXPECT_EQ(
      kAudioEncoderBlockOverflow,
      encoder.Encode(PcmFrame(std::vector<int16_t>(100, -1), 1, 8000, 0).get(), &out, nullptr));
  EXPECT_EQ(nullptr, out);
  // What was gathered is intact: 60 more samples complete the block.
  ASSERT_EQ(
      0, encoder.Encode(PcmFrame(std::vector<int16_t>(60, -1), 1, 8000, 0).get(), &out, nullptr));
  // 200 bytes from the first frame and 120 from the last make 320. The refused frame left no bytes
  // behind, so the zeros end at index 99.
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0xD5, out->Data()[99]);
  EXPECT_EQ(0x55, out->Data()[100]);
}

TEST_F(AudioEncoderG711Test, UnservedSlotsAndBadInput) {
  auto config = Config(8000, 1);
  AudioEncoderG711 encoder(config, false);
  EXPECT_EQ(-1, encoder.Init(&config));
  EXPECT_EQ(-1, encoder.Release());
  EXPECT_EQ(-1, encoder.EncodeBuffer(nullptr));
  EXPECT_EQ(-1, encoder.Flush());
  EXPECT_EQ(-1, encoder.SetBitrate(64000));
  int bitrate = 0;
  EXPECT_EQ(-1, encoder.GetBitrate(&bitrate));
  std::unique_ptr<EncodedAudioFrame> out;
  EXPECT_EQ(kAudioEncoderErrParam, encoder.Encode(nullptr, &out, nullptr));
  // A record without a usable block size refuses every frame.
  AudioEncoderG711 broken(Config(8000, 0), false);
  // An empty frame passes the size and data checks, so only the zero block of a record with 0
  // channels can refuse it.
  EXPECT_EQ(kAudioEncoderErrParam, broken.Encode(PcmFrame({}, 1, 8000, 0).get(), &out, nullptr));
}

}  // namespace
}  // namespace avbase
