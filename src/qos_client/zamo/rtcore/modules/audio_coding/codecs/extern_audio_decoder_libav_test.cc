// A host whose decode callback runs libavcodec's AAC and Opus decoders: what the jitter buffer
// gets back through the external decoder is the encoded tone.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"

namespace rtcore_qos {
namespace {

using test::Codec;
using test::Context;
using test::EncodeTone;
using test::kChannels;
using test::kRate;
using test::LibavDecode;

TEST(ExternAudioDecoderLibavTest, DecodesAacAndOpusThroughTheCallback) {
  struct Case {
    const char* encoder;
    const char* decoder;
    SdpAudioFormat format;
  };
  const Case cases[] = {
      {"aac", "aac", SdpAudioFormat("mpeg4-generic", kRate, kChannels)},
      {"libopus", "opus", SdpAudioFormat("opus", kRate, kChannels, {{"stereo", "1"}})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> extradata;
    const auto packets = EncodeTone(c.encoder, &extradata);
    ASSERT_GT(packets.size(), 10u) << c.encoder;

    Codec codec;
    ASSERT_TRUE(test::OpenDecoder(c.decoder, extradata, &codec)) << c.decoder;

    zamo_audio_decode_slot slot;
    slot.Set(&LibavDecode, &codec);
    Context context;
    context.slot = &slot;
    auto factory = CreateExternAudioDecoderFactory(&context);
    auto audio_decoder = factory->MakeAudioDecoder(c.format);

    std::vector<int16_t> pcm;
    std::vector<int16_t> out(5760 * kChannels);
    for (const auto& bytes : packets) {
      rtc::Buffer payload;
      payload.SetData(bytes.data(), bytes.size());
      auto parsed = audio_decoder->ParsePayload(std::move(payload), 0, 1);
      auto result = parsed[0].frame->Decode(out.data(), out.size());
      ASSERT_TRUE(result) << c.decoder;
      pcm.insert(pcm.end(), out.begin(), out.begin() + result->num_decoded_samples);
    }
    ASSERT_GT(pcm.size(), static_cast<size_t>(kRate));  // about one second of both channels
    // The middle of the tone: RMS of a half-scale sine, equal channels.
    double energy = 0;
    size_t count = 0;
    for (size_t i = pcm.size() / 4; i + 1 < pcm.size() * 3 / 4; i += 2, ++count) {
      energy += static_cast<double>(pcm[i]) * pcm[i];
      ASSERT_NEAR(pcm[i], pcm[i + 1], 200) << c.decoder;
    }
    const double rms = std::sqrt(energy / count) / 32767;
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05) << c.decoder;
  }
}

}  // namespace
}  // namespace rtcore_qos
