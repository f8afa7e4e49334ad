/*
 * Runs the noise player against a real decoder database and sync buffer. One test follows a
 * descriptor through UpdateParameters into two Generate calls and watches which sync buffer
 * samples change. The other walks through the failure codes in an order that matters: the
 * unknown-type cases need a database with no comfort-noise type registered, and the length case
 * needs one.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {
namespace {

constexpr uint8_t kCngType = 13;

class ComfortNoiseTest : public ::testing::Test {
 protected:
  // The ramp stores 1000 + i at position i, so a sample altered by the cross-fade can be told from
  // one left alone.
  ComfortNoiseTest() : database_(nullptr), sync_buffer_(1, 320) {
    std::vector<int16_t> ramp(320);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(1000 + i);
    AudioMultiVector input(1);
    input.PushBackInterleaved(ramp.data(), ramp.size());
    sync_buffer_.PushBack(input);
  }

  Packet Sid(uint8_t payload_type) {
    Packet packet;
    packet.payload_type = payload_type;
    const uint8_t sid[] = {40, 100, 120, 90};
    packet.payload.SetData(sid, sizeof(sid));
    return packet;
  }

  DecoderDatabase database_;
  SyncBuffer sync_buffer_;
};

TEST_F(ComfortNoiseTest, FirstCallOverlapsTheSyncBuffer) {
  ASSERT_EQ(database_.RegisterPayload(kCngType, SdpAudioFormat("cn", 16000, 1)), 0);
  ComfortNoise cng(16000, &database_, &sync_buffer_);
  ASSERT_EQ(cng.UpdateParameters(Sid(kCngType)), ComfortNoise::kOK);
  AudioMultiVector output(1);
  ASSERT_EQ(cng.Generate(160, &output), ComfortNoise::kOK);
  // 170 samples were generated; the first 10 went into the cross-fade and were removed from the
  // output.
  EXPECT_EQ(output.Size(), 160u);
  // Only the last 10 samples of the sync buffer were mixed with noise.
  EXPECT_EQ(sync_buffer_[0][309], 1000 + 309);
  // A count is used because rounding may leave a mixed sample at its old value.
  int changed = 0;
  for (size_t i = 310; i < 320; ++i) changed += sync_buffer_[0][i] != 1000 + static_cast<int>(i);
  EXPECT_GT(changed, 0);
  // Later calls produce exactly the request and leave the sync buffer alone.
  const int16_t last = sync_buffer_[0][319];
  AudioMultiVector next(1);
  ASSERT_EQ(cng.Generate(160, &next), ComfortNoise::kOK);
  EXPECT_EQ(next.Size(), 160u);
  EXPECT_EQ(sync_buffer_[0][319], last);
}

TEST_F(ComfortNoiseTest, Failures) {
  rtc::LogCaptureForTest log;
  ComfortNoise cng(16000, &database_, &sync_buffer_);
  EXPECT_EQ(cng.UpdateParameters(Sid(99)), ComfortNoise::kUnknownPayloadType);
  AudioMultiVector output(1);
  EXPECT_EQ(cng.Generate(160, &output), ComfortNoise::kUnknownPayloadType);
  // Must match the logged text letter for letter, so a change to the message needs one here too.
  EXPECT_TRUE(log.Contains("Unknwown payload type"));
  AudioMultiVector stereo(2);
  // The channel count is checked before the decoder, so this code comes back although no decoder
  // is active.
  EXPECT_EQ(cng.Generate(160, &stereo), ComfortNoise::kMultiChannelNotSupported);
  EXPECT_TRUE(log.Contains("<ZAMO> No multi-channel support"));

  ASSERT_EQ(database_.RegisterPayload(kCngType, SdpAudioFormat("cn", 16000, 1)), 0);
  ASSERT_EQ(cng.UpdateParameters(Sid(kCngType)), ComfortNoise::kOK);
  AudioMultiVector too_long(1);
  // With the 10 overlap samples of a first call, 651 are asked of the decoder, above its limit of
  // 640.
  EXPECT_EQ(cng.Generate(ComfortNoiseDecoder::kMaxGenerateSamples + 1, &too_long),
            ComfortNoise::kInternalError);
  EXPECT_TRUE(log.Contains("ComfortNoiseDecoder::Genererate failed to generate comfort noise"));
}

}  // namespace
}  // namespace rtcore_qos
