// A pass-through decoder for jitter-buffer tests: the payload is interleaved 16-bit
// little-endian PCM. A payload of odd length fails to decode; the speech type of every decoded
// frame and of the codec's own comfort noise is whatever the test sets.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_TEST_DECODER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_TEST_DECODER_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

namespace rtcore_qos {
namespace test {

class PcmTestDecoder : public AudioDecoder {
 public:
  PcmTestDecoder(int sample_rate_hz, size_t channels)
      : sample_rate_hz_(sample_rate_hz), channels_(channels) {}

  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp,
                                        uint32_t) override {
    std::vector<ParseResult> results;
    results.emplace_back(timestamp, 0, std::make_unique<Frame>(this, std::move(payload)));
    return results;
  }
  bool HasDecodePlc() const override { return false; }
  int DecodePlc(size_t, int16_t*, uint16_t, uint32_t) override { return -1; }
  void Reset() override {}
  int IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) override {
    ++incoming_packets;
    return 0;
  }
  int ErrorCode() override { return 0; }
  int PacketDuration(const uint8_t*, size_t) const override { return -1; }
  int PacketDurationRedundant(const uint8_t*, size_t) const override { return -1; }
  bool PacketQuery() const override { return false; }
  int SampleRateHz() const override { return sample_rate_hz_; }
  size_t Channels() const override { return channels_; }

  int speech_type = kSpeech;  // of decoded frames
  int16_t cng_level = 1000;   // the codec's comfort noise is this constant
  int incoming_packets = 0;

 protected:
  // The codec's own comfort noise: 10 ms of a constant.
  int DecodeInternal(const uint8_t*, size_t, int, uint32_t, int16_t* decoded,
                     uint16_t max_decoded_bytes, int16_t* type) override {
    const size_t n = std::min<size_t>(static_cast<size_t>(sample_rate_hz_ / 100) * channels_,
                                      max_decoded_bytes / 2);
    std::fill(decoded, decoded + n, cng_level);
    *type = kComfortNoise;
    return static_cast<int>(n);
  }
  int DecodeRedundantInternal(const uint8_t*, size_t, int, uint32_t, int16_t*, uint16_t,
                              int16_t*) override {
    return -1;
  }

 private:
  class Frame : public EncodedAudioFrame {
   public:
    Frame(PcmTestDecoder* decoder, rtc::Buffer&& payload)
        : decoder_(decoder), payload_(std::move(payload)) {}
    size_t Duration() const override { return payload_.size() / 2 / decoder_->channels_; }
    std::optional<DecodeResult> Decode(int16_t* decoded, size_t capacity) const override {
      if (payload_.size() % 2 != 0) return std::nullopt;
      const size_t n = payload_.size() / 2;
      if (n > capacity) return std::nullopt;
      // An empty buffer has no data pointer to copy from.
      if (n > 0) std::memcpy(decoded, payload_.data(), payload_.size());
      DecodeResult result;
      result.num_decoded_samples = n;
      result.speech_type = decoder_->speech_type;
      return result;
    }

   private:
    PcmTestDecoder* const decoder_;
    const rtc::Buffer payload_;
  };

  const int sample_rate_hz_;
  const size_t channels_;
};

}  // namespace test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_TEST_DECODER_H_
