// 48 kHz stereo AAC through the jitter buffer, decoded by libavcodec in the host callback: the
// buffer switches to the codec's rate and plays the tone without gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"

namespace rtcore_qos {
namespace {

TEST(AudioJbAacTest, PlaysA48kHzStereoAacStreamContinuously) {
  std::vector<uint8_t> extradata;
  const auto packets = test::EncodeTone("aac", &extradata);
  ASSERT_GT(packets.size(), 40u);
  test::Codec codec;
  ASSERT_TRUE(test::OpenDecoder("aac", extradata, &codec));
  zamo_audio_decode_slot slot;
  slot.Set(&test::LibavDecode, &codec);
  test::Context context;
  context.slot = &slot;

  rtcore::SimulatedClock clock(100000000);
  AudioJb::Config config;  // as the receive stream sets it: 16 kHz until the codec says otherwise
  config.channel_count = test::kChannels;
  std::unique_ptr<AudioJb> jb(AudioJb::Create(config, CreateExternAudioDecoderFactory(&context)));
  constexpr int kPt = 100;
  jb->SetCodecs({{kPt, SdpAudioFormat("mpeg4-generic", test::kRate, test::kChannels)}});

  AudioFrame frame;
  size_t next = 0;
  int played_blocks = 0;
  int concealed_after_start = 0;
  double energy = 0;
  size_t count = 0;
  for (int now = 0; now < 1300; ++now) {
    // One AAC frame of 1024 samples every 21.33 ms.
    while (next < packets.size() && static_cast<int>(next * 1024 * 1000 / test::kRate) <= now) {
      RTPHeader header;
      header.payloadType = kPt;
      header.sequenceNumber = static_cast<uint16_t>(next);
      header.timestamp = static_cast<uint32_t>(next * 1024);
      header.ssrc = 77;
      header.payload_type_frequency = test::kRate;
      ASSERT_EQ(0, jb->InsertPacket(header, packets[next].data(), packets[next].size(),
                                    header.timestamp));
      ++next;
    }
    if (now % 10 == 0) {
      bool muted = false;
      ASSERT_EQ(0, jb->GetAudio(&frame, &muted));
      ++played_blocks;
      // From the second block on the buffer runs at the codec's rate and channel count.
      if (played_blocks < 2) continue;
      ASSERT_EQ(48000, frame.sample_rate_hz_);
      ASSERT_EQ(480u, frame.samples_per_channel_);
      ASSERT_EQ(2u, frame.num_channels_);
      if (played_blocks > 20 && next < packets.size()) {
        if (frame.speech_type_ == AudioFrame::kPLC) ++concealed_after_start;
        for (size_t i = 0; i < 960; i += 2, ++count) {
          energy += static_cast<double>(frame.data_[i]) * frame.data_[i];
        }
      }
    }
  }
  EXPECT_EQ(0, concealed_after_start);
  ASSERT_GT(count, 0u);
  EXPECT_NEAR(std::sqrt(energy / count) / 32767, 0.5 / std::sqrt(2.0), 0.07);
}

}  // namespace
}  // namespace rtcore_qos
